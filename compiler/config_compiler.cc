/*
 * Turns configuration text into a ConfigRecord, one line at a time. compile_config resets the
 * record, cuts the text into lines and passes each to compile_line, which echoes it and hands
 * whatever follows the keyword to the first matching entry of kKeywords. The entries share a few
 * parsers for numbers, times, texts and paths, which clamp or cut a value to fit its field. The
 * reset must come first, because access windows and session limits are appended at the counts held
 * in the record. A line that is refused prints a message, leaves the record as it was, and
 * compilation goes on.
 */
#include "compiler/config_compiler.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "common/outside_text.h"

namespace tamb {

namespace L = config_layout;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }
// What the C library's integer conversion skips before a number.
bool is_space(char c) { return is_blank(c) || is_line_end(c) || c == '\v' || c == '\f'; }

// Folds A-Z only and ignores the locale, so bytes above 127 compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// No word boundary is required after the prefix: "grace period5" matches "grace period" and leaves
// "5" as the value. The size test comes first, so a line shorter than the keyword is simply no
// match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Leading decimal number as atoi reads it. The digits saturate instead of
// overflowing; callers clamp to their field.
int64_t leading_number(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && is_space(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  // A digit is added only while n is below 2^40, so n ends below about 1.1e13: far from int64
  // overflow, yet beyond every int32, so that clamping still gives the field's limit. Further
  // digits are passed over.
  constexpr int64_t kLimit = int64_t{1} << 40;
  int64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (n < kLimit) n = n * 10 + (value[i] - '0');
  }
  // Text without a leading number, such as "x15" or an empty value, gives 0.
  return negative ? -n : n;
}

// Compares in 64 bits before narrowing, so the cast only sees values that fit: for int16_t, 70000
// becomes 32767.
template <typename T>
T clamp_to(int64_t n) {
  if (n < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (n > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(n);
}

// Blanks go from the middle as well as from the ends, so "C:\BBS FILES\" becomes "C:\BBSFILES\".
// Line ends go too, because the value still carries the one of its line.
std::string without_blanks(std::string_view value) {
  std::string text;
  for (char c : value) {
    if (!is_blank(c) && !is_line_end(c)) text.push_back(c);
  }
  return text;
}

// The tokens are views into value and must not outlive the line it came from.
std::vector<std::string_view> tokens_of(std::string_view value) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_space(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !is_space(value[i])) ++i;
    // White space at the end of the value leaves an empty run here, which must not count as a
    // token.
    if (i > start) tokens.push_back(value.substr(start, i - start));
  }
  return tokens;
}

// A missing token reads as an empty one, so a short line fails its checks
// instead of reading past the end.
std::string_view token(const std::vector<std::string_view>& tokens, size_t index) {
  return index < tokens.size() ? tokens[index] : std::string_view();
}

void warn_cut(const ConsoleSink& out, std::string_view keyword, size_t limit) {
  out("Warning: " + std::string(keyword) + " too long, cut to " + std::to_string(limit) +
      " characters\n");
}

template <size_t N>
void store_text(std::array<char, N>& field, std::string_view text, std::string_view keyword,
                const ConsoleSink& out) {
  // The field keeps one byte for the closing zero, hence N - 1: the seven-byte time zone takes
  // "ABCDEF" from "ABCDEFG", with a warning.
  if (!set_text(field, text)) warn_cut(out, keyword, N - 1);
}

// A cut path keeps its separator, so the field still works as a prefix.
template <size_t N>
void store_path(std::array<char, N>& field, std::string_view value, std::string_view keyword,
                const ConsoleSink& out) {
  std::string text = without_blanks(value);
  std::string path = with_separator(text);
  if (path.size() > N - 1) {
    // One character less than the limit, to leave room for the separator: in the 100-byte
    // files_path, 98 characters and a separator make 99, and the closing zero fills the field.
    text.resize(N - 2);
    path = with_separator(text);
    warn_cut(out, keyword, N - 1);
  }
  set_text(field, path);
}

// "HH:MM", hours from the first two characters and minutes from the fourth and
// fifth; false (with the message) outside 00:00 to 23:59.
bool parse_time(std::string_view text, int32_t& seconds, const ConsoleSink& out) {
  int64_t hours = leading_number(text.substr(0, 2));
  // The size test also protects substr, which throws when its start lies past the end. A text such
  // as "08" therefore reads as 08:00, and an empty one as 00:00.
  int64_t minutes = text.size() > 3 ? leading_number(text.substr(3, 2)) : 0;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    out("Invalid time " + sysop_plain_text(text) + ".  Must be 00:00 thru 23:59 inclusive.\n");
    return false;
  }
  // Seconds since midnight: 08:30 gives 30600, and 23:59, the latest time accepted, gives 86340.
  seconds = static_cast<int32_t>(hours * 3600 + minutes * 60);
  return true;
}

