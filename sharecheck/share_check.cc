#include "sharecheck/share_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "common/config_record.h"
#include "common/node_lock.h"
#include "common/version.h"

namespace tamb::sharecheck {

namespace {

using probe_layout::kLineSize;

constexpr char kUsage[] =
    "usage: velantrix-sharecheck [--turns N] [--wait SECONDS] DIRECTORY [DIRECTORY2]\n"
    "Checks that a shared directory keeps the node lock exclusive and that what one\n"
    "client wrote under the lock is read by the other, before the reservation file\n"
    "is kept there. It uses tamb.lck and a probe file of its own, sharechk.dat, and\n"
    "never opens the reservation file.\n"
    "\n"
    "  DIRECTORY DIRECTORY2  two mounts of the share on this host: both sides here\n"
    "  DIRECTORY             one side: start the same on the other host within\n"
    "                        --wait seconds, with that host's path to the share\n"
    "  --turns N             locked turns on each side (default 200, 1 to 100000)\n"
    "  --wait SECONDS        how long to wait for the other side (default 60)\n"
    "  --help, --version\n"
    "\n"
    "Files: DIRECTORY/tamb.lck (the node lock, made when missing), and its own\n"
    "sharechk.dat, sharechk.1 and sharechk.2 there, removed at the end.\n"
    "\n"
    "Exit status: 0 safe, 1 unsafe, 2 bad arguments, 3 the check could not run.\n";

int64_t monotonic_ms() {
  struct timespec ts {};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  struct timespec left {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool parse_number(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::stoi(text);
  return value >= low && value <= high;
}

// The file as one fresh open reads it to its end, as a door does; a missing file
// is empty. `size_at_open` is what fstat said after the open, which the doors go
// by when they append (a torn tail is cut to it).
bool read_probe(const std::string& path, std::string& bytes, std::string& problem,
                off_t* size_at_open = nullptr) {
  bytes.clear();
  if (size_at_open) *size_at_open = 0;
  // The doors look a file up by its name before they open it (the lock file, a
  // snapshot's check): that length comes from the client's attribute cache.
  struct stat named {};
  const bool listed = ::stat(path.c_str(), &named) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    problem = errno_text("cannot open", path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = errno_text("cannot look at", path);
    ::close(fd);
    return false;
  }
  if (size_at_open) *size_at_open = listed ? std::min(named.st_size, st.st_size) : st.st_size;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = errno_text("cannot read", path);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends each line and syncs it, pausing `pause_ms` between lines; `fresh`
// starts the file anew.
bool append_lines(const std::string& path, const std::vector<ProbeLine>& lines, bool fresh,
                  int pause_ms, std::string& problem) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    problem = errno_text("cannot open", path);
    return false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && pause_ms > 0) sleep_ms(pause_ms);
    if (!write_all(fd, encode_probe_line(lines[i]))) {
      problem = errno_text("cannot write", path);
      ::close(fd);
      return false;
    }
    if (::fdatasync(fd) != 0) {
      problem = errno_text("cannot sync", path);
      ::close(fd);
      return false;
    }
  }
  if (::close(fd) != 0) {
    problem = errno_text("cannot close", path);
    return false;
  }
  return true;
}

// The file's lines and one more, written to a temporary file beside it, synced,
// and renamed over it.
bool rewrite_with(const std::string& path, const ProbeLine& line, std::string& problem) {
  std::string bytes;
  if (!read_probe(path, bytes, problem)) return false;
  const std::string temp = path + "t";
  if (!append_lines(temp, {}, true, 0, problem)) return false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || !write_all(fd, bytes + encode_probe_line(line)) || ::fdatasync(fd) != 0) {
    problem = errno_text("cannot write", temp);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    problem = errno_text("cannot rename to", path);
    return false;
  }
  return true;
}

std::vector<ProbeLine> decode_all(std::string_view bytes) {
  std::vector<ProbeLine> lines;
  for (size_t at = 0; at + kLineSize <= bytes.size(); at += kLineSize) {
    ProbeLine line;
    if (decode_probe_line(bytes.substr(at, kLineSize), line)) lines.push_back(line);
  }
  return lines;
}

uint32_t new_side_id() {
  struct timespec ts {};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  uint32_t h = 2166136261u;
  for (const char* c = host; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
  h ^= static_cast<uint32_t>(getpid()) * 2654435761u;
  h ^= static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) << 7;
  return h != 0 ? h : 1;
}

// The lines each side saw of the other's own file, by turn.
std::vector<long> seen_by_turn(std::string_view bytes) {
  std::vector<long> seen;
  for (const ProbeLine& line : decode_all(bytes))
    if (line.kind == ProbeKind::kEnter && line.turn == static_cast<int>(seen.size()))
      seen.push_back(line.seen);
  return seen;
}

struct SideResult {
  int status = 3;  // as the program's exit status
  bool never_joined = false;  // the other side's hello was never seen
  std::string problem;
  Findings findings;
  uint32_t self = 0, peer = 0;
};

// One client's part of the check, through `dir`.
class Side {
 public:
  Side(const std::string& dir, const CheckOptions& options)
      : dir_(dir),
        probe_(dir + "/" + kProbeName),
        first_file_(dir + "/" + kFirstSideName),
        second_file_(dir + "/" + kSecondSideName),
        options_(options),
        lock_(config_) {
    config_.multinode = 'Y';
    config_.lock_held = ' ';
    set_text(config_.files_path, dir + "/");
  }

