/*
 * Picks a drop file's format from its path and loads the file into the session. read_drop_file
 * sends PCBOARD.SYS to open_pcboard_sys and the other known names to open_line_file, which reads
 * the bytes, closes the file and passes them to the format's reader. Fields that do not depend on
 * the file's contents, such as the DORINFO node and the start time, are filled in after the
 * reader, so they win over what it stored.
 */
#include "doorkit/drop_files.h"

#include <unistd.h>

#include <cstdlib>

#include "common/ascii_case.h"
#include "doorkit/bbsdev_drop.h"
#include "doorkit/drop_fields.h"
#include "doorkit/pcboard_sys.h"

namespace doorkit {

namespace fs = field_size;

namespace {

DoorError open_line_file(tamb::Files& files, const std::string& path, DropFormat format,
                         const std::string& node, const std::string& clock_text, int64_t now_epoch,
                         DoorSession& s) {
  DoorError error = kDoorOk;
  int fd = open_drop_file(files, path, false, s, error);
  if (fd < 0) return error;
  std::string data;
  bool read_ok = read_drop_data(files, fd, kLineFileLimit, &data);
  // Nothing below needs the descriptor, so every later return leaves none open.
  static_cast<void>(files.close(fd));  // only read
  if (!read_ok) return kDropNotRead;

  // Set before the switch so that a reader can still change them.
  s.screen_starts_on = true;
  s.short_pcboard = false;
  switch (format) {
    case DropFormat::kDoorSys:
      read_door_sys(data, s);
      break;
    case DropFormat::kCallinfo:
      read_callinfo(data, s);
      break;
    case DropFormat::kDorinfo:
      read_dorinfo(data, s);
      s.node_text = node.substr(0, fs::kNodeText);
      s.node_file_text = s.node_text;
      break;
    case DropFormat::kGenericSys:
      read_generic_sys(data, s);
      break;
    case DropFormat::kDoor32:
      read_door32_sys(data, s);
      break;
    case DropFormat::kBbsdev:
      // A refusal leaves here before the start time and drop_text_read are set.
      if (!read_bbsdev_drp(data, now_epoch, s, &s.open_refusal)) return kDropNotRead;
      break;
    default:
      break;
  }
  // The door's own start time, whatever the file said.
  s.start_time_text = clock_text.substr(0, fs::kClockText);
  s.logon_time_text = clock_text.substr(0, fs::kTimeText);
  s.drop_text_read = true;
  return kDoorOk;
}

}  // namespace

DropFormat drop_format_of(std::string_view path, std::string* dorinfo_node) {
  std::string upper(path);
  for (char& c : upper) c = static_cast<char>(tamb::ascii_upper(c));
  static constexpr struct {
    const char* name;
    DropFormat format;
  } kNames[] = {
      {"PCBOARD", DropFormat::kPcboard},        {"CALLINFO.BBS", DropFormat::kCallinfo},
      {"DORINFO", DropFormat::kDorinfo},        {"DOOR.SYS", DropFormat::kDoorSys},
      {"GENERIC.SYS", DropFormat::kGenericSys}, {"DOOR32.SYS", DropFormat::kDoor32},
      {"BBSDEV.DRP", DropFormat::kBbsdev},
  };
  if (dorinfo_node) dorinfo_node->clear();
  // Table order decides, not the place in the path: "/DOOR.SYS.d/DORINFO2.DEF" is DORINFO.
  // Directory names count too.
  for (const auto& n : kNames) {
    size_t at = upper.find(n.name);
    if (at == std::string::npos) continue;
    // 7 is the length of "DORINFO"; a path that ends there gives an empty node, as substr accepts
    // a start equal to the size.
    if (n.format == DropFormat::kDorinfo && dorinfo_node) {
      *dorinfo_node = upper.substr(at + 7, 1);
    }
    return n.format;
  }
  return DropFormat::kNone;
}

DoorError read_drop_file(const std::string& path, const std::string& clock_text, DoorSession& s,
                         int64_t now_epoch, PcboardFile* pcboard, tamb::Files& files) {
  // Tested before the name search, which would find no format in "-".
  if (path == kBbsdevFromEnvironment) {
    const char* from_env = std::getenv("BBSDEV_DRP");
    // Set first, so the session names the format even when the variable is unset or empty.
    s.drop_format = DropFormat::kBbsdev;
    if (from_env == nullptr || *from_env == '\0') {
      s.open_refusal = "BBSDEV_DRP names no drop file";
      return kDropNotOpened;
    }
    return open_line_file(files, from_env, DropFormat::kBbsdev, "", clock_text, now_epoch, s);
  }
  std::string node;
  const DropFormat format = drop_format_of(path, &node);
  s.drop_format = format;
  if (format == DropFormat::kNone) return kDropUnknown;
  if (format == DropFormat::kPcboard) {
    PcboardFile read_only_once;
    return open_pcboard_sys(path, s, pcboard ? *pcboard : read_only_once, files);
  }
  return open_line_file(files, path, format, node, clock_text, now_epoch, s);
}

}  // namespace doorkit
