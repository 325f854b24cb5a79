/*
 * Turns the text of a BBSDEV.DRP into a filled door session, or into a refusal with its reason.
 * The data is split into lines, then checked in steps: the line count, control characters, the
 * version, and after that the values in the order of the lines. Values gather in local variables
 * and a local BbsdevFacts while a check can still fail, and the session is written in one block at
 * the end, so a refused file leaves it as it was. The small readers above that block return false
 * on bad text, which ends the whole read.
 */
#include "doorkit/bbsdev_drop.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/cp437.h"

namespace doorkit {

namespace fs = field_size;

namespace {

// The file's lines, numbered from 1, with the reason for the first refusal.
class Lines {
 public:
  // A line end that closes the data adds no empty line after it, so 19 terminated lines count as
  // 19. The views point into the caller's data, which must outlive this object.
  explicit Lines(std::string_view data) {
    while (!data.empty()) {
      size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        lines_.emplace_back(data);  // the last line may lack its line end
        break;
      }
      std::string_view line = data.substr(0, lf);
      // One CR is dropped, and only before an LF; any other stays in the line for the
      // control-character check to refuse.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.emplace_back(line);
      data.remove_prefix(lf + 1);
    }
  }
  size_t count() const { return lines_.size(); }
  // Takes the numbers 1 to count() and checks no bounds, so the count must be settled before a
  // line is read.
  std::string_view operator[](size_t n) const { return lines_[n - 1]; }

 private:
  std::vector<std::string_view> lines_;
};

bool refuse(std::string* why, size_t line, std::string_view reason) {
  *why = "BBSDEV.DRP line " + std::to_string(line) + ": " + std::string(reason);
  return false;
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most nine digits (so that it fits an int32).
bool decimal(std::string_view t, long long* value) {
  if (!all_digits(t) || t.size() > 9) return false;
  *value = 0;
  for (char c : t) *value = *value * 10 + (c - '0');
  return true;
}

bool hex(std::string_view t, long long* value) {
  // Four digits at most keep the value within FFFF, so the later cast of the UART base to uint16_t
  // loses nothing.
  if (t.empty() || t.size() > 4) return false;
  *value = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    *value = *value * 16 + digit;
  }
  return true;
}

bool yes_no(std::string_view t, bool* value) {
  if (t != "Y" && t != "N") return false;
  *value = t == "Y";
  return true;
}

// The COM number the status rows show for a UART at the PC's standard bases.
int16_t com_of_base(uint16_t base) {
  switch (base) {
    case 0x3F8:
      return 1;
    case 0x2F8:
      return 2;
    case 0x3E8:
      return 3;
    case 0x2E8:
      return 4;
    default:
      return 1;
  }
}

bool read_line_type(std::string_view type, std::string_view parameter, BbsdevFacts& f,
                    std::string* why) {
  struct Kind {
    const char* name;
    HandedLine line;
  };
  static constexpr Kind kKinds[] = {
      {"local", HandedLine::kLocal},   {"stdio", HandedLine::kStdio},
      {"socket", HandedLine::kSocket}, {"serial", HandedLine::kSerial},
      {"uart", HandedLine::kUart},     {"fossil", HandedLine::kFossil},
  };
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const Kind& k) { return type == k.name; });
  if (kind == std::end(kKinds)) {
    return refuse(why, 2, "unknown communications type \"" + std::string(type) + "\"");
  }
  f.line = kind->line;
  long long n = 0;
  switch (f.line) {
    case HandedLine::kLocal:
    case HandedLine::kStdio:
      if (!parameter.empty()) return refuse(why, 3, "must be empty for " + std::string(type));
      return true;
    case HandedLine::kSocket:
    case HandedLine::kSerial:
      if (!decimal(parameter, &n)) return refuse(why, 3, "not a descriptor number");
      f.descriptor = static_cast<int>(n);
      return true;
    case HandedLine::kUart: {
      const size_t comma = parameter.find(',');
      long long irq = 0;
      // The comma test comes first because substr(0, npos) would take the whole text as the base.
      // "3F8,4" gives base 0x3F8 and IRQ 4; "3F8,16" fails on the IRQ range.
      if (comma == std::string_view::npos || !hex(parameter.substr(0, comma), &n) ||
          !decimal(parameter.substr(comma + 1), &irq) || irq > 15) {
        return refuse(why, 3, "not a hex base and IRQ such as 3F8,4");
      }
      f.uart_base = static_cast<uint16_t>(n);
      f.uart_irq = static_cast<int>(irq);
      return true;
    }
    case HandedLine::kFossil:
      if (!decimal(parameter, &n) || n >= 255) return refuse(why, 3, "not a port number below 255");
      f.fossil_port = static_cast<int>(n);
      return true;
    case HandedLine::kNone:
      break;
  }
  return refuse(why, 2, "unknown communications type");
}