  SideResult run() {
    SideResult result;
    result.self = self_ = new_side_id();
    if (!join(result)) return result;
    result.peer = peer_;
    for (int turn = 0; turn < options_.turns; ++turn) {
      if (!take_turn(turn, result)) return result;
      sleep_ms(static_cast<int>(next_random() % 3));
    }
    if (!locked(result, [&] {
          return append_lines(probe_, {{self_, ProbeKind::kDone, options_.turns, 0}}, false, 0,
                              result.problem);
        }))
      return result;
    // The other side's last line, then the verdict on what the file holds.
    std::string bytes;
    const int64_t until = monotonic_ms() + options_.wait_seconds * 1000L;
    bool peer_done = false;
    for (;;) {
      if (!locked(result, [&] { return read_probe(probe_, bytes, result.problem); }))
        return result;
      peer_done = has_line(bytes, peer_, ProbeKind::kDone);
      if (peer_done || monotonic_ms() > until) break;
      sleep_ms(50);
    }
    std::string own, peer;
    if (!locked(result, [&] {
          return read_probe(own_file(), own, result.problem) &&
                 read_probe(peer_file(), peer, result.problem);
        }))
      return result;
    result.findings = judge_probe(bytes, self_, peer_, options_.turns);
    result.findings.missed_reads = first_ ? missed_between(own, peer) : missed_between(peer, own);
    if (!peer_done) {
      result.problem =
          "the other side's last line never arrived: it stopped, or its lines were lost";
      result.findings.lost_lines = std::max(result.findings.lost_lines, 1);
    }
    result.status = result.findings.safe() ? 0 : 1;
    finish(result);
    return result;
  }

 private:
  template <typename Body>
  bool locked(SideResult& result, Body body) {
    const FileStatus taken = lock_.lock_node();
    if (!taken.ok()) {
      result.problem = "the node lock " + lock_.path() + ": " + lock_failure_text(taken);
      if (!result.problem.empty() && result.problem.back() == '\n') result.problem.pop_back();
      return false;
    }
    const bool ok = body();
    lock_.unlock_node();
    return ok;
  }

