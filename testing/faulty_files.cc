/*
 * Stands between a test and the real Files. An override asks decide() first, which records the
 * call and picks an armed fault; without one, the call goes on to real_. close() differs and makes
 * the real call before it asks. The record feeds each_call() and not_made_durable(), on which
 * sweep_write_protocol() builds: it plans its faults from a clean run and replays the protocol in
 * a new directory for each. One mutex guards the faults, the record and the descriptor map.
 */
#include "testing/faulty_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace testing_support {

using Call = FaultyFiles::Call;

const char* FaultyFiles::name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kClose:
      return "close";
    case Call::kRead:
      return "read";
    case Call::kPread:
      return "pread";
    case Call::kWrite:
      return "write";
    case Call::kPwrite:
      return "pwrite";
    case Call::kFsync:
      return "fsync";
    case Call::kFdatasync:
      return "fdatasync";
    case Call::kTruncate:
      return "ftruncate";
    case Call::kSeek:
      return "lseek";
    case Call::kCopyRange:
      return "copy_file_range";
    case Call::kStat:
      return "stat";
    case Call::kLstat:
      return "lstat";
    case Call::kFstat:
      return "fstat";
    case Call::kFstatfs:
      return "fstatfs";
    case Call::kChmod:
      return "fchmod";
    case Call::kStatusFlags:
      return "fcntl F_GETFL";
    case Call::kSetStatusFlags:
      return "fcntl F_SETFL";
    case Call::kDuplicate:
      return "fcntl F_DUPFD_CLOEXEC";
    case Call::kLock:
      return "fcntl F_OFD_SETLK";
    case Call::kRename:
      return "rename";
    case Call::kLink:
      return "link";
    case Call::kRemove:
      return "unlink";
  }
  return "?";
}

// The count starts at zero here, so `nth` is counted from the arming and not from the start of the
// record: armed with nth 1 after three writes, a fault hits the fourth.
void FaultyFiles::arm(const Fault& fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.push_back({fault, 0});
}

// Keeps open_ and before_: a descriptor opened before the reset still reports its path, which
// sweep_write_protocol() needs for files that `prepare` leaves open.
void FaultyFiles::reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_.clear();
  record_.clear();
  injected_ = 0;
}

int FaultyFiles::calls(Call call, std::string_view path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(std::count_if(record_.begin(), record_.end(), [&](const auto& made) {
    return made.first == call && made.second.find(path) != std::string::npos;
  }));
}

std::vector<std::string> FaultyFiles::record() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> lines;
  for (const auto& [call, path] : record_) lines.push_back(std::string(name(call)) + " " + path);
  return lines;
}

int FaultyFiles::injected() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return injected_;
}

// The fault's own `path` stays empty, so that its count runs over the same calls as `nth` does
// here, across all files. The path travels beside it in Planned, since a replay in another
// directory would not match it.
std::vector<FaultyFiles::Planned> FaultyFiles::each_call(int error) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::map<Call, int> seen;
  std::vector<Planned> planned;
  for (const auto& [call, path] : record_) {
    const int nth = ++seen[call];
    Fault fault;
    fault.call = call;
    fault.nth = nth;
    fault.error = error;
    // The last digit picks the ending unless the last two are 11, 12 or 13: 21 gives "21st", while
    // 11 fails the first test on nth % 100 and falls through to "th", as does 112.
    const char* suffix = nth % 10 == 1 && nth % 100 != 11   ? "st"
                         : nth % 10 == 2 && nth % 100 != 12 ? "nd"
                         : nth % 10 == 3 && nth % 100 != 13 ? "rd"
                                                            : "th";
    planned.push_back(
        {fault, path,
         "the " + std::to_string(nth) + suffix + " " + name(call) + " (" + path + ")"});
  }
  return planned;
}

