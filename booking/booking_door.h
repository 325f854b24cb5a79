// The booking door's session once the door is open: greeting, the caller's own
// listing, and the E/R/C/L menu for making, listing and cancelling reservations.
// Every way out of the menu goes through leave_door, which shows the farewell
// display file; a session that is ending (hang-up, time up, sysop) leaves at the
// next question, and a node lock that failed for good at once. run() returns how
// it ended; the caller closes the door session and ends the program with the
// outcome's status.
#pragma once

#include <string>
#include <vector>

#include "booking/booking_kit.h"
#include "booking/entry_checks.h"
#include "booking/reservation_listing.h"
#include "common/activity_log.h"
#include "common/config_record.h"
#include "common/message_output.h"
#include "common/node_lock.h"
#include "common/reservation_file.h"

namespace booking {

class BookingDoor {
 public:
  // `kit` is an open session. The configuration's lock fields are the node
  // lock's state.
  BookingDoor(BookingKit& kit, BookingCaller caller, tamb::ConfigRecord& config,
              std::string reservation_path);

  // The greeting and the menu, until the caller leaves or the session ends.
  BookingOutcome run();

 private:
  enum class ListMode { kOwn, kAsk };
  // After a step of the menu: on to the next question, or out of the menu (the
  // caller left and saw the farewell, or the node lock failed for good).
  enum class Next { kStay, kLeave };
  enum class Confirmed { kYes, kNo, kLeft };

  void greet();
  Next menu_round();
  Next make_reservation();
  // The date and time questions and the confirmation; true once confirmed,
  // false when the caller left.
  bool ask_date_and_time(EnteredDate& date);
  bool ask_date(EnteredDate& date);
  bool ask_time();
  Confirmed confirmed();
  Next store_reservation();
  void list(ListMode mode);
  Next cancel();
  void show_title();
  void pause_and_title();
  // Shows the farewell: the menu is left.
  Next leave_door();
  // A file failure, by the doors' one road (report_file_failure).
  void report_failure(const tamb::FileStatus& status, std::string_view consequence,
                      const std::string& log_text = std::string());
  bool ending() const { return door_.ending(); }
  // read_line, or leave_door and null when the answer is empty (the caller's
  // way out).
  const std::string* answer_or_leave();

  BookingKit& door_;
  const BookingCaller caller_;
  tamb::ConfigRecord& config_;
  const std::string reservation_path_;
  tamb::MessageOutput out_;
  tamb::NodeLock lock_;
  tamb::ActivityLog log_;

  bool sysop_mode_ = false;
  int32_t caller_level_ = 0;
  int own_pending_ = 0;
  int listed_count_ = 0;
  int records_read_ = 0;
  // The caller's own listing as last shown, with the file it was read from: while
  // that file is unchanged, the listing is shown again without reading it.
  struct ShownListing {
    tamb::FileSnapshot file;
    std::vector<std::string> lines;
    ListingCounts counts;
  };
  ShownListing shown_;
  tamb::ReservationRecord new_record_;
};

}  // namespace booking