  // Both sides' hello lines open the file: the first side starts it (a file left
  // by an earlier run is started anew), the second adds its own.
  bool join(SideResult& result) {
    const int64_t until = monotonic_ms() + options_.wait_seconds * 1000L;
    for (;;) {
      std::vector<uint32_t> hellos;
      bool others = false;
      const bool ok = locked(result, [&] {
        std::string bytes;
        if (!read_probe(probe_, bytes, result.problem)) return false;
        for (const ProbeLine& line : decode_all(bytes)) {
          if (line.kind == ProbeKind::kHello)
            hellos.push_back(line.side);
          else
            others = true;
        }
        const bool mine = std::find(hellos.begin(), hellos.end(), self_) != hellos.end();
        if (mine) return true;
        const bool fresh = bytes.size() % kLineSize != 0 || others || hellos.size() != 1;
        if (fresh) {
          hellos.clear();
          if ((::unlink(first_file_.c_str()) != 0 && errno != ENOENT) ||
              (::unlink(second_file_.c_str()) != 0 && errno != ENOENT)) {
            result.problem = errno_text("cannot remove", first_file_);
            return false;
          }
        }
        hellos.push_back(self_);
        return append_lines(probe_, {{self_, ProbeKind::kHello, 0, 0}}, fresh, 0, result.problem);
      });
      if (!ok) return false;
      if (hellos.size() >= 2 && (hellos[0] == self_ || hellos[1] == self_)) {
        first_ = hellos[0] == self_;
        peer_ = first_ ? hellos[1] : hellos[0];
        return true;
      }
      if (monotonic_ms() > until) {
        result.never_joined = true;
        result.problem = "the other side did not join within " +
                         std::to_string(options_.wait_seconds) +
                         " s (is it running on the same share?)";
        return false;
      }
      sleep_ms(20);
    }
  }

  const std::string& own_file() const { return first_ ? first_file_ : second_file_; }
  const std::string& peer_file() const { return first_ ? second_file_ : first_file_; }

  bool take_turn(int turn, SideResult& result) {
    return locked(result, [&] {
      // First the other side's own file, which this client never writes: how
      // velan reads the reservation file that another host appended to.
      std::string theirs;
      off_t their_size = 0;
      if (!read_probe(peer_file(), theirs, result.problem, &their_size)) return false;
      const long seen_theirs = static_cast<long>(
          std::min<off_t>(static_cast<off_t>(theirs.size()), their_size) /
          static_cast<off_t>(kLineSize));
      // Every other turn the own file is rewritten by rename, as the doors rewrite
      // the reservation file: a new file that the other client looks up anew.
      const ProbeLine mine{self_, ProbeKind::kEnter, turn, seen_theirs};
      if (turn % 2 == 1 ? !rewrite_with(own_file(), mine, result.problem)
                        : !append_lines(own_file(), {mine}, false, 0, result.problem))
        return false;
      std::string bytes;
      off_t size = 0;
      if (!read_probe(probe_, bytes, result.problem, &size)) return false;
      // A stale length or stale contents: either would mislead a door.
      const long seen = static_cast<long>(
          std::min<off_t>(static_cast<off_t>(bytes.size()), size) / static_cast<off_t>(kLineSize));
      return append_lines(
          probe_, {{self_, ProbeKind::kEnter, turn, seen}, {self_, ProbeKind::kLeave, turn, 0}},
          false, 1, result.problem);
    });
  }

  // Each side says it has read the result; the first side then removes the file.
  void finish(SideResult& result) {
    std::string ignored;
    locked(result, [&] {
      return append_lines(probe_, {{self_, ProbeKind::kChecked, 0, 0}}, false, 0, ignored);
    });
    if (!first_) return;
    const int64_t until = monotonic_ms() + options_.wait_seconds * 1000L;
    for (;;) {
      bool gone = false;
      locked(result, [&] {
        std::string bytes;
        if (read_probe(probe_, bytes, ignored) && has_line(bytes, peer_, ProbeKind::kChecked)) {
          gone = ::unlink(probe_.c_str()) == 0;
          ::unlink(first_file_.c_str());
          ::unlink(second_file_.c_str());
          ::unlink((first_file_ + "t").c_str());
          ::unlink((second_file_ + "t").c_str());
        }
        return true;
      });
      if (gone || monotonic_ms() > until) return;
      sleep_ms(50);
    }
  }