// Replays the record: a change enters `waiting` under the path whose sync would settle it, and
// that sync erases the entry. Calls that failed count too, as the record does not hold results.
std::vector<std::string> FaultyFiles::not_made_durable() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // The slash is kept, so "/tmp/x/a.dat" gives "/tmp/x/". The key is compared as text: a directory
  // sync counts only when the directory was opened by just this spelling, or by "." for a bare
  // name.
  auto directory_of = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  };
  // The change still waiting for a sync of each file or directory.
  std::map<std::string, std::string> waiting;
  for (const auto& [call, path] : record_) {
    switch (call) {
      case Call::kWrite:
      case Call::kPwrite:
      case Call::kTruncate:
        // emplace keeps an entry that is there already, so the first unsynced change to a file is
        // the one reported, and one sync clears it with those that followed.
        waiting.emplace(path, std::string(name(call)) + " " + path);
        break;
      case Call::kRename:
      case Call::kLink: {
        // "from to": the new name's directory holds both names here.
        const std::string to = path.substr(path.find(' ') + 1);
        waiting.emplace(directory_of(to), std::string(name(call)) + " " + path);
        break;
      }
      case Call::kRemove:
        waiting.emplace(directory_of(path), std::string(name(call)) + " " + path);
        break;
      case Call::kFsync:
      case Call::kFdatasync:
        waiting.erase(path);
        break;
      default:
        break;
    }
  }
  std::vector<std::string> changes;
  for (const auto& [where, change] : waiting) changes.push_back(change);
  return changes;
}

// Reads open_, so the caller holds mutex_. A descriptor that was not opened or duplicated through
// this object has no entry and shows as "fd 7".
std::string FaultyFiles::path_of(int fd) const {
  auto at = open_.find(fd);
  return at == open_.end() ? "fd " + std::to_string(fd) : at->second;
}

// Runs with mutex_ held by the caller, the before_ hook included. The call is recorded whether or
// not a fault hits it. The pointer returned leads into faults_, so it must be used before the
// mutex is released and arm() or reset() can change that vector.
const FaultyFiles::Fault* FaultyFiles::decide(Call call, const std::string& path,
                                              const std::string& second) {
  if (before_) before_(call, path);
  record_.emplace_back(call, second.empty() ? path : path + " " + second);
  const Fault* chosen = nullptr;
  for (Armed& armed : faults_) {
    const Fault& f = armed.fault;
    if (f.call != call) continue;
    if (!f.path.empty() && path.find(f.path) == std::string::npos &&
        second.find(f.path) == std::string::npos)
      continue;
    ++armed.seen;
    // With nth 2 the plain fault hits when `seen` is 2 and lets the third call pass; with
    // from_then_on the third and later ones hit as well.
    const bool hit = f.from_then_on ? armed.seen >= f.nth : armed.seen == f.nth;
    // No break here: faults armed later must count this call too, or their `nth` would slip. When
    // several hit, the one armed first wins.
    if (hit && chosen == nullptr) chosen = &f;
  }
  if (chosen) ++injected_;
  return chosen;
}

int FaultyFiles::failed(const Fault& fault) {
  errno = fault.error;
  return -1;
}

int FaultyFiles::open(const std::string& path, int flags, mode_t mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kOpen, path)) return failed(*f);
  const int fd = real_.open(path, flags, mode);
  if (fd >= 0) open_[fd] = path;
  return fd;
}

int FaultyFiles::close(int fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string path = path_of(fd);
  open_.erase(fd);
  // As on Linux, the descriptor is gone even when close reports a failure.
  const int closed = real_.close(fd);
  if (const Fault* f = decide(Call::kClose, path)) return failed(*f);
  return closed;
}

ssize_t FaultyFiles::read(int fd, void* buffer, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kRead, path_of(fd))) return failed(*f);
  return real_.read(fd, buffer, size);
}

ssize_t FaultyFiles::pread(int fd, void* buffer, size_t size, off_t offset) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kPread, path_of(fd))) return failed(*f);
  return real_.pread(fd, buffer, size, offset);
}

ssize_t FaultyFiles::write(int fd, const void* data, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kWrite, path_of(fd))) {
    // The sign is tested before the cast, which would turn -1 into a huge size_t. With short_to 1
    // and size 512 the real write is given one byte, so a caller that wants the rest written has
    // to call again.
    if (f->short_to < 0) return failed(*f);
    size = std::min(size, static_cast<size_t>(f->short_to));
  }
  return real_.write(fd, data, size);
}

ssize_t FaultyFiles::pwrite(int fd, const void* data, size_t size, off_t offset) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kPwrite, path_of(fd))) {
    if (f->short_to < 0) return failed(*f);
    size = std::min(size, static_cast<size_t>(f->short_to));
  }
  return real_.pwrite(fd, data, size, offset);
}

int FaultyFiles::sync(int fd, Sync what) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Call call = what == Sync::kData ? Call::kFdatasync : Call::kFsync;
  if (const Fault* f = decide(call, path_of(fd))) return failed(*f);
  return real_.sync(fd, what);
}

