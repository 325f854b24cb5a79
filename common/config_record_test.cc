/*
 * Pins the byte layout of the configuration file and the fallbacks of loading it. Golden pairs one
 * filled record with bytes written out by hand; encoding is compared with those bytes, and
 * decoding is then judged by encoding its result again, so the second check leans on the first.
 * The load tests place a short file, no file or a directory in a temporary directory and look at
 * the return value, the record and the reported lines.
 */
#include "common/config_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// at() throws when an offset runs past the vector, so a mistyped offset fails the test and does
// not write outside it.
void put(std::vector<uint8_t>& bytes, size_t offset, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) bytes.at(offset++) = v;
}
// The terminating zero is not copied; the field ends in one because the vector starts out as
// zeros. Nothing checks the range here, so the text must fit behind the offset.
void put_text(std::vector<uint8_t>& bytes, size_t offset, const char* text) {
  std::memcpy(bytes.data() + offset, text, std::strlen(text));
}

// A record with a value in every kind of field, and the bytes it must give.
struct Golden {
  ConfigRecord record;
  // Offsets and values are literals, not config_layout constants, so that a wrong constant shows
  // up as a difference. The parentheses matter: they ask for 2054 zeros, where braces would mean a
  // list of two elements.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(2054, 0);

  Golden() {
    set_text(record.flag_reserved, "A3+");
    set_text(record.flag_shortened, "B8-");
    set_text(record.flag_no_session, "c1*");
    set_text(record.flag_regular, "D2+");
    record.grace_period = 600;
    record.max_reservations = 2;
    record.permanent_security = 999999;
    record.multinode = 'Y';
    set_text(record.files_path, "/bbs/tamb/");
    record.lock_held = ' ';
    // Two different bytes, so a swapped byte order would show: the file must hold 02 01.
    record.lock_handle = 0x0102;
    record.window_day[0] = 7;
    record.window_start[0] = 36000;
    record.window_stop[0] = 39600;
    record.window_level[0] = 50;
    // Filling the last slot as well as the first checks the element stride: start 99 must land at
    // 230 + 4 * 99 = 626.
    record.window_day[99] = 6;
    record.window_start[99] = -1;
    record.window_count = 100;
    record.lock_depth = -2;
    record.options = 0x0002;
    record.node_count = 4;
    record.bbs_type = 1;
    set_text(record.time_zone, "CET");
    set_text(record.users_bbs_path, "/ra/");
    set_text(record.exitinfo_path, "/ex/");
    set_text(record.limits_ctl_path, "/li/");
    set_text(record.config_ra_path, "/cf/");
    record.session_limit_count = 1;
    record.session_limit_second[0] = 30;
    record.session_limit_first[0] = 100;
    // Slot 24 lies at 1854 + 2 * 24 = 1902, right before the other session array at 1904, so a
    // wrong stride or slot count would collide with it.
    record.session_limit_second[24] = -3;

    put_text(bytes, 0, "A3+");
    put_text(bytes, 4, "B8-");
    put_text(bytes, 8, "c1*");
    put_text(bytes, 12, "D2+");
    put(bytes, 16, {0x58, 0x02, 0x00, 0x00});
    put(bytes, 20, {0x02, 0x00});
    // 999999 is 0x0F423F, stored low byte first. Offset 22 is not a multiple of four, which shows
    // that the file has no alignment gaps.
    put(bytes, 22, {0x3F, 0x42, 0x0F, 0x00});
    put(bytes, 26, {'Y'});
    put_text(bytes, 27, "/bbs/tamb/");
    put(bytes, 127, {' '});
    put(bytes, 128, {0x02, 0x01});
    put(bytes, 130, {7});
    put(bytes, 229, {6});
    put(bytes, 230, {0xA0, 0x8C, 0x00, 0x00});
    put(bytes, 626, {0xFF, 0xFF, 0xFF, 0xFF});
    put(bytes, 630, {0xB0, 0x9A, 0x00, 0x00});
    put(bytes, 1030, {50, 0, 0, 0});
    put(bytes, 1430, {100, 0});
    put(bytes, 1432, {0xFE, 0xFF});
    put(bytes, 1434, {0x02, 0x00});
    put(bytes, 1436, {4, 0});
    put(bytes, 1438, {1, 0});
    put_text(bytes, 1440, "CET");
    put_text(bytes, 1447, "/ra/");
    put_text(bytes, 1548, "/ex/");
    put_text(bytes, 1649, "/li/");
    put_text(bytes, 1750, "/cf/");
    put(bytes, 1852, {1, 0});
    put(bytes, 1854, {30, 0});
    put(bytes, 1902, {0xFD, 0xFF});
    put(bytes, 1904, {100, 0});
  }
};

