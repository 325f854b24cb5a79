// The share check: before the sysop trusts a network share with the reservation
// file, two clients of it (two hosts, or two mounts on one host) take turns under
// the node lock on a probe file of the check's own, sharechk.dat beside tamb.lck.
// Each turn opens and reads the whole probe file, as a door reads the reservation
// file, then appends two lines and syncs each: "enter" (with the number of lines
// it saw: the fewer of those read and those the length after the open held) and
// "leave". Before that it reads the other side's own file (sharechk.1 or .2),
// which this client never writes, as velan reads a file that another host
// appended to, and appends to its own how many lines it saw there. Afterwards the file
// says what the share did:
// - a stale read: an enter line that counted fewer lines than stood before it
//   (the client saw an old copy or an old length under the lock: velan would
//   miss a booking, and a failed append would cut the file back to that length);
// - a lost line: a turn whose line is missing or damaged (an append that landed
//   on a stale end of file and overwrote another client's line);
// - a lock that does not exclude: another client's line between an enter and
//   its leave.
// The reservation file is never opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tamb::sharecheck {

inline constexpr char kProbeName[] = "sharechk.dat";
// Each side's own file, written by that side only and read by the other.
inline constexpr char kFirstSideName[] = "sharechk.1";
inline constexpr char kSecondSideName[] = "sharechk.2";

// One line of the probe file: "ssssssss k rrrrrr nnnnnnnn" and CR LF, 28 bytes:
// side (8 hex digits), kind, turn, lines read.
namespace probe_layout {
constexpr size_t kSideSize = 8;
constexpr size_t kTurnSize = 6;
constexpr size_t kSeenSize = 8;
constexpr size_t kLineSize = kSideSize + 1 + 1 + 1 + kTurnSize + 1 + kSeenSize + 2;
static_assert(kLineSize == 28);
}  // namespace probe_layout

enum class ProbeKind : char {
  kHello = 'H',    // a side joined
  kEnter = 'E',    // a turn began under the lock, after its read
  kLeave = 'L',    // the turn ends
  kDone = 'D',     // a side made all its turns
  kChecked = 'C',  // a side read the result
};

struct ProbeLine {
  uint32_t side = 0;
  ProbeKind kind = ProbeKind::kHello;
  int turn = 0;
  long seen = 0;
  bool operator==(const ProbeLine&) const = default;
};

std::string encode_probe_line(const ProbeLine& line);
// False for bytes that are not a whole, well-formed line.
bool decode_probe_line(std::string_view bytes, ProbeLine& line);

// What the probe file showed.
struct Findings {
  int turns = 0;          // turns expected: sides × turns each
  int stale_reads = 0;    // enter lines that counted fewer lines than stood before
  int missed_reads = 0;   // turns that read the other side's file short (missed_between)
  int lost_lines = 0;     // lines of turns missing, damaged or doubled
  int interleaved = 0;    // turns with another client's line inside
  int lines = 0;          // whole lines in the file
  bool safe() const {
    return stale_reads == 0 && missed_reads == 0 && lost_lines == 0 && interleaved == 0;
  }
};

// Stale reads shown by the two sides' own files (`first_side`, `second_side`):
// each turn's line holds how many lines of the other side's file it saw. At
// least this many turns read an old copy.
int missed_between(std::string_view first_side, std::string_view second_side);

// Judges the probe file's bytes for the two sides, each of which made `turns`
// turns numbered from 0.
Findings judge_probe(std::string_view bytes, uint32_t side_a, uint32_t side_b, int turns);

struct CheckOptions {
  std::vector<std::string> dirs;  // one (this host's side) or two (both sides here)
  int turns = 200;
  int wait_seconds = 60;  // for the other side to join and to finish
};

// The program: parses `args` (without the program name), runs the check, writes
// the report to `out` and problems to `err`. 0: safe; 1: unsafe; 2: bad
// arguments; 3: the check could not be run (a file could not be used, the other
// side never came).
int run_sharecheck(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace tamb::sharecheck
