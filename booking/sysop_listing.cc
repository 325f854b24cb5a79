/*
 * Produces the sysop's view of the reservation file as a table or as JSON. Opening takes the
 * doors' node lock for a moment and fixes how far the reader may go; the records are then passed
 * one by one to a writer, which gathers text and hands it to a sink in pieces, so memory does not
 * grow with the file. The order is open, rows, then finish(), which closes the JSON array and
 * sends what is left. The two functions that return a string use the same writer on rows already
 * collected.
 */
#include "booking/sysop_listing.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/config_record.h"
#include "common/cp437.h"
#include "common/node_lock.h"
#include "common/outside_text.h"
#include "common/sysop_message.h"

namespace booking {

namespace {

// Stored text as a sysop's terminal should see it.
std::string shown(std::string_view cp437) { return tamb::cp437_to_utf8(tamb::log_text(cp437)); }

std::string date_shown(std::string_view date) {
  // Only the form is tested, not the calendar: "20240303" becomes "2024-03-03", while "DAILY" or a
  // short field is shown as stored.
  const bool digits = date.size() == 8 && std::all_of(date.begin(), date.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return shown(date);
  return std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" +
         std::string(date.substr(6, 2));
}

std::string start_shown(int32_t seconds) {
  char clock[48];
  std::snprintf(clock, sizeof clock, "%.2ld:%.2ld", static_cast<long>(seconds / 3600),
                static_cast<long>(seconds % 3600 / 60));
  return clock;
}

// Display width of UTF-8 text: one column a character.
size_t columns(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
    // takes one column.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The widths of the fixed columns: one character of status, a date shown as
// YYYY-MM-DD, DAILY or at most the eight characters of its field, and HH:MM.
constexpr size_t kStatusWidth = 6;   // "Status"
constexpr size_t kDateWidth = 10;    // "2024-03-03"
constexpr size_t kStartWidth = 5;    // "Start", "09:00"

std::string padded(std::string text, size_t width) {
  const size_t shown_width = columns(text);
  if (shown_width < width) text.append(width - shown_width, ' ');
  return text;
}

std::string right_aligned(const std::string& text, size_t width) {
  // Counts bytes, which is enough for the place column: it holds digits and the word "Place".
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string table_line(const std::string& place, size_t place_width, const std::string& status,
                       const std::string& date, const std::string& start,
                       const std::string& holder) {
  // The holder comes last and unpadded, so a long name shifts no other column.
  return right_aligned(place, place_width) + "  " + padded(status, kStatusWidth) + "  " +
         padded(date, kDateWidth) + "  " + padded(start, kStartWidth) + "  " + holder + "\n";
}

}  // namespace

bool for_each_listed(tamb::ReservationReader& reader, bool all,
                     const std::function<void(const ListedReservation&)>& row) {
  // One object is reused for every record. A callback that keeps a row must copy it, as
  // collect_reservations does with push_back.
  ListedReservation listed;
  for (long place = 1; reader.next(listed.record); ++place) {
    // The header is left out even when all records are asked for. Skipped records still advance
    // the place, so numbers match the door's own listing.
    if (place == 1 || (!all && !listed.record.pending())) continue;
    listed.place = place;
    row(listed);
  }
  // next() ends the loop both at the end of the file and on an error; this tells them apart.
  return !reader.read_failed();
}

bool collect_reservations(tamb::ReservationReader& reader, bool all,
                          std::vector<ListedReservation>* out) {
  return for_each_listed(reader, all, [out](const ListedReservation& r) { out->push_back(r); });
}

ListingWriter::ListingWriter(Format format, long records, Sink out)
    : format_(format),
      out_(std::move(out)),
      place_width_(std::max<size_t>(5, std::to_string(std::max(records, 1L)).size())) {
  if (format_ == Format::kTable) {
    buffer_ = table_line("Place", place_width_, "Status", "Date", "Start", "Holder");
  } else {
    buffer_ = "[";
  }
}

void ListingWriter::row(const ListedReservation& r) {
  const std::string_view date = tamb::text_of(r.record.date);
  if (format_ == Format::kTable) {
    buffer_ += table_line(std::to_string(r.place), place_width_,
                          shown(std::string_view(&r.record.status, 1)), date_shown(date),
                          start_shown(r.record.start_seconds), shown(tamb::text_of(r.record.holder)));
  } else {
    // One object at a time, with the library's escaping: nothing grows with the file.
    nlohmann::ordered_json item;
    item["place"] = r.place;
    item["status"] = shown(std::string_view(&r.record.status, 1));
    item["date"] = date_shown(date);
    item["daily"] = date == "DAILY";
    item["start_seconds"] = r.record.start_seconds;
    item["start"] = start_shown(r.record.start_seconds);
    item["holder"] = shown(tamb::text_of(r.record.holder));
    item["booked_by"] = shown(tamb::text_of(r.record.booked_by));
    // The separator goes before each object, so no comma trails the last one and the count need
    // not be known.
    buffer_ += first_ ? "\n  " : ",\n  ";
    // dump() throws on text that is not valid UTF-8, which is why the stored strings are converted
    // before they are put in.
    buffer_ += item.dump();
  }
  first_ = false;
  // Tested after a whole row, so a row is never split between pieces and a piece may run somewhat
  // over the limit.
  if (buffer_.size() >= kListingPieceBytes) flush();
}

void ListingWriter::finish() {
  // With no rows the output is "[]" on one line.
  if (format_ == Format::kJson) buffer_ += first_ ? "]\n" : "\n]\n";
  flush();
}

void ListingWriter::flush() {
  // The sink gets a view of the buffer, which is cleared next, so it must use or copy the text
  // before it returns.
  if (!buffer_.empty()) out_(buffer_);
  buffer_.clear();
}

std::string reservation_table(const std::vector<ListedReservation>& rows) {
  std::string out;
  long largest = 1;
  for (const auto& r : rows) largest = std::max(largest, r.place);
  ListingWriter writer(ListingWriter::Format::kTable, largest,
                       [&out](std::string_view piece) { out += piece; });
  for (const auto& r : rows) writer.row(r);
  writer.finish();
  return out;
}

std::string reservation_json(const std::vector<ListedReservation>& rows) {
  std::string out;
  // The count is a filler here: JSON has no place column to size.
  ListingWriter writer(ListingWriter::Format::kJson, 1,
                       [&out](std::string_view piece) { out += piece; });
  for (const auto& r : rows) writer.row(r);
  writer.finish();
  return out;
}

SysopListingOpen open_for_sysop_listing(tamb::ConfigRecord& config, const std::string& path,
                                        tamb::ReservationReader& reader) {
  SysopListingOpen opened;
  // The doors' lock, where the configuration puts it; never created here.
  tamb::NodeLock lock(config);
  lock.never_create();
  // The guard lasts until this function returns, so the lock covers the opening and not the
  // reading of the rows.
  tamb::NodeLockGuard guard(lock);
  opened.lock_path = lock.path();
  if (!guard.held()) {
    opened.lock = guard.status();
    return opened;
  }
  opened.lock_file_missing = lock.lock_file_missing();
  opened.file = reader.open(path);
  // Doors may append once the lock is gone. Stopping at the size seen under it keeps later records
  // out of the listing.
  if (opened.file.ok()) reader.stop_at(reader.size_at_open());
  return opened;
}

}  // namespace booking
