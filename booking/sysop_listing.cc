#include "booking/sysop_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

constexpr char kUsage[] =
    "Usage: mobra --list <configuration file> <reservation file> [--all] [--json]\n";

}  // namespace

bool collect_reservations(tamb::ReservationReader& reader, bool all,
                          std::vector<ListedReservation>* out) {
  tamb::ReservationRecord record;
  for (long place = 0; reader.next(record); ++place) {
    if (place == 0 || (!all && !record.pending())) continue;
    out->push_back({place, record});
  }
  return !reader.read_failed();
}

std::string reservation_table(const std::vector<ListedReservation>& rows) {
  std::vector<std::array<std::string, 5>> cells;
  cells.push_back({"Place", "Status", "Date", "Start", "Holder"});
  for (const auto& r : rows) {
    cells.push_back({std::to_string(r.place), shown(std::string_view(&r.record.status, 1)),
                     date_shown(tamb::text_of(r.record.date)), start_shown(r.record.start_seconds),
                     shown(tamb::text_of(r.record.holder))});
  }
  std::array<size_t, 5> width{};
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], columns(row[i]));
  }
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const size_t pad = width[i] - columns(row[i]);
      if (i == 0) {
        line += std::string(pad, ' ') + row[i];  // numbers to the right
      } else {
        line += "  " + row[i] + (i + 1 < row.size() ? std::string(pad, ' ') : "");
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string reservation_json(const std::vector<ListedReservation>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    const std::string_view date = tamb::text_of(r.record.date);
    nlohmann::ordered_json item;
    item["place"] = r.place;
    item["status"] = tamb::cp437_to_utf8(std::string_view(&r.record.status, 1));
    item["date"] = tamb::cp437_to_utf8(date);
    item["daily"] = date == "DAILY";
    item["start_seconds"] = r.record.start_seconds;
    item["start"] = start_shown(r.record.start_seconds);
    item["holder"] = tamb::cp437_to_utf8(tamb::text_of(r.record.holder));
    item["booked_by"] = tamb::cp437_to_utf8(tamb::text_of(r.record.booked_by));
    list.push_back(std::move(item));
  }
  return list.dump(2) + "\n";
}

int run_sysop_listing(int argc, char** argv) {
  // argv[1] is "--list".
  std::vector<std::string> files;
  bool all = false, json = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.size() != 2) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  // Standard output is the listing, which a script may read: messages go to
  // standard error, as they do when the caller's line is there.
  tamb::set_caller_on_stdout();
  tamb::ConfigRecord config;
  tamb::load_config(files[0], config, [](std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  });
  std::vector<ListedReservation> rows;
  bool opened = false, read_ok = true;
  int open_error = 0;
  {
    tamb::NodeLock lock(config, [](int status, const std::string& message) {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::exit(status);
    });
    tamb::NodeLockGuard guard(lock);
    tamb::ReservationReader reader;
    opened = reader.open(files[1]);
    open_error = errno;
    if (opened) read_ok = collect_reservations(reader, all, &rows);
  }
  if (!opened) {
    std::fprintf(stderr, "Unable to open %s: %s\n", tamb::sysop_plain_text(files[1]).c_str(),
                 std::strerror(open_error));
    return 1;
  }
  if (!read_ok) {
    std::fprintf(stderr, "Unable to read %s\n", tamb::sysop_plain_text(files[1]).c_str());
    return 1;
  }
  const std::string text = json ? reservation_json(rows) : reservation_table(rows);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace booking
