/*
 * Runs one caller's session at the reservation door: a greeting, the caller's own reservations,
 * then a menu loop that books, lists or cancels until the caller leaves, the session ends or the
 * lock fails. run() sets the level and names that booking needs, and list() refreshes the counts
 * that later limit booking and cancelling. The prompts pass a wish to leave back up the chain of
 * calls to run(). A booking or cancellation and its log line are made under one hold of the node
 * lock.
 */
#include "booking/booking_door.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "booking/access_windows.h"
#include "booking/cancellation.h"
#include "booking/reservation_listing.h"
#include "common/ascii_case.h"
#include "common/sysop_message.h"
#include "common/version.h"

namespace booking {

namespace {

constexpr const char kReservationNotSaved[] = "Sorry, your reservation could not be saved.";
constexpr const char kCancelNotSaved[] =
    "Sorry, the reservation file could not be rewritten; nothing was cancelled.";
constexpr const char kOutOfRange[] = "Reservation number out of range!";

}  // namespace

// The callbacks given to the lock and the log capture this object's address, so it must not move
// or go away while they can still be called.
BookingDoor::BookingDoor(BookingKit& kit, BookingCaller caller, tamb::ConfigRecord& config,
                         std::string reservation_path)
    : door_(kit),
      caller_(std::move(caller)),
      config_(config),
      reservation_path_(std::move(reservation_path)),
      out_(kit, config, true),
      // The lock's waits run through the door: the caller keeps receiving what
      // was sent, and a hang-up, the time running out or the sysop ends them.
      lock_(config, [this](int ms) { return door_.wait_ms(ms); }),
      log_(config, lock_, kit.clock(), [this](const tamb::FileStatus& failed) {
        if (failed.op() == tamb::FileOp::kOpen) out_.put_line_text(tamb::kLogOpenFailed);
        report_failure(failed, "the log line is lost");
      }) {
  // A lock let go by another node is handed over at once, the pump running.
  lock_.set_lock_waiter([this](int fd, int ms) { return door_.wait_fd(fd, ms); });
}

void BookingDoor::report_failure(const tamb::FileStatus& status, std::string_view consequence,
                                 const std::string& log_text) {
  tamb::report_file_failure(log_, status, consequence, log_text);
}

// A lock failure ends the session at once: the program closes the door session
// first, so that the BBS gets its line back in order, then tells the sysop.
BookingOutcome BookingDoor::run() {
  // The order matters: the file is created before the first listing reads it, and the caller's
  // level and names are set before the menu can take a booking.
  greet();
  // An empty sysop name is a drop file that does not give one, not a sysop.
  sysop_mode_ =
      caller_.is_sysop || (!caller_.sysop_name.empty() && caller_.name == caller_.sysop_name);
  // Any other failure is not reported: the door goes on without the file, as it
  // always has, and the listing below names what is wrong with one that cannot
  // be read.
  const tamb::FileStatus created =
      tamb::create_if_missing(reservation_path_, kCancelTempName, lock_);
  if (tamb::ends_program(created)) return {BookingEnd::kLockFailed, created};
  // list() leaves this count alone when the file cannot be opened, so it needs a starting value
  // here.
  own_pending_ = 0;
  list(ListMode::kOwn);
  // Both the question about daily repeats and the access windows compare against this level, so it
  // is set before the first menu round.
  caller_level_ = decimal_value(caller_.security_text);
  tamb::set_text(new_record_.holder, caller_.name);
  // Filled in only here and kept for the whole session, while store_reservation() sets the holder
  // again before each store.
  tamb::set_text(new_record_.booked_by, caller_.name);
  while (menu_round() == Next::kStay) {
  }
  // A lock failure leaves the menu loop with the same kLeave as an ordinary exit; the lock's own
  // status tells the two apart.
  if (!lock_.failure().ok()) return {BookingEnd::kLockFailed, lock_.failure()};
  return {};
}

void BookingDoor::greet() {
  door_.clear_screen();
  out_.show_display("mobrain");
  show_title();
  out_.put_line_text("Welcome to the Mobrasta.  With this program, you may reserve");
  out_.put_line_text("this BBS for your own personal use!");
  door_.put_newline();
  out_.put_line_text("Simply answer the following questions, and if no one else has the");
  out_.put_line_text("board reserved, it will be all yours at the desired date and time.");
  door_.put_newline();
  out_.put_line_text("You can cancel this process, and return to the BBS at any time by");
  out_.put_line_text("pressing return without entering any data.");
  door_.put_newline();
  const std::string zone(tamb::text_of(config_.time_zone));
  out_.put_line("All times are for the %s time zone.", zone.c_str());
  door_.press_enter();
}

void BookingDoor::show_title() {
  out_.put_line("Mobrasta %s", tamb::kSuiteVersion);
  door_.put_newline();
}

void BookingDoor::pause_and_title() {
  door_.press_enter();
  door_.clear_screen();
  // The count starts over along with the cleared screen, ahead of the title's lines.
  door_.set_line_counter(0);
  show_title();
}

// Returns kLeave so that a caller can show the farewell and leave in one statement.
BookingDoor::Next BookingDoor::leave_door() {
  out_.show_display("mobraout");
  return Next::kLeave;
}

// A null result means the answer was empty and the farewell has already been shown. Otherwise the
// pointer refers to the text read_line() gave, not to a copy, so it is to be used before the next
// read.
const std::string* BookingDoor::answer_or_leave() {
  const std::string& answer = door_.read_line();
  door_.put_newline();
  if (answer.empty()) {
    leave_door();
    return nullptr;
  }
  return &answer;
}

BookingDoor::Next BookingDoor::menu_round() {
  // An action may come back with kStay although the session ended during it; this test at the top
  // of the next round is what then leaves.
  if (ending()) return leave_door();
  out_.put_line_text("Select an option: ");
  out_.put_line_text("   E - Exit, and return to BBS");
  out_.put_line_text("   R - Make a reservation");
  out_.put_line_text("   C - Cancel your reservation(s)");
  out_.put_line_text("   L - List your reservation(s)");
  door_.put_text("Your choice? ");
  const std::string& answer = door_.read_line();
  // Only the first character counts, so "LIST" works like "L". An empty line becomes 0 and leaves
  // just as E does.
  const char choice = answer.empty() ? 0 : answer[0];
  door_.put_newline();
  switch (choice) {
    case 0:
    case 'E':
      return leave_door();
    case 'R':
      return make_reservation();
    case 'L':
      out_.paging = tamb::Paging::kOn;
      list(ListMode::kAsk);
      out_.paging = tamb::Paging::kOff;
      pause_and_title();
      break;
    case 'C':
      out_.paging = tamb::Paging::kOn;
      // The listing has to come first: it sets records_read_, the highest number cancel() accepts.
      // When it shows nothing, the question of what to cancel is skipped.
      list(ListMode::kOwn);
      if (listed_count_ > 0) {
        if (cancel() == Next::kLeave) return Next::kLeave;
        pause_and_title();
      }
      out_.paging = tamb::Paging::kOff;
      break;
    default:
      out_.put_line_text("You must select one of E, R, C, or L!");
      break;
  }
  return Next::kStay;
}

// ---------------------------------------------------------------- making

BookingDoor::Next BookingDoor::make_reservation() {
  // The count comes from the last listing, adjusted by this session's own bookings and
  // cancellations, not from a fresh read of the file. With a maximum of 3, a caller with 2 pending
  // goes on and one with 3 is refused.
  if (own_pending_ >= config_.max_reservations) {
    door_.put_newline();
    out_.put_line("   Sorry, you have the maximum number of pending reservations (%d)",
                  own_pending_);
    return Next::kStay;
  }
  EnteredDate date;
  if (!ask_date_and_time(date)) return Next::kLeave;

  WindowQuery query;
  // ask_date_and_time() leaves the choice of a daily booking in the record's date, so it is read
  // back from there. The weekday then keeps its default, which the windows ignore.
  query.daily = tamb::text_of(new_record_.date) == "DAILY";
  query.weekday = date.weekday;
  query.start_seconds = new_record_.start_seconds;
  query.caller_level = caller_level_;
  if (window_refuses(config_, query)) {
    out_.put_line_text("Your security level denies your reservation for this time.");
    return Next::kStay;
  }
  return store_reservation();
}

// Repeats all the questions until the caller confirms the answers, so N at the end starts again
// from the first one. False means the caller is leaving and has already seen the farewell, so it
// must not be shown again.
bool BookingDoor::ask_date_and_time(EnteredDate& date) {
  for (;;) {
    bool daily = false;
    // Callers below this level are not asked and can book only single dates; a level equal to it
    // is enough.
    if (caller_level_ >= config_.permanent_security) {
      door_.put_text("Is this reservation to be repeated daily (N/y)?");
      // Anything but exactly "Y", an empty line included, means a single date.
      daily = door_.read_line() == "Y";
      door_.put_newline();
    }
    if (daily) {
      date = EnteredDate{};
      tamb::set_text(new_record_.date, "DAILY");
    } else {
      if (!ask_date(date)) return false;
      tamb::set_text(new_record_.date, date.digits);
    }
    if (!ask_time()) return false;
    switch (confirmed()) {
      case Confirmed::kYes:
        return true;
      case Confirmed::kNo:
        break;
      case Confirmed::kLeft:
        return false;
    }
  }
}

bool BookingDoor::ask_date(EnteredDate& date) {
  for (;;) {
    door_.put_text("Enter the date that you wish to reserve time on this BBS (MM/DD/YY): ");
    const std::string* answer = answer_or_leave();
    if (!answer) return false;
    date = check_date(*answer);
    switch (date.check) {
      case DateCheck::kOk:
        return true;
      case DateCheck::kFormat:
        out_.put_line_text("The date must be entered in MM/DD/YY format, including the slashes!");
        door_.put_newline();
        break;
      case DateCheck::kInvalid:
        out_.put_line_text("Invalid date, try again");
        door_.put_newline();
        break;
    }
  }
}

// Writes the start time straight into new_record_, whereas ask_date() hands its result back
// because the weekday is needed for the window check.
bool BookingDoor::ask_time() {
  for (;;) {
    door_.put_text("Enter the time that you wish to reserve on this BBS (HH:MM): ");
    const std::string* answer = answer_or_leave();
    if (!answer) return false;
    const EnteredTime time = check_time(*answer);
    switch (time.check) {
      case TimeCheck::kOk:
        new_record_.start_seconds = time.start_seconds;
        return true;
      case TimeCheck::kFormat:
        out_.put_line_text("The time must be entered in HH:MM format, including the colon!");
        door_.put_newline();
        break;
      case TimeCheck::kHour:
        out_.put_line_text("The hour portion must be 00 to 23 inclusive!");
        break;
      case TimeCheck::kMinute:
        out_.put_line_text("The minute portion must be 00 to 59 inclusive!");
        break;
    }
  }
}

BookingDoor::Confirmed BookingDoor::confirmed() {
  for (;;) {
    door_.put_text("Is this information correct (N/y)? ");
    const int key = door_.wait_key();
    // Tested before the key is looked at, since the wait may have ended with the session and not
    // with a key press.
    if (ending()) {
      leave_door();
      return Confirmed::kLeft;
    }
    door_.put_newline();
    // Enter (13) leaves the door, as an empty answer does at the date and time prompts; it does
    // not count as N.
    if (key == 13) {
      leave_door();
      return Confirmed::kLeft;
    }
    // Either case of Y or N is accepted; after another key the loop asks again.
    switch (tamb::ascii_upper(key)) {
      case 'Y':
        return Confirmed::kYes;
      case 'N':
        return Confirmed::kNo;
    }
  }
}

BookingDoor::Next BookingDoor::store_reservation() {
  new_record_.status = 'P';
  tamb::set_text(new_record_.holder, caller_.name);
  tamb::FileStatus stored;
  {
    // One take for the record and its log line: a torn tail is cut and the record
    // written while no other node rewrites the file, and no booking is stored
    // whose log line then waits on the lock.
    tamb::NodeLockGuard guard(lock_);
    // Leaves without a message to the caller; run() finds the failure in lock_ and returns it as
    // the session's outcome.
    if (tamb::ends_program(guard.status())) return Next::kLeave;
    if (!guard.held()) {
      stored = guard.status();  // the session ended while waiting
    } else {
      stored = tamb::append_reservation(reservation_path_, new_record_);
      if (stored.ok())
        log_.write_log(caller_.name + " has reserved this board " + when_text(new_record_));
    }
  }
  // Comes after the guard's block, so the lock is let go before the caller is told and the failure
  // is reported.
  if (!stored.ok()) {
    out_.put_line_text(kReservationNotSaved);
    report_failure(
        stored, "the reservation was not stored",
        caller_.name + "'s reservation for " + when_text(new_record_) + " was not stored");
    // Reporting goes through log_, which can meet a lock failure of its own, and that ends the
    // session as well.
    if (log_.lock_failed()) return Next::kLeave;
    pause_and_title();
    return Next::kStay;
  }
  // Keeps the limit right without another listing: with a maximum of 3 and 2 pending, this makes 3
  // and the next R is refused.
  ++own_pending_;
  pause_and_title();
  return Next::kStay;
}

// ---------------------------------------------------------------- listing, cancelling

void BookingDoor::list(ListMode mode) {
  // Cleared before the early return below, so that after a failed open menu_round() sees nothing
  // listed and does not go on to cancel().
  listed_count_ = 0;
  records_read_ = 0;
  // The caller's own listing of a file unchanged since it was shown (the one at
  // the start, before C) is the same lines again.
  const bool again = mode == ListMode::kOwn && shown_.file.unchanged(reservation_path_);
  // Stays unopened when the kept lines are shown again; only the other branch reads from it.
  tamb::ReservationReader reader;
  if (!again && !reader.open(reservation_path_).ok()) {
    shown_.file.clear();
    if (!reader.status().missing()) report_failure(reader.status(), "no reservation is listed");
    return;
  }
  // Seen as it was when opened; kept only if it is still so once read, so that
  // a booking another node appends meanwhile is never left out.
  tamb::FileSnapshot opened;
  if (!again) {
    // Dropped before the reading starts, so a listing that is cut short cannot leave an older copy
    // in place.
    shown_.file.clear();
    // Without the snapshot (no descriptor to spare) the next listing reads the
    // file again.
    if (mode == ListMode::kOwn &&
        !opened.take(reader.files().duplicate(reader.fd()), reservation_path_, reader.files()).ok())
      opened.clear();
  }

  std::string selection = "Y";
  door_.put_newline();
  if (mode == ListMode::kOwn) {
    out_.put_line_text("You have the following reservations:");
  } else {
    door_.put_text("List (A)ll reservations, or just (Y)ours (Y/A)? ");
    const std::string& answer = door_.read_line();
    if (!answer.empty()) selection = answer;
  }
  own_pending_ = 0;
  // An empty answer keeps the "Y" set above; an answer other than exactly "Y" lists everyone's
  // reservations.
  const bool only_own = selection == "Y";
  if (only_own) {
    door_.put_newline();
    out_.put_line("   Reservation records for %s: ", caller_.name.c_str());
  }
  door_.put_newline();

  ListingRequest request{caller_.name, only_own, sysop_mode_};
  ListingCounts counts;
  if (again) {
    counts = shown_.counts;
    for (const std::string& line : shown_.lines) {
      // The line goes in as an argument and not as the format, so a percent sign in a name is
      // printed as it is.
      out_.put_line("%s", line.c_str());
      if (ending()) break;
    }
  } else {
    // Kept for a listing of some screens at most.
    constexpr size_t kKeptLines = 1000;
    std::vector<std::string> lines;
    // Turns false as soon as the copy in lines is incomplete: at the 1001st line, when the session
    // ends or when a read fails. Only a whole copy may stand in for a later listing.
    bool whole = true;
    counts = list_reservations(reader, request, [&](const std::string& line) {
      out_.put_line("%s", line.c_str());
      if (lines.size() < kKeptLines) lines.push_back(line);
      else whole = false;
      if (ending()) whole = false;
      // Returning false stops the listing, so a caller who is gone does not hold the door through
      // a long file.
      return !ending();
    });
    if (reader.read_failed()) {
      whole = false;
      report_failure(reader.status(), "the reservations after it are not listed");
    }
    reader.close();
    // The snapshot is taken only in kOwn mode, so a listing made with L is not kept, even when the
    // caller chose just their own.
    if (whole && !reader.torn_tail() && opened.valid() && opened.unchanged(reservation_path_)) {
      shown_.file = std::move(opened);
      shown_.lines = std::move(lines);
      shown_.counts = counts;
    }
  }
  own_pending_ = counts.own_pending;
  listed_count_ = counts.listed;
  records_read_ = counts.records_read;
  if (listed_count_ == 0) {
    out_.put_line_text("     No reservation records found!");
    door_.put_newline();
  }
}

BookingDoor::Next BookingDoor::cancel() {
  door_.put_text("Which reservation do you wish to cancel? ");
  const std::string answer = door_.read_line();
  door_.put_newline();
  if (answer.empty()) return Next::kStay;
  const long place = decimal_value(answer);
  // A first check against the last listing: with 12 records read, 0 and 13 are refused here and 12
  // goes on. cancel_reservation() can still answer kOutOfRange, as another node may have changed
  // the file since.
  if (place < 1 || place > records_read_) {
    out_.put_line_text(kOutOfRange);
    return Next::kStay;
  }

  CancelOutcome outcome;
  {
    // One take for the rewrite and its log line.
    tamb::NodeLockGuard guard(lock_);
    if (tamb::ends_program(guard.status())) return Next::kLeave;
    // Failure is assumed until the lock is held. If the session ends during the wait, this outcome
    // stands and the switch below tells the caller that nothing was cancelled.
    outcome = {CancelResult::kRewriteFailed, false, guard.status()};
    if (guard.held()) {
      outcome = cancel_reservation(reservation_path_, place, caller_.name, sysop_mode_, lock_);
      if (outcome.result == CancelResult::kDeleted)
        log_.write_log(caller_.name + ", cancelled 1 (all) reservations");
    }
  }
  int deleted = 0;
  // The cases that return have already said what happened or stay silent for a missing file. Those
  // that break go on to the closing count, which is 0 for someone else's reservation and 1 for a
  // deleted one.
  switch (outcome.result) {
    case CancelResult::kNotOpened:
      if (!outcome.status.missing()) report_failure(outcome.status, "nothing was cancelled");
      return Next::kStay;
    case CancelResult::kRewriteFailed:
      out_.put_line_text(kCancelNotSaved);
      report_failure(outcome.status, "nothing was cancelled");
      return Next::kStay;
    case CancelResult::kOutOfRange:
      out_.put_line_text(kOutOfRange);
      return Next::kStay;
    case CancelResult::kNotYours:
      out_.put_line_text("This reservation is NOT yours!.  You can't delete it.");
      break;
    case CancelResult::kDeleted:
      // The record is gone even when the status is a failure, so the failure is reported and the
      // count still says 1.
      if (!outcome.status.ok())
        report_failure(outcome.status, "the cancellation may not survive a power loss");
      deleted = 1;
      // The sysop may cancel someone else's; only the caller's own count drops.
      if (outcome.caller_held_it) --own_pending_;
      break;
  }
  door_.put_newline();
  out_.put_line("%d reservation(s) deleted.", deleted);
  return Next::kStay;
}

}  // namespace booking
