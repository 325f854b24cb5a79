#include "logon/velan_program.h"

#include <cstdio>
#include <string>

#include "common/activity_log.h"
#include "common/clock.h"
#include "common/config_record.h"
#include "common/message_output.h"
#include "common/node_lock.h"
#include "common/reservation_file.h"
#include "common/sysop_message.h"
#include "common/version.h"
#include "doorkit/door.h"
#include "doorkit/door_arguments.h"
#include "doorkit/door_text.h"
#include "logon/logon_check.h"
#include "logon/logon_door.h"
#include "logon/result_file.h"

namespace tamb {
namespace {

// The door kit's session as the logon check sees it.
class KitLogonDoor : public doorkit::DoorTextOn<LogonDoor> {
 public:
  using DoorTextOn::DoorTextOn;
  int minutes_left() override { return door_.time().minutes_left(); }
  void drop_dtr() override {
    doorkit::SerialDriver& line = door_.serial();
    // Letting go of a BBS's pty or pipe leaves the caller connected to the BBS.
    if (!door_.state().local_mode && line.status().port_active && !line.status().can_hang_up)
      sysop_log_note("Hang-up: the caller's line is the BBS's (a pty, a pipe, a relay socket), "
                     "which velan cannot hang up; the BBS must end the refused call (--result "
                     "FILE tells it)\n");
    line.line_control().drop_dtr();
  }
};

constexpr char kHelp[] =
    "usage: velan configfile reservationfile dropfile [-n<node>] [PORT option]\n"
    "             [--result FILE] [--line LINE] [--charset SET]\n"
    "       velan --help | --version\n"
    "The logon check door: the BBS runs it at every logon, before its own menus.\n"
    "\n"
    "  configfile       the record kilto wrote (missing: defaults, grace period 10 minutes)\n"
    "  reservationfile  the reservation file shared with mobra (created when missing)\n"
    "  dropfile         the BBS's drop file for this caller: DOOR.SYS, DORINFOn.DEF,\n"
    "                   CALLINFO.BBS, GENERIC.SYS, PCBOARD.SYS, DOOR32.SYS or BBSDEV.DRP,\n"
    "                   by its name; \"-\" is the BBSDEV.DRP that $BBSDEV_DRP names\n"
    "  -n<node>         the node number; it replaces the node the drop file names\n"
    "  PORT:3F8:4       the caller's serial port by base and IRQ; PORT:F:1 is COM1\n"
    "                   (/dev/ttyS0) on the kernel's buffering. Without one the caller\n"
    "                   is on standard input and output, or on DOOR32.SYS's handle\n"
    "  --result FILE    write the decision to FILE for the BBS, one line: refused,\n"
    "                   shortened M (the minutes the session now has), honoured or\n"
    "                   none; an old FILE is removed at start, so no FILE means that\n"
    "                   nothing was decided (drop file unread, caller gone)\n"
    "  --line LINE      the caller's line, over every guess: stdio (standard\n"
    "                   input and output), socket:N or telnet:N (descriptor N,\n"
    "                   raw or telnet), tty:PATH (a serial tty), connect:HOST:PORT\n"
    "                   (a BBS that listens for its door; HOST must be loopback\n"
    "                   unless --allow-host HOST names it) or local (no caller);\n"
    "                   also --line=LINE\n"
    "  --charset SET    the caller's character set: IBM437 (the default: bytes as\n"
    "                   they are), UTF-8, or US-ASCII (look-alikes for CP437)\n"    "\n"
    "Files: the three files are opened by the paths given; velan.tmp is written beside\n"
    "the reservation file. tamb.lck, tamb.log, bank.<node> and the display files\n"
    "velanin.asc, vewel.asc, yesres.asc, othres.asc, shorten.asc and velanout.asc are\n"
    "looked for in the configuration's \"path to files\" (default: the current\n"
    "directory). On RemoteAccess: config.ra in \"path to config.ra\", exitinfo.bbs in\n"
    "the current directory.\n"
    "Messages for the sysop go to standard output or error; where that is the\n"
    "caller's line, to syslog (tag velan) or the file $VELANTRIX_SYSOP_LOG names.\n";

// The node lock could not be had: the sysop is told, and the status ends the
// program.
int report_lock_failure(const FileStatus& failure) {
  sysop_printf("%s", lock_failure_text(failure).c_str());
  return lock_exit_status(failure);
}

constexpr doorkit::DoorForm kVelanForm{.node_option = true, .result_option = true};

}  // namespace

int run_velan(int argc, const char* const* argv) {
  switch (doorkit::first_argument(argc, argv, kVelanForm)) {
    case doorkit::FirstArgument::kHelp:
      std::fputs(kHelp, stdout);
      std::fflush(stdout);
      return 0;
    case doorkit::FirstArgument::kVersion:
      std::fputs(version_line("velan").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    default:
      break;
  }
  // Standard output and error may be the caller's line: known at door_open.
  hold_sysop_text();
  doorkit::DoorArguments args = doorkit::parse_door_arguments(argc, argv, kVelanForm);
  if (!args.result_path.empty()) {
    const FileStatus cleared = clear_result(args.result_path);
    if (!cleared.ok()) sysop_report(cleared, "the old result stays");
  }

  ConfigRecord config;
  load_config(args.config_path, config, [](std::string_view message) {
    sysop_printf("%.*s\n", static_cast<int>(message.size()), message.data());
  });
  NodeLock lock(config);
  // Any other failure is not reported: a door that cannot create the file goes
  // on without it, and a scan of it will name what is wrong.
  const FileStatus created = create_if_missing(args.reservation_path, kVelanTempName, lock);
  if (ends_program(created)) return report_lock_failure(created);

  const Clock& clock = system_clock();
  doorkit::Door door("Velantrix");
  KitLogonDoor logon_door(door);
  MessageOutput out(logon_door, config, false);
  ActivityLog log(config, lock, clock, [&out](const FileStatus& failed) {
    if (failed.op() == FileOp::kOpen) out.put_line_text(kLogOpenFailed);
    sysop_report(failed, "the log line is lost");
  });
  LogonCheck check(config, lock, log, clock, logon_door, out, args.reservation_path);
  check.set_moment();

  door.set_kit_options(std::move(args.kit));
  const doorkit::OpenResult opened =
      door.door_open(args.drop_path, args.port_option(0), args.port_option(1));
  if (!opened.ok()) {
    doorkit::report_open_failure(opened, args.drop_path);
    return 0;
  }
  // What a prompt writes leaves in one write, when the door next waits.
  door.serial().gather_output(true);
  // From here the lock's waits run through the door: the caller keeps receiving
  // what was sent, and a hang-up, the time running out or the sysop ends them.
  lock.set_waiter([&door](int ms) {
    door.time().time_check();
    return door.wait_ms(ms);
  });
  lock.set_lock_waiter([&door](int fd, int ms) {
    door.time().time_check();
    return door.wait_fd(fd, ms);
  });
  const doorkit::DoorSession& session = door.session();
  check.set_caller({session.caller_name, session.first_name, session.bbs_name, session.node_text,
                    session.node_file_text});
  if (!args.result_path.empty()) {
    check.set_decision_hook([&args](const LogonDecision& decision) {
      const FileStatus written = write_result(args.result_path, decision);
      if (!written.ok()) sysop_report(written, "the BBS is not told the decision");
    });
  }
  const FileStatus checked = check.run(args.node);
  if (!checked.ok()) {
    // Ended where the lock failed, as the DOS door did: the session is not
    // closed, but what the caller was shown so far still reaches the line as
    // the door goes (~Door).
    return report_lock_failure(checked);
  }
  const FileStatus written_back = door.door_close();
  if (!written_back.ok()) sysop_report(written_back, doorkit::kPcboardNotWrittenBack);
  return 0;
}

}  // namespace tamb
