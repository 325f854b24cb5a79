/*
 * Runs the program from its command line to its exit status. Help, version and the sysop's listing
 * are answered first and never open a door session. Otherwise the configuration is loaded, the
 * session opened from the drop file, and the booking menu run through a kit that passes its reads
 * and waits on to the door. Messages for the sysop are kept apart from standard output wherever
 * that may carry the listing or the caller's line, so the calls that arrange this come before the
 * configuration is loaded.
 */
#include "booking/mobra_program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "booking/booking_door.h"
#include "booking/sysop_listing.h"
#include "common/config_record.h"
#include "common/node_lock.h"
#include "common/outside_text.h"
#include "common/sysop_message.h"
#include "common/version.h"
#include "doorkit/door.h"
#include "doorkit/door_arguments.h"
#include "doorkit/door_text.h"

namespace booking {

namespace {

// Both the look at the first argument and the full parse take this same form, so they agree on
// which options exist.
constexpr doorkit::DoorForm kMobraForm{.list_option = true};

constexpr char kHelp[] =
    "usage: mobra configfile reservationfile dropfile [PORT option]\n"
    "             [--line LINE] [--charset SET]\n"
    "       mobra --list configfile reservationfile [--all] [--json]\n"
    "       mobra --help | --version\n"
    "The booking door: the BBS runs it from a menu; callers make, list and cancel\n"
    "reservations of the board.\n"
    "\n"
    "  configfile       the record kilto wrote (missing: defaults)\n"
    "  reservationfile  the reservation file shared with velan (created when missing)\n"
    "  dropfile         the BBS's drop file for this caller: DOOR.SYS, DORINFOn.DEF,\n"
    "                   CALLINFO.BBS, GENERIC.SYS, PCBOARD.SYS, DOOR32.SYS or BBSDEV.DRP,\n"
    "                   by its name; \"-\" is the BBSDEV.DRP that $BBSDEV_DRP names\n"
    "  PORT:3F8:4       the caller's serial port by base and IRQ; PORT:F:1 is COM1\n"
    "                   (/dev/ttyS0) on the kernel's buffering. Without one the caller\n"
    "                   is on standard input and output, or on DOOR32.SYS's handle\n"
    "  --line LINE      the caller's line, over every guess: stdio (standard\n"
    "                   input and output), socket:N or telnet:N (descriptor N,\n"
    "                   raw or telnet), tty:PATH (a serial tty) or local (no\n"
    "                   caller); also --line=LINE\n"
    "  --charset SET    the caller's character set: IBM437 (the default: bytes as\n"
    "                   they are), UTF-8, or US-ASCII (look-alikes for CP437)\n"
    "\n"
    "  --list           for the sysop, outside any session: the pending reservations\n"
    "                   as a table (place as the door numbers it, status, date,\n"
    "                   start, holder). It only reads and creates no file; when\n"
    "                   multinode it opens the file under the doors' node lock.\n"
    "  --all            with --list: honoured and every other record but the header\n"
    "  --json           with --list: JSON, one object a line, dates as YYYY-MM-DD\n"
    "\n"
    "Files: the three files are opened by the paths given; mobra.tmp is written beside\n"
    "the reservation file. tamb.lck, tamb.log and the display files mobrain.asc and\n"
    "mobraout.asc are looked for in the configuration's \"path to files\" (default:\n"
    "the current directory).\n";

// The booking door's kit on the door kit's session.
class DoorBookingKit : public doorkit::DoorTextOn<BookingKit> {
 public:
  using DoorTextOn::DoorTextOn;
  // The result refers to the door's own command buffer and is not a copy: text needed after a
  // further read has to be copied first.
  const std::string& read_line() override {
    door_.input().read_line();
    return door_.input().command_buffer;
  }
  int wait_key() override { return door_.input().wait_key(); }
  bool ending() const override { return door_.state().leave_flag; }
  // The time check comes before the wait here and in wait_fd, so a menu that only waits still has
  // the session's time looked at.
  bool wait_ms(int ms) override {
    door_.time().time_check();
    return door_.wait_ms(ms);
  }
  bool wait_fd(int fd, int ms) override {
    door_.time().time_check();
    return door_.wait_fd(fd, ms);
  }
  const tamb::Clock& clock() const override { return door_.clock(); }
};

constexpr char kListUsage[] =
    "Usage: mobra --list <configuration file> <reservation file> [--all] [--json]\n";

// The reason a file could not be opened, in the sysop's words.
std::string open_failure(const tamb::FileStatus& status) {
  if (status.is_not_regular()) return "not a regular file";
  // A refusal has no errno: its own words say why.
  if (status.is_refused()) return tamb::sysop_plain_text(status.message());
  return std::strerror(status.error_number());
}

void to_stderr(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

// `mobra --list CONFIG RESFILE [--all] [--json]`, the sysop's listing: the exit
// status. Standard output is the listing, which a script may read: messages go
// to standard error, as they do when the caller's line is there.
int run_listing(int argc, const char* const* argv) {
  // argv[1] is "--list".
  std::vector<std::string> files;
  bool all = false, json = false;
  // Options may stand before, between or after the files. Whatever is not a known option counts as
  // a file, so a misspelt option beside two files makes three and ends in the usage text.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.size() != 2) {
    std::fputs(kListUsage, stdout);
    return 1;
  }
  tamb::set_caller_on_stdout();
  tamb::ConfigRecord config;
  // The result is not looked at: the listing goes on with what the record then holds, and a
  // problem is told on standard error.
  tamb::load_config(files[0], config, to_stderr);
  tamb::ReservationReader reader;
  const SysopListingOpen opened = open_for_sysop_listing(config, files[1], reader);
  // The lock is judged before the file, because the file is not even tried when the lock was not
  // obtained.
  if (!opened.lock.ok()) {
    std::fputs(tamb::lock_failure_text(opened.lock).c_str(), stderr);
    return tamb::lock_exit_status(opened.lock);
  }
  // A missing lock file is only a note; the listing still follows.
  if (opened.lock_file_missing) {
    std::fprintf(stderr, "%s does not exist: listed without the node lock%s\n",
                 tamb::sysop_plain_text(opened.lock_path).c_str(),
                 tamb::text_of(config.files_path).empty()
                     ? " (\"path to files\" is not set: each door locks tamb.lck in the "
                       "directory it is started in)"
                     : "");
  }
  if (!opened.file.ok()) {
    std::fprintf(stderr, "Unable to open %s: %s\n", tamb::sysop_plain_text(files[1]).c_str(),
                 open_failure(opened.file).c_str());
    return 1;
  }
  // The listing's pieces go out whole; static, since stdout outlives this frame.
  static char out_buffer[kListingPieceBytes];
  // setvbuf must come before the first output on a stream. The one earlier write to standard
  // output, the usage text, returns straight away.
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  bool written = true;
  // The record count taken from the file's size only sets the width of the place column: 120
  // records keep the minimum of 5, 100000 need 6.
  ListingWriter writer(
      json ? ListingWriter::Format::kJson : ListingWriter::Format::kTable,
      static_cast<long>(reader.size_at_open() / static_cast<off_t>(tamb::kReservationRecordSize)),
      [&written](std::string_view piece) {
        // After one short write the later pieces are dropped, so the output never goes on behind a
        // gap.
        if (written && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
          written = false;
      });
  const bool read_ok =
      for_each_listed(reader, all, [&writer](const ListedReservation& r) { writer.row(r); });
  // finish() is left out on a read error, so a JSON array cut short stays unclosed and a script
  // cannot take it for the whole file. Rows still held by the writer are not put out.
  if (!read_ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "Unable to read %s: %s\n", tamb::sysop_plain_text(files[1]).c_str(),
                 std::strerror(reader.status().error_number()));
    return 1;
  }
  writer.finish();
  // With full buffering a full disk or a closed pipe may show only at this flush, so its result
  // counts as much as that of the writes.
  if (!written || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "Unable to write the listing: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int run_mobra(int argc, const char* const* argv) {
  switch (doorkit::first_argument(argc, argv, kMobraForm)) {
    case doorkit::FirstArgument::kHelp:
      std::fputs(kHelp, stdout);
      std::fflush(stdout);
      return 0;
    case doorkit::FirstArgument::kVersion:
      std::fputs(tamb::version_line("mobra").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case doorkit::FirstArgument::kList:
      return run_listing(argc, argv);
    case doorkit::FirstArgument::kNone:
      break;
  }
  doorkit::DoorArguments args = doorkit::parse_door_arguments(argc, argv, kMobraForm);
  if (!args.files_given) {
    // Without its three files the door never starts a session: this is for the
    // sysop who set the command line up, on standard output.
    std::printf(
        "Usage: mobra <configuration file> <reservation file> <drop file path> [PORT "
        "options]\n");
    std::fflush(stdout);
    return 1;
  }
  // Standard output and error may be the caller's line: known at door_open.
  tamb::hold_sysop_text();

  tamb::ConfigRecord config;
  // A message from here goes through sysop_printf, which is why the sysop's text is put on hold
  // first: the session that settles where it may go is not open yet.
  const bool config_read =
      tamb::load_config(args.config_path, config, [](std::string_view message) {
        tamb::sysop_printf("%.*s\n", static_cast<int>(message.size()), message.data());
      });

  doorkit::Door door("Mobra");
  // The notice is one of the door's message lines, shown to the sysop only; its
  // line end still counts towards the first page of a paged listing.
  if (!config_read) door.output().set_line_counter(door.output().line_counter() + 1);
  // Only the kit options are moved out of args; its paths and port options are still read below.
  door.set_kit_options(std::move(args.kit));
  const doorkit::OpenResult opened =
      door.door_open(args.drop_path, args.port_option(0), args.port_option(1));
  if (!opened.ok()) {
    doorkit::report_open_failure(opened, args.drop_path);
    return 0;
  }
  // What a prompt writes leaves in one write, when the door next waits.
  door.serial().gather_output(true);
  DoorBookingKit kit(door);
  const doorkit::DoorSession& session = door.session();
  // The menu works on the kit and the kit on the door. Locals are destroyed in reverse order, so
  // the three must stay declared in this order.
  BookingDoor booking_door(kit,
                           BookingCaller{session.caller_name, session.sysop_name,
                                         session.caller_is_sysop, session.security_text},
                           config, args.reservation_path);
  const BookingOutcome outcome = booking_door.run();
  // The session is closed whatever the outcome, and before either report is made. A drop file that
  // could not be written back is reported but leaves the exit status alone; a lock failure sets
  // it.
  const tamb::FileStatus written_back = door.door_close();
  if (!written_back.ok()) tamb::sysop_report(written_back, doorkit::kPcboardNotWrittenBack);
  if (outcome.end == BookingEnd::kLockFailed) {
    tamb::sysop_printf("%s", tamb::lock_failure_text(outcome.lock_failure).c_str());
    return tamb::lock_exit_status(outcome.lock_failure);
  }
  return 0;
}

}  // namespace booking