// Gives 0 for Sunday through 6 for Saturday, 7 for "daily" and -1 for anything else. The whole
// name must match, so "mon" is refused.
int weekday_of(std::string_view text) {
  static constexpr std::string_view kDays[] = {"sunday",   "monday", "tuesday",  "wednesday",
                                               "thursday", "friday", "saturday", "daily"};
  for (int day = 0; day < 8; ++day) {
    if (equal_ignoring_case(text, kDays[day])) return day;
  }
  return -1;
}

// Reads "day start stop level". All checks come before the first store, so a refused line changes
// neither the arrays nor the count.
void add_access_window(std::string_view value, ConfigRecord& r, const ConsoleSink& out) {
  auto tokens = tokens_of(value);
  int day = weekday_of(token(tokens, 0));
  if (day < 0) {
    out("Inavlid day of the week!\n");
    return;
  }
  int32_t start = 0;
  int32_t stop = 0;
  if (!parse_time(token(tokens, 1), start, out)) return;
  if (!parse_time(token(tokens, 2), stop, out)) return;
  // Strictly before: a window can be neither empty nor run past midnight. Missing times both read
  // as 0, so a line with only a day is refused here.
  if (!(start < stop)) {
    out("Start time must be before the stop time.\n");
    return;
  }
  int32_t level = clamp_to<int32_t>(leading_number(token(tokens, 3)));
  // window_count is signed and indexes the four arrays below, so both ends are checked before it
  // is used as a slot number.
  if (r.window_count < 0 || r.window_count >= static_cast<int>(L::kMaxWindows)) {
    out("Warning: more than 100 access windows, line ignored\n");
    return;
  }
  size_t i = static_cast<size_t>(r.window_count);
  r.window_day[i] = static_cast<int8_t>(day);
  r.window_start[i] = start;
  r.window_stop[i] = stop;
  r.window_level[i] = level;
  ++r.window_count;
}

// Only 24 pairs are counted; later lines overwrite the spare 25th slot.
void add_session_limit(std::string_view value, ConfigRecord& r) {
  constexpr int kCounted = static_cast<int>(L::kSessionLimitSlots) - 1;
  auto tokens = tokens_of(value);
  // The count is brought into 0..24 before it is used as an index. The 24th line goes to slot 23
  // and raises the count to 24; the 25th and later ones go to slot 24 and leave the count there.
  int index = r.session_limit_count;
  if (index < 0) index = 0;
  if (index > kCounted) index = kCounted;
  size_t i = static_cast<size_t>(index);
  r.session_limit_first[i] = clamp_to<int16_t>(leading_number(token(tokens, 0)));
  r.session_limit_second[i] = clamp_to<int16_t>(leading_number(token(tokens, 1)));
  r.session_limit_count = static_cast<int16_t>(index < kCounted ? index + 1 : kCounted);
}

// Minutes are bounded so that the stored seconds stay a whole number of minutes.
int32_t grace_seconds(std::string_view value) {
  // 2147483647 / 60 is 35791394 minutes; multiplied back, that is 2147483640 seconds, which still
  // fits int32_t. Clamping after the multiplication could leave a part of a minute.
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max() / 60;
  int64_t minutes = leading_number(value);
  if (minutes > kMost) minutes = kMost;
  if (minutes < -kMost) minutes = -kMost;
  return static_cast<int32_t>(minutes * 60);
}

// One keyword and what it does. The handler gets the name as well, for use in warnings, and the
// value with its leading blanks and line end still on it. It is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct Keyword {
  std::string_view name;
  void (*apply)(std::string_view name, std::string_view value, ConfigRecord& r,
                const ConsoleSink& out);
};

