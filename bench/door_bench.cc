// The doors as whole programs, each measured against a plain program doing the
// bare file or pipe work in the same run, with the goal for the ratio beside it;
// a row over its goal is marked "MISSED". Most rows are pairs run back to back in
// alternating order, the ratio the median of the pairs' ratios:
//   logon     velan at 10 to 10,000,000 records, nothing to purge / dd bs=1M of the
//             file to /dev/null; and the slope per MiB against dd's
//   short     velan, 100 records                      / a C++ program that does nothing
//   booking   mobra, one R transaction over a pipe    / a C durable append (open
//             O_APPEND, write, fdatasync: bench/durable_append.c)
//   together  N = 4, 16, 48, 128 bookings started at once, until the last ends / N
//             processes started at once that each append and sync 186 bytes under
//             the lock, blocking in it (bench/locked_append.c)
//   cancel    mobra, one C transaction at 1,000 to 100,000 records / a durable copy
//             (copy_file_range, fsync, rename, directory fsync: bench/durable_copy.c)
//   display   a 1 MB display file to a caller on a pipe / cat of it into a pipe;
//             100 MB on a socket pair / dd bs=64k of it into the socket
//   idle      CPU of a door waiting at a prompt for 30 seconds, % of one core
//   wake-ups  voluntary context switches a second of a door idle at a prompt on
//             a pipe, a socket pair and a pty (goal: at most 1 a second)
//   memory    peak RSS of velan per file size          / a program that does nothing
// DOOR_BENCH_ROWS=logon,cancel runs only the rows named.
//
//   door_bench <velan> <mobra> <testdoor> <noop> <rss_probe> <locked_append>
//              <durable_append> <durable_copy> [idle seconds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Result {
  double wall_ms = 0;
  double cpu_s = 0;  // user + system of the child
  long max_rss_kib = 0;
  size_t received = 0;  // bytes the child wrote to standard output
  std::string head;     // the first 64 KiB of it, to show when a run goes wrong
  bool ok = false;      // exited with status 0 within the limit
};