  static bool has_line(std::string_view bytes, uint32_t side, ProbeKind kind) {
    for (const ProbeLine& line : decode_all(bytes))
      if (line.side == side && line.kind == kind) return true;
    return false;
  }

  uint32_t next_random() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
  }

  std::string dir_;
  std::string probe_, first_file_, second_file_;
  CheckOptions options_;
  ConfigRecord config_{};
  NodeLock lock_;
  uint32_t self_ = 0, peer_ = 0;
  bool first_ = false;
  uint32_t random_ = static_cast<uint32_t>(getpid()) | 1;
};

bool try_lock_byte0(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// With both mounts here: the lock taken through the first must keep the second
// out until it is let go. "" when it does.
std::string check_exclusion(const std::string& first, const std::string& second, int wait_seconds,
                            std::string& problem) {
  ConfigRecord config{};
  config.multinode = 'Y';
  config.lock_held = ' ';
  set_text(config.files_path, first + "/");
  NodeLock lock(config);
  const FileStatus taken = lock.lock_node();
  if (!taken.ok()) {
    problem = "the node lock " + lock.path() + ": " + lock_failure_text(taken);
    return "";
  }
  const std::string other = second + "/tamb.lck";
  const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    problem = errno_text("cannot open", other);
    lock.unlock_node();
    return "";
  }
  std::string verdict;
  if (try_lock_byte0(fd))
    verdict = "taken through " + second + " while " + first + " held it";
  lock.unlock_node();
  if (verdict.empty()) {
    const int64_t until = monotonic_ms() + wait_seconds * 1000L;
    bool taken = false;
    while (!(taken = try_lock_byte0(fd)) && monotonic_ms() < until) sleep_ms(10);
    if (!taken) verdict = "still refused through " + second + " after " + first + " let it go";
  }
  ::close(fd);
  return verdict;
}

void print_report(FILE* out, const CheckOptions& options, const SideResult& result,
                  const std::string& exclusion) {
  const Findings& f = result.findings;
  if (options.dirs.size() == 2)
    std::fprintf(out, "Share check of %s and %s: %d locked turns through each\n",
                 options.dirs[0].c_str(), options.dirs[1].c_str(), options.turns);
  else
    std::fprintf(out, "Share check of %s with the other host: %d locked turns on each side\n",
                 options.dirs[0].c_str(), options.turns);
  std::fprintf(
      out, "  stale reads: %d of %d turns read the other side's file short, %d the shared one\n",
      f.missed_reads, f.turns, f.stale_reads);
  std::fprintf(out, "  lost lines: %d (appends that overwrote or lost another client's line)\n",
               f.lost_lines);
  std::fprintf(out, "  lock: %s\n",
               !exclusion.empty() ? ("not exclusive: " + exclusion).c_str()
               : f.interleaved > 0
                   ? ("not exclusive: " + std::to_string(f.interleaved) +
                      " turns had the other client's line inside")
                         .c_str()
                   : "exclusive");
  if (!result.problem.empty()) std::fprintf(out, "  note: %s\n", result.problem.c_str());
  if (f.safe() && exclusion.empty())
    std::fprintf(out, "Safe: both clients see each other's locked writes at once.\n");
  else if (f.stale_reads > 0 || f.missed_reads > 0 || f.lost_lines > 0)
    std::fprintf(
        out,
        "UNSAFE: a booking made through one client can be missed or overwritten through the "
        "other. Keep the reservation file off this share, or fix its caching.\n");
  else
    std::fprintf(out, "UNSAFE: the node lock does not keep the clients apart.\n");
}

}  // namespace