int FaultyFiles::truncate(int fd, off_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kTruncate, path_of(fd))) return failed(*f);
  return real_.truncate(fd, size);
}

off_t FaultyFiles::seek(int fd, off_t offset, int whence) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kSeek, path_of(fd))) return failed(*f);
  return real_.seek(fd, offset, whence);
}

ssize_t FaultyFiles::copy_range(int from, off_t* from_offset, int to, size_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kCopyRange, path_of(from), path_of(to))) return failed(*f);
  return real_.copy_range(from, from_offset, to, size);
}

int FaultyFiles::stat(const std::string& path, struct stat& st) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kStat, path)) return failed(*f);
  return real_.stat(path, st);
}

int FaultyFiles::lstat(const std::string& path, struct stat& st) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kLstat, path)) return failed(*f);
  return real_.lstat(path, st);
}

int FaultyFiles::fstat(int fd, struct stat& st) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kFstat, path_of(fd))) return failed(*f);
  return real_.fstat(fd, st);
}

int FaultyFiles::fstatfs(int fd, struct statfs& fs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kFstatfs, path_of(fd))) return failed(*f);
  return real_.fstatfs(fd, fs);
}

int FaultyFiles::chmod(int fd, mode_t mode) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kChmod, path_of(fd))) return failed(*f);
  return real_.chmod(fd, mode);
}

int FaultyFiles::status_flags(int fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kStatusFlags, path_of(fd))) return failed(*f);
  return real_.status_flags(fd);
}

int FaultyFiles::set_status_flags(int fd, int flags) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kSetStatusFlags, path_of(fd))) return failed(*f);
  return real_.set_status_flags(fd, flags);
}

int FaultyFiles::duplicate(int fd) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string path = path_of(fd);
  if (const Fault* f = decide(Call::kDuplicate, path)) return failed(*f);
  const int copy = real_.duplicate(fd);
  // The copy inherits the path, so a write through it and an fsync through the original meet under
  // one key in not_made_durable().
  if (copy >= 0) open_[copy] = path;
  return copy;
}

int FaultyFiles::lock(int fd, short type, off_t start, off_t length, bool wait) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    path = path_of(fd);
    if (const Fault* f = decide(Call::kLock, path)) return failed(*f);
  }
  // Not held across the call: a waiting lock blocks until another node lets go.
  return real_.lock(fd, type, start, length, wait);
}

// open_ is not touched: a descriptor opened as a.tmp keeps reporting that path after the rename,
// so its later sync still matches its earlier writes.
int FaultyFiles::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kRename, from, to)) return failed(*f);
  return real_.rename(from, to);
}

int FaultyFiles::link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kLink, from, to)) return failed(*f);
  return real_.link(from, to);
}

int FaultyFiles::remove(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (const Fault* f = decide(Call::kRemove, path)) return failed(*f);
  return real_.remove(path);
}

// A directory that cannot be opened gives the same empty map as one without regular files. lstat
// does not follow links, so symbolic links are left out along with subdirectories, "." and "..".
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return files;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[name] = read_file(path);
  }
  ::closedir(d);
  return files;
}

namespace {

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string shown(const DirectoryState& state) {
  std::string text;
  for (const auto& [name, bytes] : state)
    text += " " + name + "(" + std::to_string(bytes.size()) + ")";
  return text.empty() ? " nothing" : text;
}

}  // namespace

