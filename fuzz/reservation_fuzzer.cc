// The reservation file scan and rewrite on arbitrary files: the scan sees every
// whole record and no more; a rewrite with a decision drawn from the input leaves
// a file of whole records holding exactly the kept and replaced ones, in order,
// and no temporary file.
#include <cstdint>
#include <string>
#include <vector>

#include "common/reservation_file.h"
#include "fuzz/fuzz_support.h"

using fuzz_support::check;
constexpr size_t kSize = tamb::kReservationRecordSize;

namespace {

// Same answer for the same position, as rewrite_reservations requires.
tamb::RewriteAction decision(uint8_t seed, const tamb::ReservationRecord& record, long position) {
  // 37 % 5 is 2, so neighbouring positions step through all five picks: with seed 0, positions 0
  // to 4 give 0, 2, 4, 1, 3, that is keep, replace, keep, drop, keep.
  const unsigned pick = (seed + static_cast<unsigned>(position) * 37u) % 5u;
  if (pick == 1) return tamb::RewriteAction::drop();
  if (pick == 2) {
    tamb::ReservationRecord honoured = record;
    honoured.status = 'I';
    return tamb::RewriteAction::replace(honoured);
  }
  // An odd seed drops two picks of five, an even one only pick 1.
  if (pick == 3 && seed & 1) return tamb::RewriteAction::drop();
  return tamb::RewriteAction::keep();
}

std::string bytes_of(const tamb::ReservationRecord& r) {
  tamb::ReservationBytes b = tamb::encode_reservation(r);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  const uint8_t seed = in.byte();
  const std::string file(in.rest());
  const std::string path = fuzz_support::scratch_file("resv.dat");
  // Must be built from the same name as the rewrite is given below, or the last check would look
  // for the wrong file.
  const std::string temp = tamb::temp_path_for(path, "velan.tmp");
  fuzz_support::write_bytes(path, file);

  const size_t whole = file.size() / kSize;
  {
    tamb::ReservationReader reader;
    check(reader.open(path).ok(), "scan cannot open the file");
    tamb::ReservationRecord r;
    size_t n = 0;
    while (reader.next(r)) {
      // Encoding the decoded record again also shows a byte lost on the way. A record too many
      // fails here as well, as substr then has fewer than kSize bytes left.
      check(bytes_of(r) == file.substr(n * kSize, kSize), "a scanned record differs");
      ++n;
    }
    check(n == whole, "scan saw a different number of records");
    check(reader.torn_tail() == (file.size() % kSize != 0), "torn tail misreported");
  }

  std::string expected;
  // A torn tail is a change by itself: the rewrite leaves it out even when every record is kept.
  bool change = file.size() % kSize != 0;
  for (size_t i = 0; i < whole; ++i) {
    const std::string old = file.substr(i * kSize, kSize);
    tamb::ReservationRecord r =
        tamb::decode_reservation(reinterpret_cast<const uint8_t*>(old.data()));
    tamb::RewriteAction a = decision(seed, r, static_cast<long>(i));
    if (a.kind == tamb::RewriteAction::kDrop) {
      change = true;
    } else if (a.kind == tamb::RewriteAction::kReplace) {
      expected += bytes_of(a.replacement);
      // A replacement equal to its record is no change: one that already has status 'I' comes back
      // as it was.
      change = change || !(a.replacement == r);
    } else {
      expected += old;
    }
  }

  tamb::RewriteOutcome outcome = tamb::rewrite_reservations(
      path, "velan.tmp",
      [&](const tamb::ReservationRecord& r, long position) { return decision(seed, r, position); });
  check(outcome.status.ok(), "rewrite failed");
  check(outcome.changed == change, "rewrite changed flag is wrong");
  const std::string after = fuzz_support::read_bytes(path);
  check(after.size() % kSize == 0 || !change, "rewritten file has a torn record");
  check(after == (change ? expected : file), "rewritten file holds the wrong records");
  // An empty leftover would read as no bytes too, so access() must also fail to find the name.
  check(fuzz_support::read_bytes(temp).empty() && ::access(temp.c_str(), F_OK) != 0,
        "temporary file left behind");
  return 0;
}
