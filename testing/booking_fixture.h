// For the tests: a reservation file built record by record.
#pragma once

#include <string>
#include <vector>

#include "common/config_record.h"
#include "common/reservation_file.h"
#include "testing/temp_dir.h"

namespace booking {

// "HH:MM" as seconds after midnight.
inline int32_t clock_seconds(const std::string& hh_mm) {
  // Minutes are taken from index 3, so the hour needs both digits: "09:30" gives 9 * 3600 + 30 *
  // 60 = 34200.
  return std::stoi(hh_mm.substr(0, 2)) * 3600 + std::stoi(hh_mm.substr(3, 2)) * 60;
}

inline tamb::ReservationRecord reservation(const std::string& holder, const std::string& date,
                                           const std::string& hh_mm, char status = 'P') {
  tamb::ReservationRecord r;
  r.status = status;
  tamb::set_text(r.date, date);
  r.start_seconds = clock_seconds(hh_mm);
  tamb::set_text(r.holder, holder);
  tamb::set_text(r.booked_by, holder);
  return r;
}

// Records follow one another in vector order with no header or separator, and an empty vector
// gives an empty string.
inline std::string file_bytes(const std::vector<tamb::ReservationRecord>& records) {
  std::string bytes;
  for (const auto& r : records) {
    tamb::ReservationBytes b = tamb::encode_reservation(r);
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return bytes;
}

inline std::vector<tamb::ReservationRecord> read_records(const std::string& path) {
  std::vector<tamb::ReservationRecord> records;
  tamb::ReservationReader reader;
  // A file that cannot be opened gives the same empty result as one without records, so a test
  // cannot tell the two apart here.
  if (!reader.open(path).ok()) return records;
  tamb::ReservationRecord r;
  while (reader.next(r)) records.push_back(r);
  return records;
}

}  // namespace booking