// Runs argv with standard input and output on pipes: `input` is written at once
// (the caller typing ahead), standard output is read to its end. `input_after_ms`
// is sent that long after the start (the idle test's key). Standard error goes
// to /dev/null.
Result run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
           const std::string& input_after = "", int input_after_ms = 0, int limit_s = 120,
           bool socket_line = false) {
  int in[2], out[2];
  if (socket_line) {
    // One socket pair both ways: in[1] and out[0] are the caller's end.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    in[0] = sv[1];
    out[1] = ::dup(sv[1]);
    out[0] = sv[0];
    in[1] = ::dup(sv[0]);
  } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  const auto start = SteadyClock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  Result result;
  bool late_sent = input_after.empty();
  std::vector<char> buffer(1 << 17);
  for (;;) {
    const auto now = SteadyClock::now();
    const double elapsed = std::chrono::duration<double, std::milli>(now - start).count();
    if (elapsed > limit_s * 1000.0) break;
    int timeout = 1000;
    if (!late_sent) timeout = std::max(0, static_cast<int>(input_after_ms - elapsed));
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (!late_sent &&
        std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() >=
            input_after_ms) {
      (void)!write(in[1], input_after.data(), input_after.size());
      late_sent = true;
    }
    if (n <= 0) continue;
    ssize_t got = read(out[0], buffer.data(), buffer.size());
    if (got <= 0) break;
    result.received += static_cast<size_t>(got);
    if (result.head.size() < (1u << 16))
      result.head.append(buffer.data(), static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  // The output has ended; the program is about to exit. A bounded wait, then kill.
  bool reaped = false;
  for (int i = 0; i < 200000 && !reaped; ++i) {
    reaped = wait4(pid, &status, WNOHANG, &usage) == pid;
    if (!reaped) usleep(100);
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  }
  close(in[1]);
  result.wall_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  result.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  result.max_rss_kib = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

enum class LineKind { kPipe, kSocketPair, kPty };

long voluntary_switches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Reads from `fd` until `text` has arrived (true) or `limit_ms` passed.
bool read_until(int fd, const std::string& text, int limit_ms, std::string& seen) {
  const auto start = SteadyClock::now();
  char buffer[4096];
  while (seen.find(text) == std::string::npos) {
    const double elapsed = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (elapsed > limit_ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit_ms - elapsed) + 1) <= 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

struct Idle {
  double wakeups_per_s = -1;
  double cpu_s = 0;
  bool ok = false;
};

// testdoor waiting for a key on the given kind of line for `seconds`: its
// voluntary context switches meanwhile (each one a wake-up from a blocking
// wait), then a key and an empty line end it.
Idle idle_on_line(const std::string& testdoor, const std::string& drop, const std::string& cwd,
                  LineKind kind, int seconds) {
  int caller_read = -1, caller_write = -1, door_in = -1, door_out = -1;
  std::string slave_name;
  if (kind == LineKind::kPipe) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    door_in = in[0], caller_write = in[1], caller_read = out[0], door_out = out[1];
  } else if (kind == LineKind::kSocketPair) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    caller_read = caller_write = sv[0];
    door_in = door_out = sv[1];
  } else {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    slave_name = ptsname(master);
    caller_read = caller_write = master;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (kind == LineKind::kPty) {
      setsid();
      door_in = door_out = open(slave_name.c_str(), O_RDWR);
      if (door_in < 0) _exit(126);
      ioctl(door_in, TIOCSCTTY, 0);
    }
    dup2(door_in, 0);
    dup2(door_out, 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execl(testdoor.c_str(), testdoor.c_str(), drop.c_str(), "wait", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (kind != LineKind::kPty) {
    close(door_in);
    if (door_out != door_in) close(door_out);
  }
  Idle idle;
  std::string seen;
  bool waiting = read_until(caller_read, "Waiting: ", 10000, seen);
  const long before = voluntary_switches(pid);
  const auto start = SteadyClock::now();
  timespec pause{seconds, 0};
  while (nanosleep(&pause, &pause) != 0) {
  }
  const long after = voluntary_switches(pid);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const std::string keys = "x\r\r";
  (void)!write(caller_write, keys.data(), keys.size());
  bool ended = read_until(caller_read, "Returning to system", 10000, seen);
  rusage usage{};
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 100000 && !reaped; ++i) {
    reaped = wait4(pid, &status, WNOHANG, &usage) == pid;
    if (!reaped) usleep(100);
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  }
  close(caller_read);
  if (caller_write != caller_read) close(caller_write);
  idle.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  if (before >= 0 && after >= before) idle.wakeups_per_s = (after - before) / wall;
  idle.ok = waiting && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return idle;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_bytes(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
}

std::string read_text(const std::string& path) {
  std::string text;
  char buffer[256];
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return text;
}

std::string record_bytes(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

tamb::ReservationRecord reservation(const std::string& holder, const std::string& date, int hour) {
  tamb::ReservationRecord r;
  r.status = 'P';
  tamb::set_text(r.date, date);
  r.start_seconds = hour * 3600;
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

// A reservation file: the header, `own` for Bench Caller first, then other
// callers' reservations in 2099 (nothing active, nothing passed).
void reservation_file(const std::string& path, long records, bool own) {
  std::string bytes = record_bytes(tamb::header_record());
  if (own) bytes += record_bytes(reservation("Bench Caller", "20990101", 12));
  std::string chunk;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (long i = static_cast<long>(bytes.size() / tamb::kReservationRecordSize); i < records; ++i) {
    bytes += record_bytes(reservation("Caller " + std::to_string(i), "20990102", i % 24));
    if (bytes.size() >= (1u << 20)) {
      (void)!write(fd, bytes.data(), bytes.size());
      bytes.clear();
    }
  }
  (void)!write(fd, bytes.data(), bytes.size());
  close(fd);
}

// DOOR.SYS of a remote caller on COM1: the line is standard input and output.
std::string door_sys(const char* page_length) {
  const std::vector<std::string> lines = {"COM1:",     "38400",    "8",    "1",      "38400",
                                          "Y",         "Y",        "Y",    "Y",      "Bench Caller",
                                          "Town",      "555",      "555",  "SECRET", "10",
                                          "10",        "01/01/24", "3600", "60",     "GR",
                                          page_length, "N",        "1",    "1",      "12/31/99",
                                          "1",         "Z",        "0",    "0",      "0",
                                          "9999"};
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

int missed = 0;

// `ratio` is door / base unless the row gives its own (a median of paired ratios).
void row(const char* what, double door, double base, double goal, const char* unit,
         const char* limit, double ratio = 0) {
  if (ratio == 0) ratio = door / base;
  const bool miss = goal > 0 && ratio > goal;
  missed += miss;
  if (goal > 0)
    std::printf("%-40s %10.3f %10.3f %7.2f  <= %-4.2f %-6s %s\n", what, door, base, ratio, goal,
                miss ? "MISSED" : "met", unit);
  else
    std::printf("%-40s %10.3f %10.3f %7.2f  %-14s %s\n", what, door, base, ratio, "-", unit);
  std::printf("%-40s   (%s)\n", "", limit);
  std::fflush(stdout);
}

// A row is run when DOOR_BENCH_ROWS is unset or names it (a comma-separated list
// of logon, short, booking, together, cancel, display, idle, wakeups, memory), so
// that a noisy row can be run again alone.
bool wanted(const char* name) {
  const char* rows = getenv("DOOR_BENCH_ROWS");
  if (!rows || !*rows) return true;
  const std::string list = std::string(",") + rows + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Pairs run back to back in alternating order; the row's ratio is the median of
// the pairs' ratios, so that a slow sync or a busy moment falls on both halves of
// a pair. The middle half of the pairs' ratios is printed too: a wide one says
// the machine was busy and the figure is rough.
struct Pairs {
  std::vector<double> door, base;
  double ratio() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < door.size(); ++i) ratios.push_back(door[i] / base[i]);
    return median(ratios);
  }
  std::string spread() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < door.size(); ++i) ratios.push_back(door[i] / base[i]);
    std::sort(ratios.begin(), ratios.end());
    char text[128];
    std::snprintf(text, sizeof text, "%zu pairs, the middle half of their ratios %.2f-%.2f",
                  ratios.size(), ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4]);
    return text;
  }
};

template <typename Door, typename Base, typename Before>
Pairs run_pairs(int runs, Door door, Base base, Before before) {
  Pairs pairs;
  for (int i = -1; i < runs; ++i) {  // the first pair warms up
    double d, b;
    before();
    if (i % 2 == 0) {
      d = door();
      before();
      b = base();
    } else {
      b = base();
      before();
      d = door();
    }
    if (i < 0) continue;
    pairs.door.push_back(d);
    pairs.base.push_back(b);
  }
  return pairs;
}

void paired_row(const char* what, const Pairs& pairs, double goal, const std::string& limit) {
  row(what, median(pairs.door), median(pairs.base), goal, "ms",
      (limit + "; " + pairs.spread()).c_str(), pairs.ratio());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr,
                 "usage: door_bench velan mobra testdoor noop rss_probe locked_append "
                 "durable_append durable_copy [idle seconds]\n");
    return 2;
  }
  auto absolute = [](const char* path) { return std::filesystem::absolute(path).string(); };
  const std::string velan = absolute(argv[1]), mobra = absolute(argv[2]),
                    testdoor = absolute(argv[3]), noop = absolute(argv[4]),
                    probe = absolute(argv[5]), appender = absolute(argv[6]),
                    durable_append = absolute(argv[7]), durable_copy = absolute(argv[8]);
  const int idle_s = argc > 9 ? std::atoi(argv[9]) : 30;
  signal(SIGPIPE, SIG_IGN);

  const char* base = getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/door-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  tamb::ConfigRecord config;
  config.grace_period = 600;
  config.max_reservations = 30000;
  config.permanent_security = 999999;
  config.multinode = 'Y';
  config.node_count = 1;
  tamb::set_text(config.files_path, dir + "/");
  tamb::ConfigBytes cfg = tamb::encode_config(config);
  write_bytes(dir + "/velan.cfg", std::string(cfg.begin(), cfg.end()));
  write_bytes(dir + "/DOOR.SYS", door_sys("23"));
  std::filesystem::create_directory(dir + "/nopage");
  write_bytes(dir + "/nopage/DOOR.SYS", door_sys("0"));
  const std::string resv = dir + "/reserve.dat";
  const std::string doors_args[] = {dir + "/velan.cfg", resv, dir + "/DOOR.SYS"};
  const std::vector<std::string> velan_logon = {velan, doors_args[0], doors_args[1],
                                                doors_args[2]};
  const auto nothing = [] {};
  constexpr double kMiB = 1024.0 * 1024.0;

  std::printf("%-40s %10s %10s %7s  %-14s\n", "what", "door", "baseline", "ratio", "goal");

  // The logon check as a BBS runs it: a remote caller who presses Enter, nothing
  // reserved, nothing to purge; at each size against dd reading the file.
  if (wanted("logon")) {
    struct Size {
      long records;
      int runs;
      double goal;
    } sizes[] = {{10, 21, 0}, {1000, 21, 0}, {100000, 15, 0}, {1000000, 11, 1.15},
                 {10000000, 7, 1.15}};
    double door_100k = 0, base_100k = 0;
    for (const Size& size : sizes) {
      reservation_file(resv, size.records, false);
      int failures = 0;
      const std::vector<std::string> dd = {"/bin/dd", "if=" + resv, "of=/dev/null", "bs=1M",
                                           "status=none"};
      Pairs pairs = run_pairs(
          size.runs,
          [&] {
            Result r = run(velan_logon, dir, "\r\r\r\r");
            failures += !r.ok;
            return r.wall_ms;
          },
          [&] { return run(dd, dir, "").wall_ms; }, nothing);
      if (std::filesystem::file_size(resv) != size.records * tamb::kReservationRecordSize)
        ++failures;
      char what[64];
      std::snprintf(what, sizeof what, "logon: velan, %ld rec / dd bs=1M", size.records);
      paired_row(what, pairs, size.goal,
                 "one pass in 64 KiB reads, each record's status and date compared in place");
      if (failures) std::printf("  !! %d logon runs did not complete\n", failures);
      if (size.records == 100000) {
        door_100k = median(pairs.door);
        base_100k = median(pairs.base);
      }
      if (size.records == 10000000 && door_100k > 0) {
        const double mb = (size.records - 100000) * tamb::kReservationRecordSize / kMiB;
        std::printf("%-40s %10.4f %10.4f %7.2f  %-14s ms a MiB, 100k to 10M records\n",
                    "logon: slope per MiB / dd's", (median(pairs.door) - door_100k) / mb,
                    (median(pairs.base) - base_100k) / mb,
                    (median(pairs.door) - door_100k) / (median(pairs.base) - base_100k), "-");
      }
    }
    std::filesystem::remove(resv);
  }
  if (wanted("short")) {
    reservation_file(resv, 100, false);
    int failures = 0;
    Pairs pairs = run_pairs(
        21,
        [&] {
          Result r = run(velan_logon, dir, "\r\r\r\r");
          failures += !r.ok;
          return r.wall_ms;
        },
        [&] { return run({noop}, dir, "").wall_ms; }, nothing);
    paired_row("logon: velan, 100 rec / noop", pairs, 1.3,
               "process start, door_open, a write for each prompt's texts, the closing drain");
    if (failures) std::printf("  !! %d short logon runs did not complete\n", failures);
  }

  // Booking: welcome pause, R, a date next year, a time, Y, the pause, leave.
  char next_year[16];
  {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::snprintf(next_year, sizeof next_year, "01/15/%02d", (tm.tm_year + 1901) % 100);
  }
  const std::string booking = std::string("\rR\r") + next_year + "\r10:00\rY\r\r";
  const std::string record_path = dir + "/record";
  write_bytes(record_path, record_bytes(reservation("Bench Caller", "20990101", 12)));
  write_bytes(dir + "/tamb.lck", "Velantrix");
  const std::vector<std::string> mobra_booking = {mobra, doors_args[0], doors_args[1],
                                                  doors_args[2]};
  // Every booking run starts from 100 records on disk: the first sync after the
  // file was rewritten would otherwise also write out the whole new file, and
  // the program that happened to run first would pay for it. A pause before
  // each run spreads a row over some seconds, so that a burst of load on the
  // shared machine falls on a few pairs rather than on the whole row.
  auto fresh_file = [&] {
    reservation_file(resv, 100, false);
    int fd = open(resv.c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)!fsync(fd);
      close(fd);
    }
    timespec gap{0, 30 * 1000 * 1000};
    while (nanosleep(&gap, &gap) != 0) {
    }
  };
  if (wanted("booking")) {
    int failures = 0;
    auto check = [&](const Result& r) {
      failures += !r.ok || std::filesystem::file_size(resv) != 101 * tamb::kReservationRecordSize;
      return r.wall_ms;
    };
    Pairs pairs = run_pairs(
        61, [&] { return check(run(mobra_booking, dir, booking)); },
        [&] { return check(run({durable_append, resv, record_path}, dir, "")); }, fresh_file);
    paired_row("booking: mobra R / C durable append", pairs, 1.25,
               "process start, door_open, one write for each prompt's screen, node lock, one "
               "append + fdatasync, the log line");
    if (failures) std::printf("  !! %d booking runs did not complete\n", failures);
  }

  // N bookings started at the same moment on one multinode file, until the last
  // has ended, against N processes started the same way that each do the bare
  // work under the same lock (bench/locked_append.c: a blocking lock, handed over
  // by the kernel at once, the append, its sync and a log line).
  if (wanted("together")) {
    struct Count {
      int nodes, runs;
    } counts[] = {{4, 31}, {16, 31}, {48, 15}, {128, 9}};
    for (const Count& count : counts) {
      int failures = 0;
      const int nodes = count.nodes;
      const std::vector<std::string> bare = {appender, dir + "/tamb.lck", resv, record_path,
                                             dir + "/tamb.log"};
      auto at_once = [&](const std::vector<std::string>& argv, const std::string& input) {
        std::vector<pid_t> callers;
        const auto start = SteadyClock::now();
        for (int n = 0; n < nodes; ++n) {
          pid_t pid = fork();
          if (pid == 0) {
            Result r = run(argv, dir, input);
            _exit(r.ok ? 0 : 1);
          }
          if (pid < 0) ++failures;
          else callers.push_back(pid);
        }
        for (pid_t pid : callers) {
          int status = 0;
          if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failures;
        }
        const double ms = ms_since(start);
        if (std::filesystem::file_size(resv) != (100 + nodes) * tamb::kReservationRecordSize)
          ++failures;
        return ms;
      };
      Pairs pairs = run_pairs(
          count.runs, [&] { return at_once(mobra_booking, booking); },
          [&] { return at_once(bare, ""); }, fresh_file);
      char what[64];
      std::snprintf(what, sizeof what, "%d bookings / %d locked appends", nodes, nodes);
      paired_row(what, pairs, 1.25,
                 "starts and welcome screens, then the appends + fdatasync in turn under the "
                 "node lock, handed over by the kernel as it is let go");
      if (failures) std::printf("  !! %d bookings at once did not complete\n", failures);
    }
  }

  // Cancel: the caller's own reservation is record 2 (after the header); C, 2, the
  // pause, leave; against a durable copy of the same file (cp's copy, fsync,
  // rename, the directory's fsync: bench/durable_copy.c). Each run starts from a
  // file just written and synced.
  if (wanted("cancel")) {
    for (long records : {1000L, 10000L, 100000L}) {
      int failures = 0;
      auto before = [&] {
        reservation_file(resv, records, true);
        int fd = open(resv.c_str(), O_RDONLY);
        if (fd >= 0) {
          (void)!fsync(fd);
          close(fd);
        }
      };
      Pairs pairs = run_pairs(
          11,
          [&] {
            Result r = run(mobra_booking, dir, "\rC\r2\r\r\r");
            const bool done = r.ok && std::filesystem::file_size(resv) ==
                                          (records - 1) * tamb::kReservationRecordSize;
            if (!done && getenv("DOOR_BENCH_SHOW"))
              std::fwrite(r.head.data(), 1, r.head.size(), stdout);
            failures += !done;
            return r.wall_ms;
          },
          [&] {
            Result r = run({durable_copy, resv, dir + "/copy.dat"}, dir, "");
            failures += !r.ok;
            return r.wall_ms;
          },
          before);
      char what[64];
      std::snprintf(what, sizeof what, "cancel: mobra C, %ld rec / durable cp", records);
      paired_row(what, pairs, 1.25,
                 "the listings, then one rewrite: the records around the chosen one copied "
                 "as blocks, fsync, rename, the directory's fsync");
      if (failures) std::printf("  !! %d cancel runs did not complete\n", failures);
    }
  }

  // Display: a file of 79-column text lines to a caller, paging off.
  if (wanted("display")) {
    std::string text;
    const std::string line =
        "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLMNOPQRSTU\r\n";
    while (text.size() < (1u << 20)) text += line;
    write_bytes(dir + "/big.asc", text);
    {
      int failures = 0;
      Pairs pairs = run_pairs(
          11,
          [&] {
            Result r =
                run({testdoor, dir + "/nopage/DOOR.SYS", "show", dir + "/big.asc"}, dir, "\r");
            failures += !r.ok || r.received < text.size();
            return r.wall_ms;
          },
          [&] { return run({"/bin/cat", dir + "/big.asc"}, dir, "").wall_ms; }, nothing);
      paired_row("display: 1 MB file / cat to a pipe", pairs, 1.5,
                 "64 KiB reads, each in one write when the line takes it; the rest is process "
                 "start");
      if (failures) std::printf("  !! %d display runs did not complete\n", failures);
    }
    {
      std::string hundred;
      for (int i = 0; i < 100; ++i) hundred += text;
      write_bytes(dir + "/huge.asc", hundred);
      int failures = 0;
      Pairs pairs = run_pairs(
          7,
          [&] {
            Result r = run({testdoor, dir + "/nopage/DOOR.SYS", "show", dir + "/huge.asc"}, dir,
                           "\r", "", 0, 120, true);
            failures += !r.ok || r.received < hundred.size();
            return r.wall_ms;
          },
          [&] {
            Result r = run({"/bin/dd", "if=" + dir + "/huge.asc", "bs=64k", "status=none"}, dir,
                           "", "", 0, 120, true);
            failures += r.received != hundred.size();
            return r.wall_ms;
          },
          nothing);
      paired_row("display: 100 MB file / dd bs=64k, socket", pairs, 1.1,
                 "64 KiB reads, each in one write when the socket takes it");
      if (failures) std::printf("  !! %d large display runs did not complete\n", failures);
      std::filesystem::remove(dir + "/huge.asc");
    }
  }
  // Idle: the door waits for a key for idle_s seconds; its CPU time over that.
  if (wanted("idle")) {
    Result r = run({testdoor, dir + "/DOOR.SYS", "wait"}, dir, "", "x\r", idle_s * 1000);
    const double percent = 100.0 * r.cpu_s / (r.wall_ms / 1000.0);
    std::printf("%-40s %12.3f %12s %8.4f%%  of one core (%.1f s, %.3f s CPU)\n",
                "idle: door at a prompt", r.cpu_s, "-", percent, r.wall_ms / 1000.0, r.cpu_s);
    std::printf("%-40s   (%s)\n", "",
                "one poll() until something happens; the tick counts come from the clock");
    if (!r.ok) std::printf("  !! the idle run did not complete\n");
  }

  // Wake-ups: the same wait on each kind of line, measured from the kernel's count
  // of the door's voluntary context switches.
  if (wanted("wakeups")) {
    struct Kind {
      LineKind kind;
      const char* name;
    } kinds[] = {{LineKind::kPipe, "pipe"}, {LineKind::kSocketPair, "socket pair"},
                 {LineKind::kPty, "pty"}};
    for (const Kind& k : kinds) {
      Idle idle = idle_on_line(testdoor, dir + "/DOOR.SYS", dir, k.kind, idle_s);
      char what[64];
      std::snprintf(what, sizeof what, "wake-ups: idle door, %s", k.name);
      std::printf("%-40s %12.3f %12s %9s  a second (goal <= 1; %.3f s CPU in all)\n", what,
                  idle.wakeups_per_s, "-", "-", idle.cpu_s);
      if (!idle.ok) std::printf("  !! the idle run on a %s did not complete\n", k.name);
    }
    std::printf("%-40s   (%s)\n", "",
                "one poll() until the next timer that does something: a bell, the refresh");
    std::fflush(stdout);
  }

  // Memory: velan's peak RSS at each size, against a program that does nothing.
  // Medians of 31 runs: where the loader puts libc moves its pages against the
  // kernel's 64 KiB fault-around windows, by up to 150 KiB from run to run, and
  // the median of 9 still moved by 100 KiB.
  if (wanted("memory")) {
    const int runs = 31;
    const std::string peak_file = dir + "/peak";
    auto peak = [&] { return static_cast<double>(std::atol(read_text(peak_file).c_str())); };
    std::vector<double> nothing;
    for (int i = 0; i < runs; ++i) {
      run({probe, peak_file, noop}, dir, "");
      nothing.push_back(peak());
    }
    for (long records : {100L, 10000L, 1000000L}) {
      reservation_file(resv, records, false);
      std::vector<double> door;
      bool ok = true;
      for (int i = 0; i < runs; ++i) {
        Result r = run({probe, peak_file, velan, doors_args[0], doors_args[1], doors_args[2]}, dir,
                       "\r\r\r\r");
        ok = ok && r.ok;
        door.push_back(peak());
      }
      char what[64];
      std::snprintf(what, sizeof what, "memory: velan, %ld rec / noop", records);
      row(what, median(door), median(nothing), 1.5, "KiB max RSS",
          "31 runs; libc's time zone load (its stdio, the tz code) and system calls; velan's code "
          "of a logon, 51 KiB compiled for size, in one 64 KiB; records read in blocks of at "
          "most 64 KiB");
      if (!ok) std::printf("  !! velan did not complete at %ld records\n", records);
    }
  }

  std::filesystem::remove_all(dir);
  if (missed) std::printf("%d row(s) missed their goal\n", missed);
  return 0;
}