std::string encode_probe_line(const ProbeLine& line) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%08x %c %06d %08ld\r\n", line.side,
                static_cast<char>(line.kind), line.turn % 1000000, line.seen % 100000000);
  return std::string(buffer, kLineSize);
}

bool decode_probe_line(std::string_view bytes, ProbeLine& line) {
  if (bytes.size() != kLineSize || bytes[8] != ' ' || bytes[10] != ' ' || bytes[17] != ' ' ||
      bytes.substr(26) != "\r\n")
    return false;
  auto digits = [&](size_t at, size_t n, int base, unsigned long& value) {
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
      const char c = bytes[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        return false;
      value = value * base + d;
    }
    return true;
  };
  unsigned long side, turn, seen;
  if (!digits(0, 8, 16, side) || !digits(11, 6, 10, turn) || !digits(18, 8, 10, seen)) return false;
  const char kind = bytes[9];
  if (std::string_view("HELDC").find(kind) == std::string_view::npos) return false;
  line = {static_cast<uint32_t>(side), static_cast<ProbeKind>(kind), static_cast<int>(turn),
          static_cast<long>(seen)};
  return true;
}

int missed_between(std::string_view first_side, std::string_view second_side) {
  const std::vector<long> a = seen_by_turn(first_side), b = seen_by_turn(second_side);
  // Turn k of the first side and turn j of the second were one before the other
  // under the lock, so the later one must have seen the earlier one's line. When
  // neither did (a[k] <= j and b[j] <= k), one of the two read an old copy.
  // Pairs matched here share no turn, so each is a stale read of its own.
  int missed = 0;
  size_t next = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    const size_t j = std::max(next, static_cast<size_t>(std::max<long>(a[k], 0)));
    if (j < b.size() && b[j] <= static_cast<long>(k)) {
      ++missed;
      next = j + 1;
    }
  }
  return missed;
}

Findings judge_probe(std::string_view bytes, uint32_t side_a, uint32_t side_b, int turns) {
  Findings f;
  f.turns = 2 * turns;
  // Each position of the file holds a line or damage; a turn is whole when its
  // enter stands at position p and its leave at p + 1.
  std::vector<std::optional<ProbeLine>> at;
  for (size_t pos = 0; pos + kLineSize <= bytes.size(); pos += kLineSize) {
    ProbeLine line;
    if (decode_probe_line(bytes.substr(pos, kLineSize), line))
      at.push_back(line);
    else
      at.push_back(std::nullopt);
  }
  f.lines = static_cast<int>(at.size());
  std::map<std::pair<uint32_t, int>, int> enters, leaves;
  for (size_t p = 0; p < at.size(); ++p) {
    if (!at[p]) {
      ++f.lost_lines;
      continue;
    }
    const ProbeLine& line = *at[p];
    if (line.side != side_a && line.side != side_b) continue;
    if (line.kind == ProbeKind::kEnter) {
      ++enters[{line.side, line.turn}];
      if (line.seen < static_cast<long>(p)) ++f.stale_reads;
      const bool closed = p + 1 < at.size() && at[p + 1] && at[p + 1]->side == line.side &&
                          at[p + 1]->kind == ProbeKind::kLeave && at[p + 1]->turn == line.turn;
      // Another side's line inside the turn: the lock let it in (an overwrite
      // shows as a lost line instead).
      if (!closed && p + 1 < at.size() && at[p + 1] && at[p + 1]->side != line.side)
        ++f.interleaved;
    } else if (line.kind == ProbeKind::kLeave) {
      ++leaves[{line.side, line.turn}];
    }
  }
  for (uint32_t side : {side_a, side_b}) {
    for (int t = 0; t < turns; ++t) {
      const auto e = enters.find({side, t});
      const auto l = leaves.find({side, t});
      const int ne = e == enters.end() ? 0 : e->second;
      const int nl = l == leaves.end() ? 0 : l->second;
      f.lost_lines += std::abs(ne - 1) + std::abs(nl - 1);
    }
  }
  return f;
}