// Tried in this order; the first that starts the line applies.
const Keyword kKeywords[] = {
    {"quiet mode",
     [](auto, auto, ConfigRecord& r, auto&) { r.options |= kQuietModeBit; }},
    {"access window",
     [](auto, std::string_view v, ConfigRecord& r, auto& out) { add_access_window(v, r, out); }},
    {"bbs type",
     [](auto, std::string_view v, ConfigRecord& r, auto&) {
       // Blanks are removed before the test, so "r a 2.0" counts as "ra2.0". A value that does not
       // start with "ra" leaves the type as it was.
       if (starts_with_ignoring_case(without_blanks(v), "ra")) r.bbs_type = static_cast<int16_t>(tamb::BbsType::kRemoteAccess);
     }},
    {"path to limits.ctl",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_path(r.limits_ctl_path, v, k, out);
     }},
    {"path to users.bbs",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_path(r.users_bbs_path, v, k, out);
     }},
    {"path to config.ra",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_path(r.config_ra_path, v, k, out);
     }},
    {"path to files",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_path(r.files_path, v, k, out);
     }},
    {"multinode system", [](auto, auto, ConfigRecord& r, auto&) { r.multinode = 'Y'; }},
    {"grace period",
     [](auto, std::string_view v, ConfigRecord& r, auto&) { r.grace_period = grace_seconds(v); }},
    {"maximum reservations per person",
     [](auto, std::string_view v, ConfigRecord& r, auto&) {
       r.max_reservations = clamp_to<int16_t>(leading_number(v));
     }},
    {"permanent reservation security level",
     [](auto, std::string_view v, ConfigRecord& r, auto&) {
       r.permanent_security = clamp_to<int32_t>(leading_number(v));
     }},
    {"time zone",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_text(r.time_zone, without_blanks(v), k, out);
     }},
    {"number of nodes",
     [](auto, std::string_view v, ConfigRecord& r, auto&) {
       r.node_count = clamp_to<int16_t>(leading_number(v));
       // Giving a node count turns multinode on whatever the number, even for 1.
       r.multinode = 'Y';
     }},
    {"flag reserved session",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_text(r.flag_reserved, without_blanks(v), k, out);
     }},
    {"flag shortened session",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_text(r.flag_shortened, without_blanks(v), k, out);
     }},
    {"flag no session",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_text(r.flag_no_session, without_blanks(v), k, out);
     }},
    {"flag regular session",
     [](std::string_view k, std::string_view v, ConfigRecord& r, auto& out) {
       store_text(r.flag_regular, without_blanks(v), k, out);
     }},
    {"session limit",
     [](auto, std::string_view v, ConfigRecord& r, auto&) { add_session_limit(v, r); }},
};

// A line that starts with a blank is skipped like a ';' comment, so an indented keyword has no
// effect.
bool is_skipped(std::string_view line) {
  if (line.empty()) return true;
  if (line[0] == ';' || is_blank(line[0])) return true;
  for (char c : line) {
    if (!is_line_end(c)) return false;
  }
  return true;
}

}  // namespace

std::string with_separator(std::string path) {
  if (path.empty()) return "\\";
  char last = path.back();
  if (last == '\\' || last == '/') return path;
  // One backslash anywhere in the path decides for a backslash; a path without one, even "C:",
  // gets "/".
  path.push_back(path.find('\\') != std::string::npos ? '\\' : '/');
  return path;
}

void set_compiler_defaults(ConfigRecord& r) {
  r.flag_reserved.fill(0);
  r.flag_shortened.fill(0);
  r.flag_no_session.fill(0);
  r.flag_regular.fill(0);
  r.files_path.fill(0);
  r.users_bbs_path.fill(0);
  r.limits_ctl_path.fill(0);
  r.config_ra_path.fill(0);
  r.time_zone.fill(0);
  // In seconds, as grace_seconds stores it: ten minutes.
  r.grace_period = 600;
  r.max_reservations = 1;
  r.permanent_security = 999999;
  r.multinode = 'N';
  r.lock_held = ' ';
  r.lock_handle = 0;
  // Only the count is reset. Old window entries stay in the arrays until new lines overwrite them.
  r.window_count = 0;
  r.lock_depth = 0;
  r.options &= 0xFF00;
  r.node_count = 1;
  r.bbs_type = static_cast<int16_t>(tamb::BbsType::kOther);
  r.session_limit_count = 0;
}

void compile_line(std::string_view line, ConfigRecord& record, const ConsoleSink& out) {
  // The line is a C string: a zero byte ends it.
  line = line.substr(0, line.find('\0'));
  if (is_skipped(line)) return;
  // The line is shown as it stands, with its own line end; its control bytes
  // are shown as '?', its CP437 letters as they are.
  size_t text_end = line.size();
  // The line feed must go before the carriage return, or the "\r" of a "\r\n" would not be last
  // and would be echoed as a control byte.
  if (text_end > 0 && line[text_end - 1] == '\n') --text_end;
  if (text_end > 0 && line[text_end - 1] == '\r') --text_end;
  out(sysop_dos_line(line.substr(0, text_end)) + std::string(line.substr(text_end)));
  for (const Keyword& keyword : kKeywords) {
    if (starts_with_ignoring_case(line, keyword.name)) {
      keyword.apply(keyword.name, line.substr(keyword.name.size()), record, out);
      // The first match ends the search. A line that matches no keyword falls out of the loop: it
      // has been echoed, but changes nothing and gets no message.
      return;
    }
  }
}

void compile_config(std::istream& text, ConfigRecord& record, const ConsoleSink& out) {
  set_compiler_defaults(record);
  std::string line;
  for (;;) {
    line.clear();
    // A piece ends at the line feed, at the size limit or at the end of the text. Whatever was
    // read before the end is still compiled, so the last line needs no line end.
    while (line.size() < kConfigLineMax) {
      int c = text.get();
      if (c == std::char_traits<char>::eof()) break;
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    // A blank line still holds its '\n', so an empty string can only mean that the text has ended.
    if (line.empty()) break;
    compile_line(line, record, out);
  }
}

}  // namespace tamb
