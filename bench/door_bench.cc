// The doors as whole programs, each measured against a plain program doing the
// bare file or pipe work in the same run (medians of several runs), with the goal
// for the ratio beside it; a row over its goal is marked "MISSED":
//   logon     velan, 1,000,000 records, nothing to purge / dd of the file to /dev/null
//   short     velan, 100 records                      / a C++ program that does nothing
//   booking   mobra, one R transaction over a pipe    / dd appending 186 bytes, fsync
//   together  16 such bookings started at once, until the last ends / 16 processes
//             started at once that each append and sync 186 bytes under the lock
//   cancel    mobra, one C transaction over a pipe    / dd copy with fsync, then mv over
//   display   a 1 MB display file to a caller on a pipe / cat of it into a pipe
//   idle      CPU of a door waiting at a prompt for 30 seconds, % of one core
//   wake-ups  voluntary context switches a second of a door idle at a prompt on
//             a pipe, a socket pair and a pty (goal: at most 1 a second)
//   memory    peak RSS of velan per file size          / a program that does nothing
//
//   door_bench <velan> <mobra> <testdoor> <noop> <rss_probe> <locked_append> [idle seconds]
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
           const std::string& input_after = "", int input_after_ms = 0, int limit_s = 120) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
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
  std::vector<char> buffer(1 << 16);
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
  const bool miss = ratio > goal;
  missed += miss;
  std::printf("%-36s %10.3f %10.3f %7.2f  <= %-4.1f %-6s %s\n", what, door, base, ratio, goal,
              miss ? "MISSED" : "met", unit);
  std::printf("%-36s   (%s)\n", "", limit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: door_bench velan mobra testdoor noop rss_probe locked_append [idle "
                 "seconds]\n");
    return 2;
  }
  auto absolute = [](const char* path) { return std::filesystem::absolute(path).string(); };
  const std::string velan = absolute(argv[1]), mobra = absolute(argv[2]),
                    testdoor = absolute(argv[3]), noop = absolute(argv[4]),
                    probe = absolute(argv[5]), appender = absolute(argv[6]);
  const int idle_s = argc > 7 ? std::atoi(argv[7]) : 30;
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

  std::printf("%-36s %10s %10s %7s  %-14s\n", "what", "door", "baseline", "ratio", "goal");

  // The logon check as a BBS runs it: a remote caller who presses Enter, nothing
  // reserved, nothing to purge.
  {
    const long records = 1000000;
    reservation_file(resv, records, false);
    const int runs = 7;
    std::vector<double> door, plain;
    int failures = 0;
    run({"/bin/dd", "if=" + resv, "of=/dev/null", "bs=1M", "status=none"}, dir, "");
    for (int i = 0; i < runs; ++i) {
      Result r = run({velan, doors_args[0], doors_args[1], doors_args[2]}, dir, "\r\r\r\r");
      failures += !r.ok;
      door.push_back(r.wall_ms);
      Result d = run({"/bin/dd", "if=" + resv, "of=/dev/null", "bs=1M", "status=none"}, dir, "");
      plain.push_back(d.wall_ms);
    }
    if (std::filesystem::file_size(resv) != records * tamb::kReservationRecordSize) ++failures;
    row("logon: velan, 1,000,000 rec / dd", median(door), median(plain), 1.5, "ms",
        "one pass in 64 KiB reads, the status and date of each record compared in place");
    if (failures) std::printf("  !! %d logon runs did not complete\n", failures);
  }
  {
    const int runs = 21;
    std::vector<double> door, plain;
    int failures = 0;
    reservation_file(resv, 100, false);
    for (int i = 0; i < runs; ++i) {
      Result r = run({velan, doors_args[0], doors_args[1], doors_args[2]}, dir, "\r\r\r\r");
      failures += !r.ok;
      door.push_back(r.wall_ms);
      Result d = run({noop}, dir, "");
      plain.push_back(d.wall_ms);
    }
    row("logon: velan, 100 rec / noop", median(door), median(plain), 1.5, "ms",
        "process start, door_open, a write for each text, the closing drain's wait");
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
  // each pair spreads a row over some seconds, so that a burst of load on the
  // shared machine falls on a few pairs rather than on the whole row.
  auto fresh_file = [&] {
    reservation_file(resv, 100, false);
    int fd = open(resv.c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)!fsync(fd);
      close(fd);
    }
  };
  auto between_pairs = [] {
    timespec gap{0, 50 * 1000 * 1000};
    while (nanosleep(&gap, &gap) != 0) {
    }
  };
  // Each pair is run back to back, in alternating order, and the row's ratio is
  // the median of the pairs' ratios: a slow sync or a busy moment falls on both
  // halves of a pair.
  // The middle half of the pairs' ratios is printed too: a wide one says the
  // machine was busy and the figure is rough.
  auto paired_row = [&](const char* what, const std::vector<double>& door,
                        const std::vector<double>& base, double goal, const std::string& limit) {
    std::vector<double> ratios;
    for (size_t i = 0; i < door.size(); ++i) ratios.push_back(door[i] / base[i]);
    std::sort(ratios.begin(), ratios.end());
    char spread[128];
    std::snprintf(spread, sizeof spread, "; %zu pairs, the middle half of their ratios %.2f-%.2f",
                  ratios.size(), ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4]);
    row(what, median(door), median(base), goal, "ms", (limit + spread).c_str(), median(ratios));
  };
  {
    const int runs = 61;
    std::vector<double> door, plain;
    int failures = 0;
    const std::vector<std::string> dd = {"/bin/dd",      "if=" + record_path,  "of=" + resv,
                                         "oflag=append", "conv=notrunc,fsync", "status=none"};
    for (int i = -1; i < runs; ++i) {  // the first pair warms up
      between_pairs();
      fresh_file();
      Result r, d;
      if (i % 2 == 0) {
        r = run(mobra_booking, dir, booking);
        d = run(dd, dir, "");
      } else {
        d = run(dd, dir, "");
        r = run(mobra_booking, dir, booking);
      }
      failures += !r.ok || !d.ok;
      if (std::filesystem::file_size(resv) != 102 * tamb::kReservationRecordSize) ++failures;
      if (i < 0) continue;
      door.push_back(r.wall_ms);
      plain.push_back(d.wall_ms);
    }
    paired_row("booking: mobra R / dd append+fsync", door, plain, 1.3,
               "process start, door_open, welcome screens, node lock, one append + fdatasync");
    if (failures) std::printf("  !! %d booking runs did not complete\n", failures);
  }

  // Sixteen bookings started at the same moment on one multinode file, until the
  // last has ended, against sixteen processes started the same way that each do
  // the bare work under the same lock (bench/locked_append.c: a blocking lock,
  // handed over by the kernel at once, the append, its sync and a log line).
  // Both meet at the lock and sync in turn; what the row shows is what the
  // doors add to that: their start and screens, and a wait for a lock let go
  // that ends only at the waiter's next try.
  {
    const int nodes = 16, runs = 31;
    std::vector<double> together, bare_runs;
    int failures = 0;
    const std::vector<std::string> bare = {appender, dir + "/tamb.lck", resv, record_path,
                                           dir + "/tamb.log"};
    // One caller process per node, each driving its program as the single row does.
    auto at_once = [&](const std::vector<std::string>& argv, const std::string& input) {
      fresh_file();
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
      const double ms =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
      if (std::filesystem::file_size(resv) != (100 + nodes) * tamb::kReservationRecordSize)
        ++failures;
      return ms;
    };
    for (int i = -1; i < runs; ++i) {
      between_pairs();
      double doors, bare_ms;
      if (i % 2 == 0) {
        doors = at_once(mobra_booking, booking);
        bare_ms = at_once(bare, "");
      } else {
        bare_ms = at_once(bare, "");
        doors = at_once(mobra_booking, booking);
      }
      if (i < 0) continue;
      together.push_back(doors);
      bare_runs.push_back(bare_ms);
    }
    // The bare processes block in the lock and the kernel hands it over at once;
    // a door may not block there (its waits run through the event pump), so it
    // sees the lock free only at its next try, 1-2 ms apart while it has waited
    // little. With 15 hand-overs that is about the floor's own length again, so
    // the goal is twice the floor; retries that doubled their wait up to 25 ms
    // came to 2.9.
    paired_row("16 bookings / 16 locked appends", together, bare_runs, 2.0,
               "16 starts and welcome screens, then 16 appends + fdatasync in turn under "
               "the node lock; a lock let go is seen at a waiter's next try, 1-2 ms apart");
    if (failures) std::printf("  !! %d bookings at once did not complete\n", failures);
  }

  // Cancel: the caller's own reservation is record 2 (after the header); C, 2, the
  // pause, leave.
  {
    const long records = 10000;
    const int runs = 11;
    std::vector<double> door, plain;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
      reservation_file(resv, records, true);
      Result r = run({mobra, doors_args[0], doors_args[1], doors_args[2]}, dir, "\rC\r2\r\r\r");
      const bool done =
          r.ok && std::filesystem::file_size(resv) == (records - 1) * tamb::kReservationRecordSize;
      if (!done && getenv("DOOR_BENCH_SHOW")) std::fwrite(r.head.data(), 1, r.head.size(), stdout);
      failures += !done;
      door.push_back(r.wall_ms);
      reservation_file(resv, records, true);
      Result c = run({"/bin/dd", "if=" + resv, "of=" + dir + "/copy.dat", "bs=1M", "conv=fsync",
                      "status=none"},
                     dir, "");
      Result m = run({"/bin/mv", dir + "/copy.dat", resv}, dir, "");
      plain.push_back(c.wall_ms + m.wall_ms);
    }
    row("cancel: mobra C, 10,000 / dd+mv", median(door), median(plain), 1.5, "ms",
        "two listings and the rewrite's pass over 1.8 MB, temp file + fsync + rename");
    if (failures) std::printf("  !! %d cancel runs did not complete\n", failures);
  }

  // Display: 1 MB of 79-column text lines to a caller on a pipe, paging off.
  {
    std::string text;
    const std::string line =
        "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJKLMNOPQRSTU\r\n";
    while (text.size() < (1u << 20)) text += line;
    write_bytes(dir + "/big.asc", text);
    const int runs = 7;
    std::vector<double> door, plain;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
      Result r = run({testdoor, dir + "/nopage/DOOR.SYS", "show", dir + "/big.asc"}, dir, "\r");
      failures += !r.ok || r.received < text.size();
      door.push_back(r.wall_ms);
      Result c = run({"/bin/cat", dir + "/big.asc"}, dir, "");
      plain.push_back(c.wall_ms);
    }
    row("display: 1 MB file / cat to a pipe", median(door), median(plain), 1.5, "ms",
        "64 KiB reads, each in one write when the line takes it; the rest is process start");
    if (failures) std::printf("  !! %d display runs did not complete\n", failures);
  }

  // Idle: the door waits for a key for idle_s seconds; its CPU time over that.
  {
    Result r = run({testdoor, dir + "/DOOR.SYS", "wait"}, dir, "", "x\r", idle_s * 1000);
    const double percent = 100.0 * r.cpu_s / (r.wall_ms / 1000.0);
    std::printf("%-34s %12.3f %12s %8.4f%%  of one core (%.1f s, %.3f s CPU)\n",
                "idle: door at a prompt", r.cpu_s, "-", percent, r.wall_ms / 1000.0, r.cpu_s);
    std::printf("%-34s   (%s)\n", "",
                "one poll() until something happens; the tick counts come from the clock");
    if (!r.ok) std::printf("  !! the idle run did not complete\n");
  }

  // Wake-ups: the same wait on each kind of line, measured from the kernel's count
  // of the door's voluntary context switches.
  {
    struct Kind {
      LineKind kind;
      const char* name;
    } kinds[] = {{LineKind::kPipe, "pipe"}, {LineKind::kSocketPair, "socket pair"},
                 {LineKind::kPty, "pty"}};
    for (const Kind& k : kinds) {
      Idle idle = idle_on_line(testdoor, dir + "/DOOR.SYS", dir, k.kind, idle_s);
      char what[64];
      std::snprintf(what, sizeof what, "wake-ups: idle door, %s", k.name);
      std::printf("%-34s %12.3f %12s %9s  a second (goal <= 1; %.3f s CPU in all)\n", what,
                  idle.wakeups_per_s, "-", "-", idle.cpu_s);
      if (!idle.ok) std::printf("  !! the idle run on a %s did not complete\n", k.name);
    }
    std::printf("%-34s   (%s)\n", "",
                "one poll() until the next timer that does something: a bell, the refresh");
    std::fflush(stdout);
  }

  // Memory: velan's peak RSS at each size, against a program that does nothing.
  // Medians of 31 runs: where the loader puts libc moves its pages against the
  // kernel's 64 KiB fault-around windows, by up to 150 KiB from run to run, and
  // the median of 9 still moved by 100 KiB.
  {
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
