// Times a full ReservationReader scan of a 100,000-record file against plain read()
// calls into a 64 KiB buffer over the same file: the cost of decoding records.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"

namespace {

// Record 0 is the header, so a scan should find 99,999 pending records rather than 100,000.
constexpr int kRecords = 100000;
constexpr int kRuns = 7;

// Sorts the seven times and returns the one at index 3, so a single slow run, such as a first one
// with cold caches, does not shift the result.
template <typename F>
double median_ms(F run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

}  // namespace

int main() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/reservation-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = templ + "/velan.res";

  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> bytes;
    // The whole file is built in memory first and goes out in one write(); reserving the full size
    // spares the vector from growing on the way.
    bytes.reserve(static_cast<size_t>(kRecords) * tamb::kReservationRecordSize);
    for (int i = 0; i < kRecords; ++i) {
      tamb::ReservationRecord r = i == 0 ? tamb::header_record() : tamb::ReservationRecord{};
      if (i != 0) {
        r.status = 'P';
        tamb::set_text(r.date, "20240101");
        // Start times cycle through the hours: record 25 gets 1 * 3600 = 3600, which is 01:00.
        r.start_seconds = (i % 24) * 3600;
        tamb::set_text(r.holder, "Caller " + std::to_string(i));
      }
      tamb::ReservationBytes b = tamb::encode_reservation(r);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    // A short write counts as a failure too, since the scan's expected count holds only for a
    // complete file.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
  }

  // Adds up over all the runs, not just one; the check after the timing relies on that.
  long pending = 0;
  double scan = median_ms([&] {
    tamb::ReservationReader reader;
    if (!reader.open(path).ok()) std::abort();  // the file was just written
    tamb::ReservationRecord r;
    while (reader.next(r)) pending += r.pending();
  });

  long total = 0;
  double plain = median_ms([&] {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(64 * 1024);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
    ::close(fd);
  });

  std::filesystem::remove_all(templ);
  // Seven runs of 99,999 pending records make 699,993. A scan that stopped early would look fast,
  // so its time is printed only when this count is right.
  if (pending != static_cast<long>(kRuns) * (kRecords - 1)) {
    std::fprintf(stderr, "scan saw %ld pending records\n", pending);
    return 1;
  }
  std::printf("scan %d records: %.2f ms, read(): %.2f ms, ratio %.2f\n", kRecords, scan, plain,
              plain > 0 ? scan / plain : 0.0);
  return 0;
}
