#include "common/outside_text.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/cp437.h"

namespace tamb {

namespace {

bool is_control(unsigned char c) {
  return c < 32 || c == 127;
}

bool names_utf8(const std::string& codeset) {
  return strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "UTF8") == 0;
}

}  // namespace

std::string log_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

namespace {

// Where the locale is UTF-8, or where none is named at all (C or POSIX, as for a
// program a BBS or cron starts), text for a person on Linux is UTF-8; a locale
// that names another character set gets ASCII look-alikes.
bool sysop_takes_utf8() {
  if (locale_is_utf8()) return true;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return std::strcmp(value, "C") == 0 || std::strcmp(value, "POSIX") == 0;
  }
  return true;
}

}  // namespace

std::string sysop_text(std::string_view text) {
  // Read once: the environment does not change while a program runs.
  static const bool utf8 = sysop_takes_utf8();
  const std::string filtered = log_text(text);
  return utf8 ? cp437_to_utf8(filtered) : cp437_to_ascii(filtered);
}

std::string sysop_plain_text(std::string_view text) {
  // The C1 controls (CSI 9Bh and the rest) drive a terminal as ESC does: as
  // UTF-8 (U+0080 to U+009F) and as lone bytes, which a terminal that is not in
  // UTF-8 reads as C1. A byte of a whole UTF-8 character of another code point
  // stays, so names in UTF-8 show as they are.
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      out += c != '\t' && is_control(c) ? '?' : static_cast<char>(c);
      ++at;
      continue;
    }
    const size_t length = utf8_sequence_length(c);
    bool whole = length > 1 && at + length <= text.size();
    for (size_t i = 1; whole && i < length; ++i)
      whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    if (whole && !(c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0)) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    out += whole || c < 0xA0 ? '?' : static_cast<char>(c);
    at += whole ? length : 1;
  }
  return out;
}

std::string sysop_dos_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c != '\t' && is_control(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

std::string locale_codeset() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (loc == locale_t(0)) return "";
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  return codeset;
}

bool locale_is_utf8() {
  const std::string codeset = locale_codeset();
  if (!codeset.empty()) return names_utf8(codeset);
  // The locale named is not installed: go by its name.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return false;
}

}  // namespace tamb