TEST(ConfigRecordTest, EncodesEveryFieldAtItsOffset) {
  Golden golden;
  ConfigBytes encoded = encode_config(golden.record);
  ASSERT_EQ(encoded.size(), 2054u);
  // ASSERT stops at the first difference, so the message names the offset where the layout goes
  // wrong and not every byte after it.
  for (size_t i = 0; i < encoded.size(); ++i)
    ASSERT_EQ(encoded[i], golden.bytes[i]) << "byte " << i;
}

TEST(ConfigRecordTest, DecodesTheGoldenBytesBackToTheRecord) {
  Golden golden;
  ConfigRecord decoded = decode_config(golden.bytes.data(), golden.bytes.size());
  // Comparing the encoded forms covers the whole record without needing an equality operator on
  // ConfigRecord.
  EXPECT_EQ(encode_config(decoded), encode_config(golden.record));
  EXPECT_EQ(text_of(decoded.files_path), "/bbs/tamb/");
  EXPECT_EQ(decoded.grace_period, 600);
  EXPECT_EQ(decoded.lock_depth, -2);
  EXPECT_EQ(decoded.window_start[99], -1);
  EXPECT_TRUE(decoded.quiet_mode());
  EXPECT_TRUE(decoded.is_multinode());
}

TEST(ConfigRecordTest, ShortBufferDecodesAsIfTheRestWereZero) {
  Golden golden;
  // Cut inside grace_period: its low byte survives, everything after is zero.
  ConfigRecord decoded = decode_config(golden.bytes.data(), 17);
  EXPECT_EQ(text_of(decoded.flag_regular), "D2+");
  // 600 is stored as 58 02 00 00 at offset 16, and 17 bytes include only the 58.
  EXPECT_EQ(decoded.grace_period, 0x58);
  EXPECT_EQ(decoded.max_reservations, 0);
  EXPECT_EQ(decoded.multinode, 0);
  EXPECT_EQ(decoded.window_count, 0);
  EXPECT_EQ(text_of(decoded.config_ra_path), "");
  ConfigBytes encoded = encode_config(decoded);
  for (size_t i = 17; i < encoded.size(); ++i) ASSERT_EQ(encoded[i], 0) << "byte " << i;
}

TEST(ConfigRecordTest, ShortFileLoadsIntoAZeroedRecord) {
  TempDir dir;
  Golden golden;
  // A hundred bytes end inside files_path, which starts at 27: multinode at 26 is still read,
  // while bbs_type at 1438 is not.
  write_file(dir.file("velan.cfg"),
             std::string(golden.bytes.begin(), golden.bytes.begin() + 100));
  ConfigRecord record;
  // A leftover value that must become 0, which proves that loading clears the record first.
  record.bbs_type = 7;
  int reports = 0;
  EXPECT_TRUE(load_config(dir.file("velan.cfg"), record,
                          [&](std::string_view) { ++reports; }));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(record.multinode, 'Y');
  EXPECT_EQ(record.bbs_type, 0);
}

TEST(ConfigRecordTest, MissingFileGivesGracePeriod600AndTheMessage) {
  TempDir dir;
  Golden golden;
  // Starts from a filled record, so any field that loading fails to clear shows up in the byte
  // comparison below.
  ConfigRecord record = golden.record;
  std::vector<std::string> messages;
  EXPECT_FALSE(load_config(dir.file("nothere.cfg"), record,
                           [&](std::string_view m) { messages.emplace_back(m); }));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Unable to open VELAN.CFG.  Default values assumed!");
  ConfigBytes encoded = encode_config(record);
  std::vector<uint8_t> expected(2054, 0);
  put(expected, 16, {0x58, 0x02, 0x00, 0x00});
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), expected.begin()));
}

TEST(ConfigRecordTest, DirectoryInPlaceOfTheFileCountsAsMissing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("velan.cfg").c_str(), 0755), 0);
  ConfigRecord record;
  std::vector<std::string> messages;
  EXPECT_FALSE(load_config(dir.file("velan.cfg"), record,
                           [&](std::string_view m) { messages.emplace_back(m); }));
  // Unlike an absent file, a directory gives a second line with the reason, because its status is
  // not the missing one.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Unable to open VELAN.CFG.  Default values assumed!",
                          dir.file("velan.cfg") + " is not a regular file"}));
  EXPECT_EQ(record.grace_period, 600);
}

}  // namespace
}  // namespace tamb
