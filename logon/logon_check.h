// The logon check: for the caller who is logging on and the moment fixed at
// start, it scans the reservation file and honours the caller's own reservation,
// refuses the caller while somebody else's is active, shortens the session so a
// coming reservation of somebody else starts on time, or lets the caller go on.
// Afterwards it marks the honoured record and drops reservations whose day has
// passed.
//
// Everything the caller sees goes through the LogonDoor; files are read and
// rewritten under the node lock. One LogonCheck serves one run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/activity_log.h"
#include "common/clock.h"
#include "common/config_record.h"
#include "common/message_output.h"
#include "common/node_lock.h"
#include "common/reservation_file.h"
#include "logon/logon_door.h"

namespace tamb {

constexpr const char kVelanTempName[] = "velan.tmp";

// Whole texts, ignoring ASCII letter case.
bool same_name(std::string_view a, std::string_view b);

// The decision state the lookup leaves for the rest of the run.
struct LookupState {
  bool access_allowed = true;
  bool honoured = false;
  long honoured_position = -1;       // 0 = header record
  ReservationRecord current{};       // after an honour: the honoured record, status 'I'
  ReservationRecord honoured_scan{}; // the honoured record exactly as it was read
  std::optional<int32_t> next_start; // earliest later start of another caller today
  int active_count = 0;              // pending records of today or DAILY
  int32_t blocking_start = 0;        // start of the record that denied access
  std::optional<int> shorten_to;     // M, when the session is to be shortened
};

// What the check decided, in the terms a BBS acts on (velan --result).
struct LogonDecision {
  enum class Kind { kNone, kHonoured, kShortened, kRefused };
  Kind kind = Kind::kNone;
  int minutes = 0;  // kShortened: the minutes the session now has
};
LogonDecision decision_of(const LookupState& state);
// One LF-terminated line: "refused", "shortened M", "honoured" or "none".
std::string decision_line(const LogonDecision& decision);

class LogonCheck {
 public:
  LogonCheck(ConfigRecord& config, NodeLock& lock, ActivityLog& log, const Clock& clock,
             LogonDoor& door, MessageOutput& out, std::string reservation_path);

  // Reads the date and time once; every later step uses these.
  void set_moment();
  void set_caller(CallerInfo caller) { caller_ = std::move(caller); }
  // Called once the lookup has decided, before the caller is shown the outcome;
  // not called when the session ended before the file was looked at.
  void set_decision_hook(std::function<void(const LogonDecision&)> hook) {
    decision_hook_ = std::move(hook);
  }
  const CallerInfo& caller() const { return caller_; }

  // Steps after door_open, in order, up to (not including) door_close. `node`
  // from the command line replaces the node text when above 0. Not ok when a
  // take of the node lock failed for good: the run stopped there, and the
  // program ends as the status says (lock_exit_status).
  FileStatus run(int node);

  void welcome_banner();
  // Scans the file under the node lock, then carries out an honour or a
  // shortening (the caller's prompts wait outside the lock).
  void look_up();
  void deny();
  void shorten(int minutes);
  // Logs the honour and marks the honoured record "I" under one take of the node
  // lock; a DAILY record is logged but not marked (it stays the caller's
  // reservation for every day).
  void mark_honoured();
  void purge_passed();
  // Deletes this node's stale bank file.
  void clear_stale_bank();

  const LookupState& state() const { return state_; }
  const std::string& today() const { return today_; }
  int32_t now() const { return now_; }
  // What went wrong in the last failed rewrite, for the sysop.
  const FileStatus& rewrite_failure() const { return rewrite_failure_; }

 private:
  // A take of the node lock failed for good: nothing more is done or shown.
  bool stopped() const { return !lock_.failure().ok(); }
  void scan_reservations();
  void honour_outcome();
  bool bank_allowed();
  // The drop file's node is longer than its field (123 read as "12"): why no
  // bank file may be used, else success.
  FileStatus cut_node() const;
  void apply_flags(const std::array<char, config_layout::kFlagSize>& flag);
  void report_rewrite(const RewriteOutcome& outcome);
  void report_unusable_ra_file(const FileStatus& why);
  // config.ra of an unknown version: the sysop reads which.
  void report_ra_version(const FileStatus& why);
  // A file failure, by the doors' one road (report_file_failure).
  void report_failure(const FileStatus& status, std::string_view consequence,
                      const std::string& log_text = std::string());

  // What the lookup's pass saw, so that the marking and the purge need not read
  // the file again while it is unchanged.
  struct ScanSummary {
    FileSnapshot file;  // the file scanned, kept open
    bool whole = false; // read to its end: no torn tail, no read error
    long oldest_date = 0;  // smallest date number of a record the purge may drop
  };

  ConfigRecord& config_;
  NodeLock& lock_;
  ActivityLog& log_;
  const Clock& clock_;
  LogonDoor& door_;
  MessageOutput& out_;
  std::string reservation_path_;
  CallerInfo caller_;

  LocalTime moment_{};
  std::string today_;
  int32_t now_ = 0;
  LookupState state_;
  ScanSummary scan_;
  FileStatus rewrite_failure_;
  bool node_refusal_reported_ = false;
  bool looked_up_ = false;
  std::function<void(const LogonDecision&)> decision_hook_;
};

}  // namespace tamb