int run_sharecheck(const std::vector<std::string>& args, FILE* out, FILE* err) {
  CheckOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, out);
      return 0;
    }
    if (a == "--version") {
      std::fputs(version_line("velantrix-sharecheck").c_str(), out);
      return 0;
    }
    if (a == "--turns" || a == "--wait") {
      int value = 0;
      const bool turns = a == "--turns";
      if (i + 1 >= args.size() || !parse_number(args[i + 1], 1, turns ? 100000 : 3600, value)) {
        std::fprintf(err, "velantrix-sharecheck: %s needs a number (%s)\n", a.c_str(),
                     turns ? "1 to 100000" : "1 to 3600 seconds");
        return 2;
      }
      (turns ? options.turns : options.wait_seconds) = value;
      ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      std::fprintf(err, "velantrix-sharecheck: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    options.dirs.push_back(a);
  }
  if (options.dirs.empty() || options.dirs.size() > 2) {
    std::fputs(kUsage, err);
    return 2;
  }
  for (std::string& dir : options.dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(err, "velantrix-sharecheck: %s is not a directory\n", dir.c_str());
      return 2;
    }
  }
  if (options.dirs.size() == 2) {
    struct stat a {}, b{};
    ::stat(options.dirs[0].c_str(), &a);
    ::stat(options.dirs[1].c_str(), &b);
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      std::fprintf(err,
                   "velantrix-sharecheck: %s and %s are one directory through one client: give two "
                   "mounts of the share\n",
                   options.dirs[0].c_str(), options.dirs[1].c_str());
      return 2;
    }
  }
  std::fflush(out);
  std::fflush(err);

  std::string exclusion;
  pid_t helper = -1;
  if (options.dirs.size() == 2) {
    std::string problem;
    exclusion = check_exclusion(options.dirs[0], options.dirs[1], 5, problem);
    if (!problem.empty()) {
      std::fprintf(err, "velantrix-sharecheck: %s\n", problem.c_str());
      return 3;
    }
    helper = fork();
    if (helper < 0) {
      std::fprintf(err, "velantrix-sharecheck: cannot start the second side: %s\n",
                   std::strerror(errno));
      return 3;
    }
    if (helper == 0) {
      // The second client's side; the first reports for both.
      Side side(options.dirs[1], options);
      _exit(side.run().status);
    }
  }
  Side side(options.dirs[0], options);
  const SideResult result = side.run();
  int helper_status = 0;
  if (helper > 0) {
    // The helper's own waits are bounded by --wait; past them it is stopped.
    const int64_t until = monotonic_ms() + (3L * options.wait_seconds + 30) * 1000L;
    int wstatus = 0;
    for (;;) {
      const pid_t r = waitpid(helper, &wstatus, WNOHANG);
      if (r == helper) break;
      if (r < 0 && errno != EINTR) break;
      if (monotonic_ms() > until) {
        kill(helper, SIGKILL);
        waitpid(helper, &wstatus, 0);
        break;
      }
      sleep_ms(20);
    }
    helper_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 3;
  }
  if (result.status == 3 && result.never_joined && helper > 0) {
    // Both sides ran here, each through its own mount, and neither saw the
    // other's line: the mounts do not show each other's writes.
    std::fprintf(out,
                 "Share check of %s and %s: the two sides never saw each other's lines in %d s\n"
                 "UNSAFE: what one client writes does not reach the other (or the two are not "
                 "one share).\n",
                 options.dirs[0].c_str(), options.dirs[1].c_str(), options.wait_seconds);
    return 1;
  }
  if (result.status == 3) {
    std::fprintf(err, "velantrix-sharecheck: %s\n", result.problem.c_str());
    return 3;
  }
  print_report(out, options, result, exclusion);
  if (!exclusion.empty() || result.status == 1) return 1;
  if (helper_status == 1) return 1;
  return helper_status == 3 ? 3 : 0;
}

}  // namespace tamb::sharecheck
