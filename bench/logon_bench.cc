// A whole logon check (lookup, then a purge that finds nothing to drop) through the
// logon library with a recording door, against files of 100, 10,000 and 1,000,000
// records, each as a ratio to reading the file once with read(). Each size runs in
// its own child process so its peak RSS is its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/clock.h"
#include "common/config_record.h"
#include "common/message_output.h"
#include "common/node_lock.h"
#include "common/reservation_file.h"
#include "logon/logon_check.h"
#include "testing/fake_logon_door.h"

namespace {

template <typename F>
double median_ms(int runs, F run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Reservations of other callers on later days: nothing is active, nothing passed.
void write_file(const std::string& path, long records) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> chunk;
  for (long i = 0; i < records; ++i) {
    tamb::ReservationRecord r = tamb::header_record();
    if (i != 0) {
      r.status = 'P';
      tamb::set_text(r.date, i % 2 ? "20240102" : "20250615");
      r.start_seconds = static_cast<int32_t>((i % 24) * 3600);
      tamb::set_text(r.holder, "Caller " + std::to_string(i));
      tamb::set_text(r.booked_by, "Caller " + std::to_string(i));
    }
    tamb::ReservationBytes b = tamb::encode_reservation(r);
    chunk.insert(chunk.end(), b.begin(), b.end());
    if (chunk.size() >= (1u << 20) || i + 1 == records) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::perror("write");
        _exit(1);
      }
      chunk.clear();
    }
  }
  ::close(fd);
}

void read_once(const std::string& path) {
  static char buffer[64 * 1024];
  int fd = ::open(path.c_str(), O_RDONLY);
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

void logon_check(const std::string& dir, const std::string& path) {
  tamb::ConfigRecord config;
  config.grace_period = 600;
  config.multinode = 'Y';
  tamb::set_text(config.files_path, dir + "/");
  tamb::FixedClock clock({2024, 1, 1, 10, 5, 0, 1});
  tamb::NodeLock lock(config);
  tamb::RecordingDoor door;
  tamb::MessageOutput out(door, config, false);
  tamb::ActivityLog log(config, lock, clock,
                        [&](const tamb::FileStatus& s) { out.put_line_text(s.message()); });
  tamb::LogonCheck check(config, lock, log, clock, door, out, path);
  check.set_caller({"John Smith", "John", "The Board", "2", "2"});
  check.set_moment();
  const tamb::FileStatus checked = check.run(0);
  if (!checked.ok()) std::abort();  // single node: no lock to fail
}

void run_size(const std::string& dir, long records) {
  const std::string path = dir + "/resv." + std::to_string(records);
  write_file(path, records);
  const int runs = records >= 1000000 ? 5 : 21;
  read_once(path);  // warm the page cache for both
  double read_ms = median_ms(runs, [&] { read_once(path); });
  double check_ms = median_ms(runs, [&] { logon_check(dir, path); });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The goal is set for the middle size, where neither the fixed cost nor the
  // page cache's copy dominates.
  const double ratio = check_ms / read_ms;
  char goal[32] = "-";
  if (records == 10000)
    std::snprintf(goal, sizeof goal, "<= 2.0 %s", ratio > 2.0 ? "MISSED" : "met");
  std::printf("%10ld  %12.3f  %12.3f  %7.2f  %-12s  %10ld\n", records, read_ms, check_ms, ratio,
              goal, usage.ru_maxrss);
  std::fflush(stdout);
  std::filesystem::remove(path);
}

}  // namespace

int main() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/logon-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%10s  %12s  %12s  %7s  %-12s  %10s\n", "records", "read() ms", "check ms", "ratio",
              "goal", "peak KiB");
  std::fflush(stdout);
  for (long records : {100L, 10000L, 1000000L}) {
    pid_t pid = fork();
    if (pid == 0) {
      run_size(templ, records);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::filesystem::remove_all(templ);
  return 0;
}