// A text the door keeps: UTF-8 on the file, CP437 in the session.
bool cp437_text(const Lines& l, size_t n, size_t size, std::string* out, std::string* why) {
  std::string text;
  // The cut to `size` follows the conversion: CP437 has one byte a character, so it cannot split
  // one, as a cut through UTF-8 could.
  if (!tamb::utf8_to_cp437(l[n], &text)) return refuse(why, n, "not UTF-8");
  *out = text.substr(0, size);
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar. The year is taken to begin in March, so
// that a leap day falls at its end and one formula gives the day of the year; 400 years always
// have 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
// 584388 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool fixed_number(std::string_view t, size_t at, size_t digits, int* value) {
  if (at + digits > t.size() || !all_digits(t.substr(at, digits))) return false;
  *value = 0;
  for (size_t i = at; i < at + digits; ++i) *value = *value * 10 + (t[i] - '0');
  return true;
}

}  // namespace

bool parse_rfc3339(std::string_view t, int64_t* epoch) {
  int year, month, day, hour, minute, second;
  // The order matters: the size is tested before the first t[...], and || stops at the first
  // failure, so the indexes up to 16 stay inside the text.
  if (!fixed_number(t, 0, 4, &year) || t.size() < 19 || t[4] != '-' ||
      !fixed_number(t, 5, 2, &month) || t[7] != '-' || !fixed_number(t, 8, 2, &day) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !fixed_number(t, 11, 2, &hour) ||
      t[13] != ':' || !fixed_number(t, 14, 2, &minute) || t[16] != ':' ||
      !fixed_number(t, 17, 2, &second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range is tested before month indexes kDays. February has 29 days there, so the 29th
  // in a common year needs its own test. Second 60 passes, as a leap second.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t digits_from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == digits_from) return false;
  }
  int offset = 0;
  // A zone is required and must end the text: Z, or six characters such as +01:00. The test at + 6
  // == t.size() also keeps t[at + 3] in range.
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh, om;
    if (!fixed_number(t, at + 1, 2, &oh) || !fixed_number(t, at + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return false;
    }
    // Local time is UTC plus the offset, hence the subtraction below: 11:35 at +01:00 is 10:35
    // UTC.
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
  } else {
    return false;
  }
  *epoch = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
  return true;
}

bool read_bbsdev_drp(std::string_view data, int64_t now_epoch, DoorSession& s, std::string* why) {
  const Lines l(data);
  // With the count right, l[1] to l[19] can be read from here on.
  if (l.count() != kBbsdevLines) {
    *why = "BBSDEV.DRP has " + std::to_string(l.count()) + " lines, not " +
           std::to_string(kBbsdevLines);
    return false;
  }
  // Runs over the whole file before any value is read, so the texts quoted in later reasons hold
  // no control characters. Bytes from 128 up pass, since UTF-8 needs them.
  for (size_t n = 1; n <= kBbsdevLines; ++n) {
    for (char c : l[n]) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) return refuse(why, n, "holds a control character");
    }
  }
  if (l[1] != "1.0") {
    // Quoted only when it reads as a version: the file may be some other file
    // entirely (a link to it), whose first line is nobody's business here.
    const bool version = !l[1].empty() && l[1].size() <= 8 &&
                         std::all_of(l[1].begin(), l[1].end(),
                                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    return refuse(why, 1,
                  version ? "unknown format version \"" + std::string(l[1]) + "\""
                          : std::string("not a format version"));
  }

  BbsdevFacts f;
  if (!read_line_type(l[2], l[3], f, why)) return false;

  std::string name;
  if (!cp437_text(l, 4, fs::kCallerName, &name, why)) return false;
  if (name.empty()) return refuse(why, 4, "no user alias");
  f.user_key = std::string(l[5]);

  long long width = 0, height = 0;
  if (!decimal(l[6], &width)) return refuse(why, 6, "not a screen width");
  if (!decimal(l[7], &height)) return refuse(why, 7, "not a screen height");
  f.screen_width = static_cast<int>(width);
  f.screen_height = static_cast<int>(height);
  bool ansi = false;
  if (!yes_no(l[8], &ansi)) return refuse(why, 8, "not Y or N");
  if (!yes_no(l[9], &f.rip)) return refuse(why, 9, "not Y or N");
  f.cterm_version = std::string(l[10]);

  int64_t minutes = kBbsdevDefaultMinutes;
  if (!l[11].empty()) {
    int64_t logoff = 0;
    if (!parse_rfc3339(l[11], &logoff)) return refuse(why, 11, "not an RFC 3339 time");
    const int64_t seconds = logoff - now_epoch;
    // Integer division rounds toward zero, so a time already past takes its own branch: -30
    // seconds give -(89 / 60) = -1, where plain division would give 0.
    minutes = seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);  // rounded down
    // A past time becomes -1 however old it is, and a year ahead, 525600 minutes, stops at 32767
    // to fit time_left.
    minutes = std::clamp<int64_t>(minutes, -1, std::numeric_limits<int16_t>::max());
  }
  if (l[12].empty()) return refuse(why, 12, "no character set");
  f.charset = std::string(l[12]);
  f.language = std::string(l[13]);
  f.bbs_software = std::string(l[14]);

  std::string bbs_name, sysop_name;
  if (!cp437_text(l, 15, fs::kBbsName, &bbs_name, why) ||
      !cp437_text(l, 16, fs::kSysopName, &sysop_name, why)) {
    return false;
  }

  long long level = 0;
  bool sysop = false;
  if (l[17] == "sysop" || l[17] == "cosysop") {
    level = kBbsdevSysopLevel;
    sysop = l[17] == "sysop";
  } else if (!decimal(l[17], &level)) {
    return refuse(why, 17, "not a number, sysop or cosysop");
  }
  long long node = 0;
  if (!decimal(l[18], &node)) return refuse(why, 18, "not a node number");
  if (!yes_no(l[19], &f.sysop_display)) return refuse(why, 19, "not Y or N");

  // The whole file is sound: only now does the session change.
  s.caller_name = name;
  s.caller_record.name = name;
  s.first_name = name.substr(0, std::min(name.find(' '), fs::kFirstName - 1));
  s.bbs_name = bbs_name;
  s.sysop_name = sysop_name;
  s.caller_is_sysop = sysop;
  // 5000 becomes 255 here; a bare cast to eight bits would give 136.
  s.security_level = static_cast<uint8_t>(std::min<long long>(level, 255));
  // The full level: the booking door compares it with the daily-booking level.
  s.security_text = std::to_string(level);
  s.caller_record.security_level = s.security_level;
  s.time_left = static_cast<int16_t>(minutes);
  s.page_length = static_cast<uint8_t>(std::min<long long>(height, 255));
  s.caller_record.page_length = s.page_length;
  s.ansi_colour = ansi;
  s.ansi_codes = ansi;
  s.node_file_text = std::to_string(node);
  s.node_text = s.node_file_text.substr(0, fs::kNodeText);
  switch (f.line) {
    case HandedLine::kLocal:
      s.local_caller = true;
      s.baud_text = "Local";
      s.com_port = 0;
      break;
    case HandedLine::kUart:
      s.com_port = com_of_base(f.uart_base);
      break;
    case HandedLine::kFossil:
      // FOSSIL ports count from 0 and COM ports from 1, so port 0 becomes 1; the highest port
      // accepted, 254, is held to 99.
      s.com_port = static_cast<int16_t>(std::min(f.fossil_port + 1, 99));
      break;
    default:
      s.com_port = 1;
      break;
  }
  s.port_text = s.local_caller ? "0" : std::to_string(s.com_port).substr(0, fs::kPortText);
  s.bbsdev = f;
  return true;
}

}  // namespace doorkit