// Ten calls with three writes among them make 10 + 2 * 3 = 16 runs. The replays find their call by
// kind and number, so the protocol must make the same calls in the same order each time. The
// checks are EXPECTs, so a failed one does not end the sweep.
int sweep_write_protocol(const WriteProtocol& protocol) {
  DirectoryState before, done;
  std::vector<FaultyFiles::Planned> planned;
  {
    TempDir dir;
    FaultyFiles files;
    protocol.prepare(files, dir.path());
    before = files_in(dir.path());
    // Drops the calls of `prepare`, so that numbering starts at the protocol's first call, just as
    // after the reset in each replay.
    files.reset();
    const tamb::FileStatus status = protocol.run(files, dir.path());
    EXPECT_TRUE(status.ok()) << "the clean run: " << status.message();
    done = files_in(dir.path());
    EXPECT_NE(before, done) << "the clean run changed nothing";
    if (protocol.synced) {
      for (const std::string& change : files.not_made_durable())
        ADD_FAILURE() << "the clean run returned before it synced: " << change;
    }
    planned = files.each_call();
  }
  // Each write cut short: once (the write is continued), and with the disk
  // full from the next write on.
  struct Run {
    std::vector<FaultyFiles::Fault> faults;
    std::string path;
    std::string what;
  };
  std::vector<Run> runs;
  for (const FaultyFiles::Planned& p : planned)
    runs.push_back({{p.fault}, p.path, "with " + p.what + " failing"});
  for (const FaultyFiles::Planned& p : planned) {
    if (p.fault.call != Call::kWrite && p.fault.call != Call::kPwrite) continue;
    FaultyFiles::Fault cut = p.fault;
    cut.short_to = 1;
    // Both faults count the same kind from the same start: with the 2nd write cut to one byte,
    // `full` has nth 3, so the attempt to write the rest meets ENOSPC, as does each later write of
    // that kind.
    FaultyFiles::Fault full = p.fault;
    full.nth = p.fault.nth + 1;
    full.error = ENOSPC;
    full.from_then_on = true;
    runs.push_back({{cut}, p.path, "with " + p.what + " cut short"});
    runs.push_back({{cut, full}, p.path, "with " + p.what + " cut short on a full disk"});
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    TempDir dir;
    FaultyFiles files;
    protocol.prepare(files, dir.path());
    files.reset();
    for (const FaultyFiles::Fault& fault : run.faults) files.arm(fault);
    const tamb::FileStatus status = protocol.run(files, dir.path());
    DirectoryState left = files_in(dir.path());
    const FaultyFiles::Fault& first = run.faults.front();
    // A temporary file that could not be removed is left; the next run
    // removes it before it makes its own.
    const std::string removed = base_name(run.path);
    // run.path lies in the clean run's directory, so only its base name fits here. The file is
    // excused only if neither state holds it; a leftover that belongs to `before` or `done` is
    // still compared.
    if (first.call == Call::kRemove && !before.count(removed) && !done.count(removed))
      left.erase(removed);
    if (status.ok()) {
      EXPECT_EQ(left, done) << "a success left" << shown(left) << ", not" << shown(done);
      continue;
    }
    // In a two-fault run the cut succeeds and the full disk does the failing, so the expected
    // error is ENOSPC. kWrite serves for pwrite too, as names_call() treats both alike.
    const Call failed = run.faults.size() > 1 ? Call::kWrite : first.call;
    EXPECT_TRUE(names_call(status, failed)) << "the status: " << status.message();
    EXPECT_EQ(status.error_number(), run.faults.size() > 1 ? ENOSPC : first.error)
        << status.message();
    const bool allowed =
        left == before || (protocol.also_left && protocol.also_left(left, before, done, status));
    EXPECT_TRUE(allowed) << "a failure (" << status.message() << ") left" << shown(left)
                         << "; before:" << shown(before) << ", done:" << shown(done);
  }
  return static_cast<int>(runs.size());
}

bool names_call(const tamb::FileStatus& status, Call call) {
  using tamb::FileOp;
  if (status.ok() || status.code() != tamb::FileCode::kSystemError) return false;
  const FileOp op = status.op();
  // The call alone does not tell whether its descriptor was a directory's, so the cases for
  // opening, closing and syncing accept this operation beside their own.
  const bool directory = op == FileOp::kSyncDirectory;
  switch (call) {
    case Call::kOpen:
    case Call::kStatusFlags:
    case Call::kSetStatusFlags:
      return op == FileOp::kOpen || directory;
    case Call::kClose:
      return op == FileOp::kClose || directory;
    case Call::kRead:
    case Call::kPread:
      return op == FileOp::kRead;
    case Call::kWrite:
    case Call::kPwrite:
    case Call::kCopyRange:
      return op == FileOp::kWrite;
    case Call::kFsync:
    case Call::kFdatasync:
      return op == FileOp::kSync || directory;
    case Call::kTruncate:
      return op == FileOp::kTruncate;
    case Call::kStat:
    case Call::kLstat:
      return op == FileOp::kExamine;
    case Call::kFstat:
      return op == FileOp::kExamine || op == FileOp::kRead;
    case Call::kChmod:
      return op == FileOp::kSetMode;
    case Call::kRename:
      return op == FileOp::kRename;
    case Call::kLink:
      return op == FileOp::kLink;
    case Call::kRemove:
      return op == FileOp::kRemove;
    case Call::kLock:
      return op == FileOp::kLock;
    // kSeek, kFstatfs and kDuplicate end here: a sweep whose protocol fails on one of them reports
    // the call as not named.
    default:
      return false;
  }
}

}  // namespace testing_support
