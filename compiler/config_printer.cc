/*
 * Turns a record into configuration text. print_config goes through the fields in a fixed order
 * and appends to one TextOut, whose text it hands over at the end, while the put_ helpers check a
 * field before writing it. A value that no keyword line can carry is named in a line starting with
 * a semicolon, so the rest of the text still compiles.
 */
#include "compiler/config_printer.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "common/version.h"
#include "compiler/config_compiler.h"

namespace tamb {

namespace L = config_layout;

namespace {

class TextOut {
 public:
  // The format is argument 2 for the attribute because the hidden this pointer is argument 1.
  // vsnprintf cuts a result at 511 characters, so text held in a record goes through keyword()
  // instead.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text_ += buffer;
    text_ += '\n';
  }
  // Keyword and value pasted whole, so no value is ever cut.
  void keyword(std::string_view keyword, std::string_view value) {
    text_.append(keyword);
    if (!value.empty()) {
      text_ += ' ';
      text_.append(value);
    }
    text_ += '\n';
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A text compiles back unchanged when it has no blank, line end or zero byte to
// lose and leaves room for the field's terminator.
template <size_t N>
bool expressible(const std::array<char, N>& field) {
  std::string_view text = text_of(field);
  // In a field of 9 characters at most 8 pass, as the ninth is needed for the terminator.
  if (text.size() >= N) return false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  return true;
}

template <size_t N>
void put_text(TextOut& out, std::string_view keyword, const std::array<char, N>& field) {
  std::string_view text = text_of(field);
  if (text.empty()) return;
  if (!expressible(field)) {
    out.line("; %.*s cannot be written back exactly", static_cast<int>(keyword.size()),
             keyword.data());
    return;
  }
  out.keyword(keyword, text);
}

template <size_t N>
void put_path(TextOut& out, std::string_view keyword, const std::array<char, N>& field) {
  std::string_view text = text_of(field);
  // A path stored without its final separator, such as /srv/bbs, comes back from the compiler one
  // character longer. It is still written, after a line that says so.
  if (!text.empty() && with_separator(std::string(text)) != text) {
    out.line("; %.*s does not end in a separator; one is added", static_cast<int>(keyword.size()),
             keyword.data());
  }
  put_text(out, keyword, field);
}

constexpr const char* kDayNames[] = {"sunday",   "monday", "tuesday",  "wednesday",
                                     "thursday", "friday", "saturday", "daily"};

// The largest value that passes is 86340, which is 23:59; 86400 is already outside the day.
bool whole_minute_of_day(int32_t seconds) {
  return seconds >= 0 && seconds < 24 * 3600 && seconds % 60 == 0;
}

void put_window(TextOut& out, const ConfigRecord& r, size_t i) {
  int day = r.window_day[i];
  int32_t start = r.window_start[i];
  int32_t stop = r.window_stop[i];
  // The day test also guards the index into kDayNames, which runs from 0, sunday, to 7, daily.
  // Equal start and stop times are refused, so a written window lasts at least one minute.
  if (day < 0 || day > 7 || !whole_minute_of_day(start) || !whole_minute_of_day(stop) ||
      start >= stop) {
    out.line("; access window %zu cannot be written back: day %d, start %d, stop %d, level %d",
             i + 1, day, static_cast<int>(start), static_cast<int>(stop),
             static_cast<int>(r.window_level[i]));
    return;
  }
  // A start of 30600 seconds gives 30600 / 3600 = 8 and 30600 % 3600 / 60 = 30, printed as 08:30.
  out.line("access window %s %.2d:%.2d %.2d:%.2d %d", kDayNames[day],
           static_cast<int>(start / 3600), static_cast<int>(start % 3600 / 60),
           static_cast<int>(stop / 3600), static_cast<int>(stop % 3600 / 60),
           static_cast<int>(r.window_level[i]));
}

}  // namespace

std::string print_config(const ConfigRecord& r) {
  TextOut out;
  out.line("; Velantrix configuration, written back by kilto %s", kSuiteVersion);

  // Integer division drops the odd seconds: 601 is written as 10 and -90 as -1, each after a
  // comment line.
  if (r.grace_period % 60 != 0) {
    out.line("; grace period of %d seconds is not whole minutes; rounded toward zero",
             static_cast<int>(r.grace_period));
  }
  out.line("grace period %d", static_cast<int>(r.grace_period / 60));
  out.line("maximum reservations per person %d", r.max_reservations);
  out.line("permanent reservation security level %d", static_cast<int>(r.permanent_security));
  put_text(out, "time zone", r.time_zone);

  // A count other than 1 is enough by itself, since compiling it also sets the multinode flag.
  // Only with a count of 1 does the flag need a keyword of its own.
  if (r.node_count != 1) {
    if (r.multinode != 'Y') out.line("; multinode was not Y; the node count sets it");
    out.line("number of nodes %d", r.node_count);
  } else if (r.multinode == 'Y') {
    out.line("multinode system");
  } else if (r.multinode != 'N') {
    out.line("; multinode was neither Y nor N; N is written");
  }

  if (r.options & kQuietModeBit) out.line("quiet mode");
  if (r.options & 0x00FF & ~kQuietModeBit) {
    out.line("; options bits %#.2x have no keyword", r.options & 0x00FF & ~kQuietModeBit);
  }
  if (r.is_remote_access()) {
    out.line("bbs type RA");
  } else if (r.bbs_type != static_cast<int16_t>(tamb::BbsType::kOther)) {
    out.line("; bbs type %d has no keyword", r.bbs_type);
  }

  put_path(out, "path to files", r.files_path);
  put_path(out, "path to users.bbs", r.users_bbs_path);
  put_path(out, "path to config.ra", r.config_ra_path);
  put_path(out, "path to limits.ctl", r.limits_ctl_path);

  put_text(out, "flag reserved session", r.flag_reserved);
  put_text(out, "flag shortened session", r.flag_shortened);
  put_text(out, "flag no session", r.flag_no_session);
  put_text(out, "flag regular session", r.flag_regular);

  if (r.window_count < 0 || r.window_count > static_cast<int>(L::kMaxWindows)) {
    out.line("; window count %d is out of range", r.window_count);
  }
  for (size_t i = 0; i < static_cast<size_t>(r.valid_window_count()); ++i) put_window(out, r, i);

  // The last slot is left out of the count: with 25 slots the valid counts are 0 to 24, and index
  // 24 is the spare. A count of 30 is cut to 24 so that the loop stays inside the arrays.
  constexpr int kCounted = static_cast<int>(L::kSessionLimitSlots) - 1;
  int count = r.session_limit_count;
  if (count < 0 || count > kCounted) {
    out.line("; session limit count %d is out of range", count);
    count = count < 0 ? 0 : kCounted;
  }
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    out.line("session limit %d %d", r.session_limit_first[i], r.session_limit_second[i]);
  }
  // With fewer than 24 counted, an extra line would be compiled as the next counted limit, so the
  // spare slot is written only after a full table.
  if (count == kCounted) {
    out.line("; the spare slot, which every line after the 24th overwrites");
    out.line("session limit %d %d", r.session_limit_first[kCounted],
             r.session_limit_second[kCounted]);
  }
  return out.take();
}

}  // namespace tamb
