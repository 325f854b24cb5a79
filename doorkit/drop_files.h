// Drop-file readers: DOOR.SYS, DORINFOn.DEF, CALLINFO.BBS, GENERIC.SYS,
// PCBOARD.SYS (long and short layouts), DOOR32.SYS and BBSDEV.DRP, each filling
// DoorSession. A short or malformed file leaves fields empty or zero; no reader
// reads past its data or writes a text longer than its field. read_drop_file
// (drop_files.cc) chooses the format by name, opens the file and hands it to the
// format's reader, one file each: door_sys.cc, dorinfo_def.cc, callinfo_bbs.cc,
// generic_sys.cc, door32_sys.cc, pcboard_sys.cc, bbsdev_drop.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "doorkit/open_result.h"
#include "doorkit/pcboard_sys.h"
#include "doorkit/session.h"

namespace doorkit {

// The format named by the path, searched in an upper-cased copy in the order
// PCBOARD, CALLINFO.BBS, DORINFO, DOOR.SYS, GENERIC.SYS, DOOR32.SYS, BBSDEV.DRP. For DORINFO,
// `dorinfo_node` receives the character after "DORINFO" (empty when none).
DropFormat drop_format_of(std::string_view path, std::string* dorinfo_node = nullptr);

// Splits line-oriented drop-file data as the kit does: a line ends at CR LF or at a
// bare LF; a lone CR stays in the text; Ctrl-Z ends the data.
std::vector<std::string> split_drop_lines(std::string_view data);

// The line readers, one file each: fill `s` from the file's data (at most 4095
// bytes are used).
void read_door_sys(std::string_view data, DoorSession& s);
void read_callinfo(std::string_view data, DoorSession& s);
void read_dorinfo(std::string_view data, DoorSession& s);
void read_generic_sys(std::string_view data, DoorSession& s);
void read_door32_sys(std::string_view data, DoorSession& s);
// PCBOARD.SYS's reader, read_pcboard, is declared in pcboard_sys.h.

struct PcboardFile;  // pcboard_sys.h

// Opens and reads the drop file at `path` (the path exactly as given) in the
// format its name chooses; PCBOARD.SYS stays open with a write lock in
// `pcboard` (null: it is closed once read). `clock_text` is the door's start
// time HH:MM:SS, which becomes logon_time_text for line-oriented files. Returns
// a DoorError code.
// The drop-file argument "-" means the BBSDEV.DRP named by the BBSDEV_DRP
// environment variable (read as BBSDEV.DRP whatever its name). `now_epoch` is
// the present moment (seconds since 1970, UTC), which BBSDEV.DRP's time of forced
// logoff is counted from. A refused BBSDEV.DRP says why in s.open_refusal.
inline constexpr const char* kBbsdevFromEnvironment = "-";
// The file is read through `files`.
DoorError read_drop_file(const std::string& path, const std::string& clock_text, DoorSession& s,
                         int64_t now_epoch = 0, PcboardFile* pcboard = nullptr,
                         tamb::Files& files = tamb::posix_files());

}  // namespace doorkit
