#include "common/cp437.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tamb {

namespace {

// One byte through iconv; empty when it has no form in `to`.
std::string convert_byte(const char* to, unsigned char byte) {
  iconv_t cd = iconv_open(to, "CP437");
  if (cd == iconv_t(-1)) cd = iconv_open(to, "IBM437");
  if (cd == iconv_t(-1)) return "";
  char in[1] = {static_cast<char>(byte)};
  char out[16];
  char* inp = in;
  char* outp = out;
  size_t in_left = 1, out_left = sizeof out;
  std::string result;
  if (iconv(cd, &inp, &in_left, &outp, &out_left) != size_t(-1)) result.assign(out, outp);
  iconv_close(cd);
  return result;
}

// The ASCII look-alike of each CP437 byte from 128 on, after the character's
// name: a letter without its accent, cedilla or hook (a ligature by its first
// letter), a Greek letter by its Latin transliteration, a currency sign by the
// letter it is drawn from (cent c, pound L, yen Y, peseta P), box lines that only
// run across '-' and only down '|', every other box piece '+', shades, blocks and
// the black square '#', a symbol by the one character that reads the same
// (not signs '-', angle quotes '<' '>', division '/', almost equal '~'), and '?'
// where no one character does (fractions, square root, infinity). A table rather
// than iconv's transliteration: that spells some characters out in several
// letters (GBP, JPY, 1/2), of which one byte can hold only the first.
constexpr char kAsciiLookAlike[129] =
    "CueaaaaceeeiiiAA"   // 80-8F
    "EaAooouuyOUcLYPf"   // 90-9F
    "aiounNao?--?" "?!<>"   // A0-AF (split: no trigraphs)
    "###|++++++|+++++"   // B0-BF
    "++++-++++++++-++"   // C0-CF
    "+++++++++++#####"   // D0-DF
    "asGpSsutFTOd?fe?"   // E0-EF
    "=+><?" "?/~o..?n2# ";  // F0-FF

struct Tables {
  std::array<std::string, 128> utf8;
  std::vector<std::pair<std::string, unsigned char>> from_utf8;  // sorted

  Tables() {
    for (int b = 128; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      std::string u = convert_byte("UTF-8", byte);
      utf8[b - 128] = u.empty() ? "?" : u;
      if (!u.empty()) from_utf8.emplace_back(u, byte);
    }
    std::sort(from_utf8.begin(), from_utf8.end());
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const std::string& cp437_high_utf8(unsigned char byte) {
  return tables().utf8[byte & 0x7F];
}

char cp437_high_ascii(unsigned char byte) {
  return kAsciiLookAlike[byte & 0x7F];
}

std::string cp437_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128) {
      out += c;
    } else {
      out += cp437_high_utf8(b);
    }
  }
  return out;
}

std::string cp437_to_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128) c = cp437_high_ascii(b);
  }
  return out;
}

size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

int utf8_char_to_cp437(std::string_view sequence) {
  if (sequence.empty()) return -1;
  const size_t length = utf8_sequence_length(static_cast<unsigned char>(sequence[0]));
  if (length == 0 || sequence.size() != length) return -1;
  if (length == 1) return static_cast<unsigned char>(sequence[0]);
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(sequence[i]) & 0xC0) != 0x80) return -1;
  }
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  const auto b1 = static_cast<unsigned char>(sequence[1]);
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) || (b0 == 0xF0 && b1 < 0x90) ||
      (b0 == 0xF4 && b1 >= 0x90)) {
    return -1;
  }
  const auto& map = tables().from_utf8;
  auto it = std::lower_bound(map.begin(), map.end(),
                             std::make_pair(std::string(sequence), static_cast<unsigned char>(0)));
  if (it != map.end() && it->first == sequence) return it->second;
  return '?';
}

bool utf8_to_cp437(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  while (!text.empty()) {
    const size_t length = utf8_sequence_length(static_cast<unsigned char>(text[0]));
    if (length == 0 || length > text.size()) return false;
    const int byte = utf8_char_to_cp437(text.substr(0, length));
    if (byte < 0) return false;
    *out += static_cast<char>(byte);
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace tamb
