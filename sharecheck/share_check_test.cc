/*
 * Pins down how probe lines are encoded and judged, using files built in memory, so no network
 * share is needed. Small helpers build lines through the real encoder, and the judging tests join
 * them into whole probe files or one side's own file. The exact byte layout is checked separately
 * against a literal, since an encoder and decoder wrong in the same way would still agree. The
 * last test drives the program's entry point through its early exits.
 */
#include "sharecheck/share_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tamb::sharecheck::decode_probe_line;
using tamb::sharecheck::encode_probe_line;
using tamb::sharecheck::judge_probe;
using tamb::sharecheck::missed_between;
using tamb::sharecheck::ProbeKind;
using tamb::sharecheck::ProbeLine;

constexpr uint32_t kA = 0xa1, kB = 0xb2;

std::string L(uint32_t side, ProbeKind kind, int turn, long seen = 0) {
  return encode_probe_line({side, kind, turn, seen});
}
// An undisturbed turn adds two lines, so the next enter should count two more than this one did.
std::string Turn(uint32_t side, int turn, long seen) {
  return L(side, ProbeKind::kEnter, turn, seen) + L(side, ProbeKind::kLeave, turn);
}

TEST(ProbeLine, HasItsBytesAndReadsBack) {
  EXPECT_EQ(encode_probe_line({0xdeadbeef, ProbeKind::kEnter, 12, 345}),
            "deadbeef E 000012 00000345\r\n");
  ProbeLine line;
  ASSERT_TRUE(decode_probe_line("deadbeef E 000012 00000345\r\n", line));
  EXPECT_EQ(line, (ProbeLine{0xdeadbeef, ProbeKind::kEnter, 12, 345}));
  // The bad field, unknown kind and CR CR cases keep the full 28 bytes, so a length check alone
  // can't reject them.
  for (const char* bad : {"deadbeef E 000012 00000345\n", "deadbeeg E 000012 00000345\r\n",
                          "deadbeef X 000012 00000345\r\n", "deadbeef E 0000x2 00000345\r\n",
                          "", "deadbeef E 000012 00000345\r\r"})
    EXPECT_FALSE(decode_probe_line(bad, line)) << bad;
}

TEST(JudgeProbe, TellsStaleReadsLostLinesAndALockThatLetAnotherIn) {
  const std::string hello = L(kA, ProbeKind::kHello, 0) + L(kB, ProbeKind::kHello, 0);
  // Counts include the two hello lines: A's enter sees 2, and after A's turn B's should see 4. In
  // "overwritten" B's 2 matches what stands before it, so only A's two lines count as lost. The
  // garbage is exactly 28 bytes, which keeps the line after it aligned.
  struct Case {
    const char* what;
    std::string file;
    int stale, lost, interleaved;
  } cases[] = {
      {"coherent", hello + Turn(kA, 0, 2) + Turn(kB, 0, 4), 0, 0, 0},
      // B counted 2 lines where 4 stood: it read an old copy.
      {"stale", hello + Turn(kA, 0, 2) + Turn(kB, 0, 2), 1, 0, 0},
      // One line short is as stale as two.
      {"one short", hello + Turn(kA, 0, 2) + Turn(kB, 0, 3), 1, 0, 0},
      // B's turn landed on A's lines: A's turn is gone.
      {"overwritten", hello + Turn(kB, 0, 2), 0, 2, 0},
      {"damaged", hello + Turn(kA, 0, 2) + "garbage of twenty-eight by\r\n" + L(kB, ProbeKind::kLeave, 0), 0, 2, 0},
      {"interleaved", hello + L(kA, ProbeKind::kEnter, 0, 2) + L(kB, ProbeKind::kEnter, 0, 3) +
                          L(kA, ProbeKind::kLeave, 0) + L(kB, ProbeKind::kLeave, 0),
       0, 0, 2},
  };
  for (const Case& c : cases) {
    const auto f = judge_probe(c.file, kA, kB, 1);
    EXPECT_EQ(f.stale_reads, c.stale) << c.what;
    EXPECT_EQ(f.lost_lines, c.lost) << c.what;
    EXPECT_EQ(f.interleaved, c.interleaved) << c.what;
    // safe() also needs missed_reads to be 0, so the coherent case fails if judge_probe sets it.
    EXPECT_EQ(f.safe(), c.stale + c.lost + c.interleaved == 0) << c.what;
  }
}

TEST(MissedBetween, CountsTurnsThatCannotBothHaveReadTheTruth) {
  auto own = [](uint32_t side, std::initializer_list<long> seen) {
    std::string bytes;
    int turn = 0;
    for (long s : seen) bytes += L(side, ProbeKind::kEnter, turn++, s);
    return bytes;
  };
  // Alternating turns, each seeing all the other's before it.
  EXPECT_EQ(missed_between(own(kA, {0, 1, 2}), own(kB, {1, 2, 3})), 0);
  // B's turns never saw A's lines and A's never saw B's: one of each pair lied.
  EXPECT_EQ(missed_between(own(kA, {0, 0, 0}), own(kB, {0, 0, 0})), 3);
  // One turn of B read late: A's turn 1 and B's turn 1 missed each other.
  EXPECT_EQ(missed_between(own(kA, {0, 1, 2}), own(kB, {1, 1, 3})), 1);
}

TEST(ShareCheckProgram, ArgumentsAndHelp) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({"--help"}, out, out), 0);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({}, out, out), 2);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({"--turns", "0", "/tmp"}, out, out), 2);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({"--bogus", "/tmp"}, out, out), 2);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({"/nonexistent/dir"}, out, out), 2);
  EXPECT_EQ(tamb::sharecheck::run_sharecheck({"/tmp", "/tmp/"}, out, out), 2);
  // Closing the stream brings text and size up to date; the buffer is then ours to free.
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("usage: velantrix-sharecheck"), std::string::npos);
  EXPECT_NE(printed.find("one directory through one client"), std::string::npos);
}

}  // namespace
