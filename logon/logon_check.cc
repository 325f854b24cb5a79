#include "logon/logon_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/outside_text.h"
#include "common/remote_access.h"
#include "common/sysop_message.h"
#include "common/time_bank.h"
#include "common/version.h"

namespace tamb {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_daily(const ReservationRecord& record) { return text_of(record.date) == "DAILY"; }

// The same reservation as scanned: every byte but the status, which another
// node may have changed meanwhile.
bool same_reservation(const ReservationRecord& a, const ReservationRecord& b) {
  return a.date == b.date && a.start_seconds == b.start_seconds && a.holder == b.holder &&
         a.booked_by == b.booked_by;
}

// The records from `from` on that need nothing but the purge's note, as the
// scan's loop below judges them, with a plain eight-digit date: that date goes
// into `oldest_plain`. Stops at the first other record (today's or DAILY and
// pending, or a date to read as a number) and gives its index, or `count`. On
// its own, without a call, the loop keeps its figures in registers: inside the
// scan the oldest date went through memory at every record.
[[gnu::noinline]] size_t skim_records(const uint8_t* first, size_t count, size_t from,
                                      uint64_t today, bool have_today, uint64_t& oldest_plain) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0, kZeros = 0x3030303030303030,
                     kSix = 0x0606060606060606;
  uint64_t daily, daily_mask;
  std::memcpy(&daily, "DAILY\0\0", 8);
  std::memcpy(&daily_mask, "\xff\xff\xff\xff\xff\xff\0", 8);
  uint64_t plain = oldest_plain;
  size_t i = from;
  for (; i < count; ++i) {
    const uint8_t* r = first + i * kReservationRecordSize;
    uint64_t date;
    std::memcpy(&date, r + reservation_layout::kDate, 8);
    const uint8_t status = r[reservation_layout::kStatus];
    const bool is_daily = (date & daily_mask) == daily;
    if ((status == 'P' || status == 'E') && ((have_today && date == today) || is_daily)) break;
    if (status == 'H' || is_daily) continue;
    const uint8_t ninth = r[reservation_layout::kDate + 8];
    if ((date & kHigh) != kZeros || ((date + kSix) & kHigh) != kZeros ||
        (ninth >= '0' && ninth <= '9'))
      break;
    plain = std::min(plain,
                     std::endian::native == std::endian::little ? __builtin_bswap64(date) : date);
  }
  oldest_plain = plain;
  return i;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

LogonDecision decision_of(const LookupState& state) {
  using Kind = LogonDecision::Kind;
  if (!state.access_allowed) return {Kind::kRefused, 0};
  if (state.honoured) return {Kind::kHonoured, 0};
  if (state.shorten_to) return {Kind::kShortened, *state.shorten_to};
  return {Kind::kNone, 0};
}

std::string decision_line(const LogonDecision& decision) {
  switch (decision.kind) {
    case LogonDecision::Kind::kRefused:
      return "refused\n";
    case LogonDecision::Kind::kHonoured:
      return "honoured\n";
    case LogonDecision::Kind::kShortened:
      return "shortened " + std::to_string(decision.minutes) + "\n";
    case LogonDecision::Kind::kNone:
      break;
  }
  return "none\n";
}

LogonCheck::LogonCheck(ConfigRecord& config, NodeLock& lock, ActivityLog& log,
                       const Clock& clock, LogonDoor& door, MessageOutput& out,
                       std::string reservation_path)
    : config_(config),
      lock_(lock),
      log_(log),
      clock_(clock),
      door_(door),
      out_(out),
      reservation_path_(std::move(reservation_path)) {}

void LogonCheck::set_moment() {
  moment_ = clock_.now();
  today_ = date_digits(moment_);
  now_ = seconds_of_day(moment_);
}

FileStatus LogonCheck::run(int node) {
  out_.show_display("velanin");
  if (node > 0) caller_.node_text = caller_.node_file_text = std::to_string(node);
  clear_stale_bank();
  if (!config_.quiet_mode()) welcome_banner();
  look_up();
  if (!stopped() && !state_.access_allowed) deny();
  if (!stopped() && state_.honoured) mark_honoured();
  if (stopped()) return lock_.failure();
  door_.put_newline();
  if (!config_.quiet_mode()) door_.press_enter();
  purge_passed();
  if (stopped()) return lock_.failure();
  out_.show_display("velanout");
  return FileStatus();
}

void LogonCheck::welcome_banner() {
  door_.clear_screen();
  // Joined here rather than formatted: the banner is on every logon, and printf's
  // code would be paged in for it alone. A text ends at a NUL, as with "%s".
  const auto text = [](const std::string& s) { return std::string_view(s.c_str()); };
  out_.put_line_text(std::string("Velantrix ").append(kSuiteVersion));
  door_.put_newline();
  out_.put_line_text(std::string("Welcome to ")
                         .append(text(caller_.bbs_name))
                         .append(", Node #")
                         .append(text(caller_.node_text)));
  if (out_.show_display("vewel")) return;
  door_.put_newline();
  door_.put_newline();
  out_.put_line_text(std::string("Hello ")
                         .append(text(caller_.first_name))
                         .append(".  Welcome to ")
                         .append(text(caller_.bbs_name))
                         .append(".  Before you can use this"));
  out_.put_line_text("system, we need to make sure that it is not reserved for use by someone");
  out_.put_line_text("else.  If it is, you will be logged off.  If it is not, you will be");
  out_.put_line_text("permitted to continue.  Thank you for your patience.");
  door_.put_newline();
}

void LogonCheck::look_up() {
  scan_reservations();
  if (looked_up_ && decision_hook_) decision_hook_(decision_of(state_));
  // The honour's screen and the shortening wait for the caller; they run after
  // the lock is given back, so other nodes are not kept waiting on this caller.
  if (state_.honoured) honour_outcome();
  if (state_.shorten_to) shorten(*state_.shorten_to);
}

// What the purge would drop is known from the scan's pass: the oldest date of a
// record it may drop. Records are read in place; only an honoured one is decoded.
void LogonCheck::scan_reservations() {
  NodeLockGuard guard(lock_);
  scan_ = ScanSummary{};
  if (!guard.held()) return;  // the session ended while another node held it
  looked_up_ = true;
  ReservationReader reader;
  const FileStatus opened = reader.open(reservation_path_);
  if (!opened.ok()) {
    // No file: nothing is reserved. One that cannot be used counts the same,
    // but the sysop hears of it.
    if (!opened.missing()) report_failure(opened, "no reservation is looked up");
    return;
  }

  namespace rb = record_bytes;
  // The date's first eight bytes, read once per record, answer all three
  // questions: today's?, DAILY?, and how old for the purge.
  auto eight = [](const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const uint64_t today = today_.size() == 8 ? eight(today_.data()) : 0;
  const bool have_today = today_.size() == 8;
  const uint64_t daily = eight("DAILY\0\0");
  const uint64_t daily_mask = eight("\xff\xff\xff\xff\xff\xff\0");  // "DAILY" and its zero
  // Eight digits and then no digit, as every date the doors write: their order as
  // numbers is the order of the bytes, so the oldest is kept as those bytes read
  // big-endian. Any other date is read as a number.
  uint64_t oldest_plain = ~uint64_t{0};
  long oldest_other = std::numeric_limits<long>::max();
  auto note_for_purge = [&](const uint8_t* r, uint64_t date, bool is_daily) {
    if (rb::status(r) == 'H' || is_daily) return;
    const uint8_t ninth = r[reservation_layout::kDate + 8];
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0, kZeros = 0x3030303030303030,
                       kSix = 0x0606060606060606;
    if ((date & kHigh) == kZeros && ((date + kSix) & kHigh) == kZeros &&
        (ninth < '0' || ninth > '9'))
      oldest_plain = std::min(oldest_plain, std::endian::native == std::endian::little
                                                ? __builtin_bswap64(date)
                                                : date);
    else
      oldest_other = std::min(oldest_other, rb::date_number(r));
  };

  // Records come in runs of what one read brought; most are other days' and
  // need only the purge's note, so the loop looks for the next record of today
  // or DAILY that is pending, and only that one is looked at further.
  auto next_candidate = [&](const uint8_t* first, size_t count, size_t from) {
    for (size_t i = from; i < count; ++i) {
      i = skim_records(first, count, i, today, have_today, oldest_plain);
      if (i == count) break;
      const uint8_t* r = first + i * kReservationRecordSize;
      const uint64_t date = eight(r + reservation_layout::kDate);
      const bool is_daily = (date & daily_mask) == daily;
      note_for_purge(r, date, is_daily);
      if (rb::pending(r) && ((have_today && date == today) || is_daily)) return i;
    }
    return count;
  };
  long position = -1;
  bool decided = false;
  const uint8_t* first = nullptr;
  size_t count;
  while ((count = reader.next_run(first)) != 0) {
    size_t i = 0;
    while (!decided) {
      const size_t found = next_candidate(first, count, i);
      if (found == count) {
        position += static_cast<long>(count - i);
        break;
      }
      position += static_cast<long>(found - i) + 1;
      i = found + 1;
      const uint8_t* r = first + found * kReservationRecordSize;
      state_.honoured_position = position;

      const bool own = same_name(rb::holder(r), caller_.caller_name);
      const int32_t start = rb::start_seconds(r);
      if (start > now_ && (!state_.next_start || start < *state_.next_start) && !own)
        state_.next_start = start;
      ++state_.active_count;

      // In 64 bits: a huge grace period must not wrap round.
      const bool active = start <= now_ && int64_t{now_} <= int64_t{start} + config_.grace_period;
      if (!active) continue;
      if (own) {
        state_.access_allowed = true;
        state_.honoured = true;
        state_.honoured_scan = decode_reservation(r);
        state_.current = state_.honoured_scan;
        state_.current.status = 'I';
        decided = true;
        break;
      }
      state_.access_allowed = false;
      state_.blocking_start = start;
      log_.write_log(caller_.caller_name + ", denied access, reservation active");
    }
    if (decided) {
      // The decision is taken; the rest of the file only counts for the purge.
      for (size_t at = i; (at = next_candidate(first, count, at)) != count; ++at) {
      }
    }
  }
  if (!state_.honoured) state_.honoured_position = position;
  scan_.whole = !reader.torn_tail() && !reader.read_failed();
  // What could not be read was not looked up: the decision stands on the part
  // before it, and the sysop hears why.
  if (reader.read_failed())
    report_failure(reader.status(), "the reservations after it were not looked up");
  long oldest = oldest_other;
  if (oldest_plain != ~uint64_t{0}) {
    long plain = 0;
    for (int shift = 56; shift >= 0; shift -= 8)
      plain = plain * 10 + static_cast<long>((oldest_plain >> shift) & 0x0F);
    oldest = std::min(oldest, plain);
  }
  scan_.oldest_date = oldest;
  // Without the snapshot the marking and the purge read the file again.
  if (!scan_.file.take(reader.release(), reservation_path_, reader.files()).ok())
    scan_.whole = false;

  if (state_.active_count > 0 && state_.next_start && state_.access_allowed &&
      !state_.honoured) {
    const int32_t minutes = (*state_.next_start - now_) / 60;
    if (minutes < door_.minutes_left()) state_.shorten_to = minutes;
  }
}

void LogonCheck::honour_outcome() {
  // Quiet mode skips the screen and the flag change alike; only the log line stays.
  if (!config_.quiet_mode()) {
    if (!out_.show_display("yesres"))
      out_.put_line_text("Your reservation for this board will now be honored.  Thank you");
    if (config_.is_remote_access()) apply_flags(config_.flag_reserved);
  }
}

void LogonCheck::deny() {
  if (config_.quiet_mode()) welcome_banner();
  if (!out_.show_display("othres")) {
    const long start = state_.blocking_start;
    char start_text[32];
    std::snprintf(start_text, sizeof start_text, "%.2ld:%.2ld", start / 3600, (start % 3600) / 60);
    const std::string zone(text_of(config_.time_zone));
    door_.put_newline();
    out_.put_line_text("After checking my files, I am sorry to inform you that this BBS");
    out_.put_line_text("has been reserved for use by someone else.");
    door_.put_newline();
    out_.put_line("Please try back after %s (%s).  Remember the grace period of %d minutes.",
                  start_text, zone.c_str(), static_cast<int>(config_.grace_period / 60));
    door_.put_newline();
    out_.put_line_text("Please contact the Sysop, to see how you go about reserving this");
    out_.put_line_text("BBS for yourself at some other time.  Thank you");
    door_.put_newline();
    door_.press_enter();
  }
  if (config_.is_remote_access() && !text_of(config_.flag_no_session).empty())
    apply_flags(config_.flag_no_session);
  else
    door_.drop_dtr();
}

void LogonCheck::shorten(int minutes) {
  if (config_.quiet_mode()) welcome_banner();
  if (!out_.show_display("shorten")) {
    door_.put_newline();
    out_.put_line_text("After checking my files, I am sorry to inform you that this BBS");
    out_.put_line_text("has been reserved for use by someone else.");
    door_.put_newline();
    out_.put_line("In order to accomodate them, your session has been shortened to %d minutes",
                  minutes);
    door_.put_newline();
    out_.put_line_text("I suggest that you contact the Sysop, and see how you go about");
    out_.put_line_text("reserving this BBS for yourself at some other time.  Thank you");
    door_.put_newline();
    door_.press_enter();
  }
  // Read once, so the time taken in RemoteAccess and the time banked agree.
  const int left = door_.minutes_left();
  const int banked = left - minutes;
  RaContext context{config_, RaTarget::kExitinfo, left, &log_};
  const RaPlan plan =
      plan_ra_update(context, caller_.caller_name, kRaShortenTo, std::to_string(minutes));
  if (stopped()) return;
  report_ra_version(plan.status);
  report_unusable_ra_file(plan.status);
  const bool cut = plan.status.ok() && !plan.changes.empty();
  const std::string not_shortened = "User " + caller_.caller_name + ", time remaining not shortened";
  if (ra_failed(plan.status)) {
    report_failure(plan.status, "the session was not shortened and no time was banked",
                   not_shortened);
  } else {
    // The bank file first: should it fail, the session is not cut, so no minute
    // is taken that tadjust could not give back.
    bool in_bank = false;
    std::string bank_file;
    // A node whose number the field cut has no bank file of its own: as when
    // the bank file cannot be written, nothing is cut that could not come back.
    const FileStatus cut_node_status = cut_node();
    if (!cut_node_status.ok()) {
      report_failure(cut_node_status,
                     cut ? "the session was not shortened and no time was banked"
                         : "no time was banked",
                     "User " + caller_.caller_name + ", time adjustment of " +
                         std::to_string(banked) + " not banked");
    } else if (bank_allowed()) {
      bank_file = bank_path(config_, caller_.node_text);
      const FileStatus stored =
          write_bank(bank_file, make_bank_record(moment_, banked, caller_.caller_name));
      in_bank = stored.ok();
      // A bank file whose name may not survive a power loss could leave the cut
      // without its minutes: it is taken back, and nothing is cut.
      if (stored.in_doubt()) {
        const FileStatus cleared = clear_bank(bank_file);
        if (!cleared.ok()) report_failure(cleared, "the bank file stays");
      }
      if (!stored.ok()) {
        report_failure(stored,
                       cut ? "the session was not shortened and no time was banked"
                           : "no time was banked",
                       "User " + caller_.caller_name + ", time adjustment of " +
                           std::to_string(banked) + " not banked");
      }
    }
    if (cut && (in_bank || (cut_node_status.ok() && !bank_allowed()))) {
      const FileStatus applied = apply_ra_changes(plan);
      if (applied.ok()) {
        // The log tells what is on disk: its lines follow the synced change.
        for (const RaRecordChange& change : plan.changes)
          if (!change.log_line.empty()) log_.write_log(change.log_line);
      } else {
        // Put back what may have reached exitinfo.bbs, and take the bank file
        // back: the caller keeps the time, so nothing is to be given back.
        const FileStatus restored = restore_ra_changes(plan);
        if (!restored.ok()) report_failure(restored, "exitinfo.bbs may be changed in part");
        if (in_bank) {
          const FileStatus cleared = clear_bank(bank_file);
          if (!cleared.ok() && !cleared.in_doubt())
            report_failure(cleared, "it holds minutes that were not taken: remove it before "
                                    "tadjust runs");
          in_bank = false;
        }
        report_failure(applied, "the session was not shortened and no time was banked",
                       not_shortened);
      }
    }
    if (in_bank)
      log_.write_log("User " + caller_.caller_name + ", time adjustment of " +
                     std::to_string(banked) + " has been banked");
  }
  if (!stopped() && config_.is_remote_access()) apply_flags(config_.flag_shortened);
}

void LogonCheck::apply_flags(const std::array<char, config_layout::kFlagSize>& flag) {
  const std::string_view text = text_of(flag);
  if (text.empty()) return;
  RaContext context{config_, RaTarget::kExitinfo, door_.minutes_left(), &log_};
  const FileStatus why = update_ra_user(context, caller_.caller_name, kRaChangeFlags, text);
  if (stopped()) return;
  report_ra_version(why);
  report_unusable_ra_file(why);
  if (ra_failed(why))
    report_failure(why, "the flags were not changed",
                   "User " + caller_.caller_name + ", flags not changed: " + why.message());
}

void LogonCheck::mark_honoured() {
  if (!state_.honoured) return;
  // One take for the log line and the mark, so another node sees both or neither.
  NodeLockGuard guard(lock_);
  if (!guard.held()) return;
  log_.write_log(caller_.caller_name + ", reservation honored");
  // A DAILY reservation is the caller's for every day: marking it would end it
  // for good while the purge keeps it for ever.
  if (is_daily(state_.honoured_scan)) return;

  // The file may have changed since the scan (another node may have cancelled or
  // purged between the two takes of the lock): mark the record at the scanned
  // position only when it is still the scanned one, else the first record that
  // is, else nothing.
  auto locate = [&] {
    long found = -1;
    ReservationReader reader;
    if (!reader.open(reservation_path_).ok()) return found;
    ReservationRecord record;
    for (long position = 0; reader.next(record); ++position) {
      if (!same_reservation(record, state_.honoured_scan)) continue;
      if (position == state_.honoured_position) return position;
      if (found < 0) found = position;
    }
    return found;
  };
  const ReservationRecord& scanned = state_.honoured_scan;
  const ReservationRecord& marked = state_.current;
  FileSnapshot written;
  bool matched = false;
  auto mark_at = [&](long target) {
    matched = false;
    return rewrite_records(
        reservation_path_, kVelanTempName,
        [&](const uint8_t* bytes, long position, ReservationRecord& replacement) {
          if (position != target || !same_reservation(decode_reservation(bytes), scanned))
            return RewriteAction::kKeep;
          matched = true;
          replacement = marked;
          return RewriteAction::kReplace;
        },
        &written);
  };

  bool as_scanned = scan_.file.unchanged(reservation_path_);
  RewriteOutcome outcome;
  if (as_scanned) {
    outcome = mark_at(state_.honoured_position);
    // Not the scanned file after all (a network share's cached times): look for
    // the record as below.
    if (outcome.status.ok() && !matched) as_scanned = false;
  }
  if (!as_scanned) {
    scan_.file.clear();  // what the scan saw no longer tells what the purge will find
    const long target = locate();
    if (target < 0) return;
    outcome = mark_at(target);
  }
  report_rewrite(outcome);
  // The new file holds the scanned records with one status changed from pending
  // (which the purge's test does not read) and no torn tail.
  if (outcome.changed && matched && written.valid() && scan_.file.valid()) {
    scan_.file = std::move(written);
    scan_.whole = true;
  }
}

void LogonCheck::purge_passed() {
  const long today_number = date_number(clock_.now());
  NodeLockGuard guard(lock_);
  if (!guard.held()) return;
  // Unchanged since the scan, whole, and nothing older than today: nothing to do.
  if (scan_.whole && scan_.oldest_date >= today_number &&
      scan_.file.unchanged(reservation_path_))
    return;
  scan_.file.clear();
  report_rewrite(rewrite_records(
      reservation_path_, kVelanTempName, [&](const uint8_t* r, long, ReservationRecord&) {
        namespace rb = record_bytes;
        if (rb::status(r) == 'H' || rb::daily(r) || rb::date_number(r) >= today_number)
          return RewriteAction::kKeep;
        return RewriteAction::kDrop;
      }));
}

void LogonCheck::report_rewrite(const RewriteOutcome& outcome) {
  // A missing file is no reservations; any other failure left the old file in
  // place, which the sysop should hear of but the caller need not.
  if (outcome.status.ok()) return;
  if (outcome.not_opened && outcome.status.missing()) return;
  rewrite_failure_ = outcome.status;
  if (outcome.status.in_doubt())
    report_failure(outcome.status, "the rewritten reservation file may not survive a power loss");
  else
    report_failure(outcome.status, "reservation file not rewritten");
}

void LogonCheck::report_ra_version(const FileStatus& why) {
  const std::string text = ra_version_text(why);
  if (!text.empty()) sysop_printf("%s", text.c_str());
}

void LogonCheck::report_unusable_ra_file(const FileStatus& why) {
  // A missing config.ra or exitinfo.bbs is an ordinary non-RemoteAccess node.
  if (ra_unusable(why) && !why.missing()) report_failure(why, "RemoteAccess was not changed");
}

void LogonCheck::report_failure(const FileStatus& status, std::string_view consequence,
                                const std::string& log_text) {
  report_file_failure(log_, status, consequence, log_text);
}

namespace {

// The drop file's node as it stands, less the blanks (and a CR) that pad it.
std::string_view unpadded(std::string_view node) {
  while (!node.empty() && (node.back() == ' ' || node.back() == '\t' || node.back() == '\r'))
    node.remove_suffix(1);
  return node;
}

}  // namespace

FileStatus LogonCheck::cut_node() const {
  const std::string_view whole = unpadded(caller_.node_file_text);
  if (whole.empty() || whole == caller_.node_text) return FileStatus();
  // Two nodes must never share a bank file: one would clear or take the
  // other's minutes.
  const std::string node(whole);
  return FileStatus::refused(FileCode::kSharedNode, bank_path(config_, caller_.node_text),
                             "node \"" + node + "\" is " +
                                 (valid_node_text(node) ? "longer than the drop file's node field"
                                                        : "not letters and digits") +
                                 ", so no time-bank file is used (give the node with -n)");
}

// Quiet for a cut node: that is told once, when a shortening would bank.
bool LogonCheck::bank_allowed() {
  if (!cut_node().ok()) return false;
  if (valid_node_text(caller_.node_text)) return true;
  if (!node_refusal_reported_) {
    node_refusal_reported_ = true;
    // Not a DOS message: on standard error, never on a local caller's screen.
    sysop_note("Node \"%s\" is not letters and digits; no time-bank file is used\n",
               sysop_text(caller_.node_text).c_str());
  }
  return false;
}

void LogonCheck::clear_stale_bank() {
  if (!bank_allowed()) return;
  const FileStatus cleared = clear_bank(bank_path(config_, caller_.node_text));
  if (!cleared.ok()) report_failure(cleared, "the stale bank file stays");
}

}  // namespace tamb
