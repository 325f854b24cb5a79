#include "testing/fault_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "common/remote_access.h"
#include "common/reservation_file.h"
#include "common/time_bank.h"
#include "testing/temp_dir.h"

namespace testing_support::fault_sweep {

namespace {

// A program's end: generous, as the machine may be loaded; only a run whose
// dialogue broke waits this long.
constexpr int kEndMs = 30000;

// One RemoteAccess user record of `size` bytes whose user part at `part` names
// `name` with `minutes` in its minutes counter.
std::string UserRecord(size_t size, size_t part, const std::string& name, int minutes,
                       uint8_t flags_a = 0, uint8_t flags_b = 0) {
  namespace R = tamb::ra_layout;
  std::string record(size, '\0');
  record[part + R::kNameLength] = static_cast<char>(name.size());
  record.replace(part + R::kName, name.size(), name);
  record[part + R::kFlags] = static_cast<char>(flags_a);
  record[part + R::kFlags + 1] = static_cast<char>(flags_b);
  record[part + R::kMinutes] = static_cast<char>(minutes & 0xff);
  record[part + R::kMinutes + 1] = static_cast<char>(minutes >> 8);
  return record;
}

}  // namespace

// ---------------------------------------------------------------- fixture bytes

std::string Str(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Reservation(const char* holder, const char* date, int hour, char status) {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  auto b = tamb::encode_reservation(r);
  return Str(b.data(), b.size());
}

std::string Header() {
  auto b = tamb::encode_reservation(tamb::header_record());
  return Str(b.data(), b.size());
}

std::string DoorSys(const char* com, const char* caller, int level) {
  const std::vector<std::string> lines = {com,    "38400",    "8",    "2",  "38400",
                                          "Y",    "N",        "Y",    "Y",  caller,
                                          "Town", "555",      "555",  "pw", std::to_string(level),
                                          "10",   "01-01-24", "3600", "60", "NG",
                                          "24",   "N",        "1",    "1",  "12-31-99",
                                          "1",    "X",        "0",    "0",  "0",
                                          "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

std::string Exitinfo(int minutes, uint8_t flags_a, uint8_t flags_b) {
  return UserRecord(tamb::ra_layout::kExitinfoRecordSize, tamb::ra_layout::kExitinfoUserPart,
                    "JOHN SMITH", minutes, flags_a, flags_b);
}

std::string Users(int john, int mary, int john_again) {
  const size_t size = tamb::ra_layout::kUsersRecordSize;
  return UserRecord(size, 0, "john smith", john) + UserRecord(size, 0, "Mary Jones", mary) +
         UserRecord(size, 0, "JOHN SMITH", john_again);
}

std::string Bank(int minutes) {
  tamb::LocalTime day{};
  day.year = 2024;
  day.month = 1;
  day.day = 1;
  auto b = tamb::encode_bank(tamb::make_bank_record(day, minutes, "John Smith"));
  return Str(b.data(), b.size());
}

// ---------------------------------------------------------------- the files of a run

std::optional<std::vector<std::string>> LogTexts(const std::optional<std::string>& log) {
  std::vector<std::string> texts;
  if (!log) return texts;
  static const std::regex line(R"(\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d \| (.*))");
  static const std::regex prefix(R"(\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d \| )");
  size_t at = 0;
  while (at < log->size()) {
    size_t end = log->find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // a partial line at the end
    std::string text = log->substr(at, end - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::smatch m;
    if (!std::regex_match(text, m, line)) return std::nullopt;
    std::string event = m[1];
    if (std::regex_search(event, prefix)) return std::nullopt;  // glued to the next
    texts.push_back(event);
    at = end + 1;
  }
  return texts;
}

size_t Occurrences(const std::vector<std::string>& texts, const std::string& text) {
  size_t n = 0;
  for (const auto& t : texts) n += t == text;
  return n;
}

// ---------------------------------------------------------------- write paths

void Fixture::put(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}

tamb::ConfigRecord Fixture::Config() const {
  tamb::ConfigRecord c;
  c.grace_period = 600;
  c.max_reservations = 3;
  c.permanent_security = 999999;
  c.multinode = 'Y';
  c.lock_held = ' ';
  c.node_count = 1;
  tamb::set_text(c.files_path, dir + "/");
  tamb::set_text(c.time_zone, "EST");
  return c;
}

void Fixture::PutConfig(const tamb::ConfigRecord& c) const {
  auto b = tamb::encode_config(c);
  put("velan.cfg", Str(b.data(), b.size()));
  put("tamb.lck", "");  // made by the first door of an installation, with a word to the sysop
}

tamb::ConfigRecord Fixture::RaConfig() const {
  tamb::ConfigRecord c = Config();
  c.bbs_type = 1;
  tamb::set_text(c.config_ra_path, dir + "/");
  tamb::set_text(c.users_bbs_path, dir + "/");
  tamb::set_text(c.exitinfo_path, dir + "/");
  put("config.ra", std::string("\x11\x01", 2));
  return c;
}

WritePath Console(const char* name, const char* program, std::vector<std::string> args,
                  std::function<void(const Fixture&)> prepare,
                  std::function<Verdict(const Files&)> classify, std::vector<std::string> watched,
                  std::vector<std::string> failure_texts) {
  WritePath p;
  p.name = name;
  p.program = program;
  p.moment = "2024-01-01 12:00:00";
  p.args = std::move(args);
  p.prepare = std::move(prepare);
  p.drive = [](Caller& c) {
    c.type("\n");
    return false;
  };
  p.classify = std::move(classify);
  p.watched = std::move(watched);
  p.failure_texts = std::move(failure_texts);
  p.subjects = {};
  p.done_on_clean_exit = true;
  p.unchanged_on_failure = true;
  p.rerun = true;
  p.console = true;
  return p;
}

namespace {

// ---------------------------------------------------------------- running

struct Fault {
  std::string kind;  // "" none, a call kind, or "any"
  long at = 0;
  std::string action;  // eio enospc short full kill-before kill-after
  std::string Text() const {
    return kind.empty() ? "clean run" : action + " at " + kind + " " + std::to_string(at);
  }
};

struct Result {
  std::string received;
  std::string sysop;
  int status = -1;         // exit status, 128 + signal, -1 hung
  bool completed = false;  // ended by itself
  bool success_told = false;
  std::string calls;  // the seam's log
};

// The run's directory differs from run to run; what is said about it must not.
std::string Anonymous(std::string text, const std::string& dir) {
  for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
    text.replace(at, dir.size(), "<dir>");
  return text;
}

class Sweep {
 public:
  explicit Sweep(const WritePath& path) : path_(path) {}

  // Runs the path once in `dir` (already prepared) with `fault`; the seam logs
  // into `aux`.
  Result Execute(const std::string& dir, const std::string& aux, const Fault& fault) const {
    CallerOptions options;
    options.argv = {path_.program};
    for (const std::string& a : path_.args)
      options.argv.push_back(a[0] == '@' ? dir + "/" + a.substr(1) : a);
    options.cwd = dir;
    options.line = LineKind::kPipe;
    options.env = {"TERM=dumb",
                   std::string("LD_PRELOAD=") + FAULT_SHIM + " /usr/$LIB/faketime/libfaketime.so.1",
                   std::string("FAKETIME=@") + path_.moment,
                   "FAULT_DIR=" + dir,
                   "FAULT_LOG=" + aux + "/calls",
                   "FAULT_SNAP=" + aux};
    if (!fault.kind.empty()) {
      options.env.push_back("FAULT_KIND=" + fault.kind);
      options.env.push_back("FAULT_AT=" + std::to_string(fault.at));
      options.env.push_back("FAULT_ACTION=" + fault.action);
    }
    Result run;
    {
      Caller caller(options);
      run.success_told = path_.drive(caller);
      run.status = caller.wait_exit(kEndMs);
      caller.wait_line_closed(500);
      run.received = Anonymous(caller.received(), dir);
      run.sysop = Anonymous(caller.sysop_output(), dir);
    }
    run.completed = run.status >= 0 && run.status != 128 + 9;
    run.calls = read_file(aux + "/calls");
    return run;
  }

  Files Read(const std::string& dir) const {
    Files files;
    for (const std::string& name : path_.watched) {
      const std::string p = dir + "/" + name;
      files[name] =
          testing_support::file_exists(p) ? std::optional<std::string>(read_file(p)) : std::nullopt;
    }
    return files;
  }

  const WritePath& path_;
};

// What the caller and the sysop were told of the change.
struct Told {
  bool failure = false;      // that the change failed
  bool uncertain = false;    // that it is made but may not survive a power loss
  bool said = false;         // anything at all beyond what the clean run says
  bool done = false;         // that the change is made
  bool log_failure = false;  // that a log line is lost
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// How the programs say that a change is made, but its sync failed.
constexpr char kMayNotSurvive[] = "may not survive a power loss";

bool Names(const std::string& line, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

Told Judge(const WritePath& path, const Result& run, const Result& clean) {
  Told t;
  t.failure = Names(run.received, path.failure_texts);
  for (const std::string& line : Lines(run.sysop)) {
    t.said = true;
    const bool about_log = line.find("tamb.log") != std::string::npos;
    t.log_failure = t.log_failure || about_log;
    if (line.find(kMayNotSurvive) != std::string::npos) {
      t.uncertain = true;
      continue;
    }
    if (Names(line, path.subjects)) t.failure = true;
    // A door that finishes silently has made its change: a word to the sysop
    // about anything but the log is a failure told.
    if (path.done_on_clean_exit && !about_log) t.failure = true;
  }
  if (run.received.find("Unable to open log file!") != std::string::npos) t.log_failure = true;
  if (path.console) {
    // A console program's every line goes to the sysop: a line the clean run
    // does not print is a word, a failure when it says so.
    std::set<std::string> clean_lines;
    for (const auto& l : Lines(clean.received)) clean_lines.insert(l);
    for (const auto& l : Lines(run.received)) {
      if (clean_lines.count(l)) continue;
      t.said = true;
      if (l.find(kMayNotSurvive) != std::string::npos) t.uncertain = true;
    }
  }
  if (run.completed && run.status != clean.status) t.failure = true;
  t.said = t.said || t.failure || t.log_failure;
  t.done = !t.failure && !t.uncertain &&
           (run.success_told || (path.done_on_clean_exit && run.completed));
  return t;
}

// ---------------------------------------------------------------- power loss

struct Initial {
  std::map<std::string, unsigned long> inode;  // name → inode
  std::map<unsigned long, std::string> bytes;  // inode → content
};

Initial Snapshot(const std::string& dir) {
  Initial s;
  DIR* d = opendir(dir.c_str());
  if (!d) return s;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    s.inode[e->d_name] = e->d_ino;
    s.bytes[e->d_ino] = read_file(dir + "/" + e->d_name);
  }
  closedir(d);
  return s;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t end = line.find(sep, at);
    parts.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

unsigned long InodeIn(const std::string& detail) {
  size_t at = detail.find("ino=");
  return at == std::string::npos ? 0 : std::stoul(detail.substr(at + 4));
}

// The directory as a power loss right after the last logged call leaves it:
// a file's bytes as of its last successful fsync or fdatasync (its bytes before
// the run if never synced, empty if made in the run and never synced), under
// the names of the directory's last successful sync (the names before the run
// if never synced). Written back into `dir` in place of what is there.
void LosePower(const std::string& dir, const std::string& aux, const Initial& initial,
               const std::string& calls) {
  using Identity = std::pair<unsigned long, long>;  // inode, the call that made it (0 before)
  std::map<unsigned long, long> made;               // inode → its current identity
  std::map<Identity, std::string> synced;
  std::map<std::string, Identity> names;
  for (const auto& [name, ino] : initial.inode) names[name] = {ino, 0};
  long order = 0;
  for (const std::string& line : Lines(calls)) {
    ++order;
    auto f = Split(line, '\t');
    if (f.size() < 6) continue;
    const std::string& kind = f[1];
    const std::string& detail = f[3];
    if (kind == "open" && detail.find("created") != std::string::npos) {
      made[InodeIn(detail)] = order;
    } else if ((kind == "fsync" || kind == "fdatasync") && f[4] == "0") {
      const std::string snap = aux + "/" + f[0];
      if (detail.rfind("dir", 0) == 0) {
        if (f[2] != dir) continue;
        names.clear();
        for (const std::string& entry : Lines(read_file(snap))) {
          auto e = Split(entry, '\t');
          if (e.size() != 2) continue;
          const unsigned long ino = std::stoul(e[1]);
          names[e[0]] = {ino, made.count(ino) ? made[ino] : 0};
        }
      } else {
        const unsigned long ino = InodeIn(detail);
        synced[{ino, made.count(ino) ? made[ino] : 0}] = read_file(snap);
      }
    }
  }
  // Everything in the directory goes, and the durable files come back.
  std::vector<std::string> present;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_type == DT_REG) present.push_back(e->d_name);
  if (d) closedir(d);
  for (const std::string& name : present) ::unlink((dir + "/" + name).c_str());
  for (const auto& [name, id] : names) {
    std::string bytes;
    if (synced.count(id))
      bytes = synced[id];
    else if (id.second == 0 && initial.bytes.count(id.first))
      bytes = initial.bytes.at(id.first);
    write_file(dir + "/" + name, bytes);
  }
}

// ---------------------------------------------------------------- the checks

struct Figures {
  long runs = 0;
  std::map<std::string, long> faults;  // kind → runs with a failed or short call
  long crash_points = 0;
  long power_states = 0;
  long lost = 0;
  long wrongly_reported = 0;
};

std::string Describe(const Result& run) {
  std::string said = run.sysop.empty() ? "" : ", sysop: \"" + run.sysop + "\"";
  if (!said.empty() && said[said.size() - 2] == '\n') said.erase(said.size() - 2, 1);
  return (run.completed ? "status " + std::to_string(run.status) : std::string("killed")) + said;
}

// One path's sweep and its figures.
class PathSweep {
 public:
  explicit PathSweep(const WritePath& path) : path_(&path) {}

  // The clean run, then every fault, crash point and power loss.
  void Run();

 private:
  // One run from the prepared fixture with `fault`; checks the files as left,
  // then (when `power`) the files a power loss after the last call leaves, and
  // a rerun from there where the path has one.
  void Check(const Fault& fault, bool power) {
    TempDir dir, aux;
    Fixture fixture(dir.path());
    path_->prepare(fixture);
    const Initial initial = Snapshot(dir.path());
    Sweep sweep(*path_);
    const Result run = sweep.Execute(dir.path(), aux.path(), fault);
    ++figures_.runs;
    const Told told = Judge(*path_, run, clean_);
    const std::string where = std::string(path_->name) + ", " + fault.Text();
    if (run.status < 0)
      ADD_FAILURE() << where << ": the program hung; the caller saw:\n" << run.received;
    Expect(where, Read(dir.path()), run, told, true);
    if (power) {
      LosePower(dir.path(), aux.path(), initial, run.calls);
      ++figures_.power_states;
      Expect(where + ", then a power loss", Read(dir.path()), run, told, false);
    }
    if (path_->rerun) Rerun(where + (power ? ", power loss" : ""), dir.path());
  }

  Files Read(const std::string& dir) { return Sweep(*path_).Read(dir); }

  void Expect(const std::string& where, const Files& files, const Result& run, const Told& told,
              bool as_left) {
    const Verdict v = path_->classify(files);
    if (!v.allowed) {
      ++figures_.lost;
      ADD_FAILURE() << where << ": " << v.name << " (" << Describe(run) << ")";
      return;
    }
    if (told.done && !v.done && (as_left || path_->durable)) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": told done, yet the files are \"" << v.name << "\" ("
                    << Describe(run) << ")";
    }
    if (told.failure && v.done && path_->unchanged_on_failure) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": told it failed, yet the change is there (" << Describe(run)
                    << ")";
    }
    if (as_left && run.completed && !v.done && !told.said && !path_->done_on_clean_exit) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": the change was not made and nobody was told (" << Describe(run)
                    << ")";
    }
    if (as_left && run.completed && v.log_missing && !told.log_failure) {
      ++figures_.wrongly_reported;
      ADD_FAILURE() << where << ": the log line is lost without a word (" << Describe(run) << ")";
    }
  }

  void Rerun(const std::string& where, const std::string& dir) {
    // The log then holds the rerun's lines alone, so they are judged on their own.
    ::unlink((dir + "/tamb.log").c_str());
    TempDir aux;
    const Result again = Sweep(*path_).Execute(dir, aux.path(), Fault{});
    ++figures_.runs;
    const Verdict v = path_->classify(Read(dir));
    const Told told = Judge(*path_, again, clean_);
    if (!v.allowed || !v.done || !told.done) {
      ++figures_.lost;
      ADD_FAILURE() << where
                    << ", then a clean rerun: " << (v.allowed ? "\"" + v.name + "\"" : v.name)
                    << (told.done ? "" : ", told no success") << " (" << Describe(again) << ")";
    }
  }

  const WritePath* path_;
  Result clean_;
  Figures figures_;
};

bool NotYetSwept(const WritePath& path, const Fault& fault) {
  const std::string text = fault.Text();
  // "eio at write" holds every write; "eio at write 2" only the second.
  for (const std::string& entry : path.not_yet_swept)
    if (text == entry || text.compare(0, entry.size() + 1, entry + " ") == 0) return true;
  return false;
}

// FAULT_SWEEP=open runs the cases not yet swept as well.
bool SweepMode(const char* word) {
  const char* mode = std::getenv("FAULT_SWEEP");
  return mode && std::string(mode).find(word) != std::string::npos;
}

}  // namespace

void PathSweep::Run() {
  // The clean run: the new state, told done, and the calls to sweep.
  {
    TempDir dir, aux;
    Fixture fixture(dir.path());
    path_->prepare(fixture);
    clean_ = Sweep(*path_).Execute(dir.path(), aux.path(), Fault{});
    ASSERT_TRUE(clean_.completed) << Describe(clean_) << "\n" << clean_.received;
    const Verdict v = path_->classify(Read(dir.path()));
    ASSERT_TRUE(v.allowed && v.done) << v.name << "\n" << clean_.received;
    ASSERT_TRUE(Judge(*path_, clean_, clean_).done) << Describe(clean_) << "\n" << clean_.received;
  }
  std::map<std::string, long> calls;
  long total = 0;
  for (const std::string& line : Lines(clean_.calls)) {
    auto f = Split(line, '\t');
    if (f.size() < 6 || f[1] == "open") continue;
    ++calls[f[1]];
    if (f[1] != "read") total = std::max(total, std::stol(f[0]));
  }
  ASSERT_GT(total, 0) << "the seam saw no call";
  if (std::getenv("FAULT_SWEEP_CALLS")) std::printf("%s", clean_.calls.c_str());

  ++figures_.runs;  // the clean run
  auto check = [&](const Fault& fault, bool power) {
    if (NotYetSwept(*path_, fault) && !SweepMode("open")) return false;
    Check(fault, power);
    return true;
  };
  // Every call of every kind fails, and every write comes back short.
  for (const auto& [kind, count] : calls) {
    // A read fails with EIO only; the others as a disk fails and as it fills.
    std::vector<std::string> actions = {"eio"};
    if (kind != "read") actions.push_back("enospc");
    if (kind == "write" || kind == "pwrite") {
      actions.push_back("short");
      actions.push_back("full");
    }
    for (long n = 1; n <= count; ++n)
      for (const std::string& action : actions) {
        if (check({kind, n, action}, true)) ++figures_.faults[kind];
      }
  }
  // A kill before and after every call; after each, a power loss as well.
  for (long n = 1; n <= total; ++n) {
    figures_.crash_points += check({"any", n, "kill-before"}, false);
    figures_.crash_points += check({"any", n, "kill-after"}, true);
  }
  // And a power loss once the program has ended and said what it did.
  check(Fault{}, true);

  std::printf("fault sweep: %s: %ld runs, faults", path_->name, figures_.runs);
  for (const auto& [kind, n] : figures_.faults) std::printf(" %s %ld", kind.c_str(), n);
  std::printf(", %ld crash points, %ld power-loss states, %ld lost, %ld wrongly reported\n",
              figures_.crash_points, figures_.power_states, figures_.lost,
              figures_.wrongly_reported);
}

void sweep_path(const WritePath& path) { PathSweep(path).Run(); }

std::string PathName(const ::testing::TestParamInfo<WritePath>& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

void PrintTo(const WritePath& path, std::ostream* out) { *out << path.name; }

}  // namespace testing_support::fault_sweep
