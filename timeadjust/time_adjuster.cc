#include "timeadjust/time_adjuster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "common/config_record.h"
#include "common/file_io.h"
#include "common/outside_text.h"
#include "common/remote_access.h"
#include "common/time_bank.h"
#include "common/version.h"
#include "timeadjust/adjust_journal.h"

namespace tamb {

namespace {

constexpr char kUsage[] = "usage: tadjust configfile node\n";

constexpr char kHelp[] =
    "       tadjust --help | --version\n"
    "The time adjuster: run it in the batch file after each call on a RemoteAccess\n"
    "node. It gives the minutes velan took from a shortened caller back in users.bbs\n"
    "and deletes the node's bank file.\n"
    "\n"
    "  configfile  the record kilto wrote (missing: defaults)\n"
    "  node        the node's text as velan used it (letters and digits), e.g. 1\n"
    "\n"
    "Files: bank.<node> in the configuration's \"path to files\", config.ra in\n"
    "\"path to config.ra\", users.bbs in \"path to users.bbs\" (each default: the\n"
    "current directory).\n";

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

int run_option(const std::string& option, std::FILE* out) {
  if (option == "--help") {
    put(out, kUsage);
    put(out, kHelp);
    return kTadjustOk;
  }
  if (option == "--version") {
    put(out, version_line("tadjust"));
    return kTadjustOk;
  }
  put(out, "tadjust: unknown option " + sysop_plain_text(option) + " (try tadjust --help)\n");
  return kTadjustFailed;
}

// Why the plan gives no time back, in the sysop's words; empty when it does.
std::string failure_text(const RaPlan& plan, const ConfigRecord& config) {
  if (plan.status.code() == FileCode::kUnknownVersion)
    return "Unsupported R/A version, no time adjusted\n";
  if (!ra_unusable(plan.status)) return std::string();
  if (plan.path.empty())
    return "Unable to open " + sysop_plain_text(text_of(config.config_ra_path)) +
           "config.ra, no time adjusted\n";
  return "Unable to open " + sysop_plain_text(text_of(config.users_bbs_path)) +
         "users.bbs, no time adjusted\n";
}

// Reads the file whole (it is small and the suite's own); false when missing.
FileStatus read_small_file(Files& files, const std::string& path, size_t limit,
                           std::string& bytes) {
  FileHandle file;
  FileStatus status = open_own_for_reading(files, path, file);
  if (!status.ok()) return status;
  size_t size = static_cast<size_t>(file.size_at_open());
  if (size > limit) size = limit;
  bytes.assign(size, '\0');
  size_t got = 0;
  status = read_fully(file, bytes.data(), size, got);
  bytes.resize(got);
  return status;
}

// Sets every journalled record whose counter still holds the old value to the
// new one: run again, it changes nothing.
FileStatus roll_forward(Files& files, const ConfigRecord& config, const Journal& journal) {
  const std::string path = std::string(text_of(config.users_bbs_path)) + "users.bbs";
  FileHandle file;
  FileStatus status = open_for_update(files, path, file);
  std::vector<uint8_t> record(ra_layout::kUsersRecordSize);
  for (const JournalEntry& entry : journal.entries) {
    if (!status.ok()) break;
    size_t got = 0;
    status = pread_fully(file, record.data(), record.size(), entry.offset, got);
    if (!status.ok() || got != record.size()) continue;
    uint8_t* part = record.data() + ra_layout::kUsersUserPart;
    std::string_view name =
        field_text(reinterpret_cast<const char*>(part + ra_layout::kName), ra_layout::kNameSize);
    if (name != entry.name || get_i16(part + ra_layout::kMinutes) != entry.before) continue;
    put_i16(part + ra_layout::kMinutes, entry.after);
    status = pwrite_fully(file, record.data(), record.size(), entry.offset);
  }
  if (status.ok()) status = sync_data(file);
  if (status.ok()) status = file.close();
  return status;
}

class Adjuster {
 public:
  Adjuster(const ConfigRecord& config, const std::string& node, std::FILE* out, std::FILE* sysop,
           Files& files)
      : config_(config),
        files_(files),
        out_(out),
        sysop_(sysop),
        bank_path_(bank_path(config, node)),
        journal_path_(journal_path(config, node)),
        journal_temp_(journal_temp_path(config, node)) {}

  int run();

 private:
  // The one road of a failure: the reason, what it means, and the exit status.
  int fail(const FileStatus& status, std::string_view consequence) {
    put(out_, sysop_plain_text(status.message()) + ", " + std::string(consequence) + "\n");
    return kTadjustFailed;
  }
  int finish_interrupted_run(bool& done);
  // A file in the journal's place that is not one tadjust wrote: named, left.
  int untrusted(std::string_view why);
  int stale_journal(std::string_view why, bool whole_bank);
  int finish();
  int give_back(const BankRecord& bank, const std::array<uint8_t, bank_layout::kRecordSize>& raw);

  const ConfigRecord& config_;
  Files& files_;
  std::FILE* out_;
  std::FILE* sysop_;
  const std::string bank_path_;
  const std::string journal_path_;
  const std::string journal_temp_;
};

// A journal left by a run that was cut short: when its bank file is still
// there, finish that run (the journal says what it was doing); otherwise the
// run had finished and only the journal is left over. A journal is this bank
// file's only when its copy of the bank record is the bank file's; any other is
// stale, dropped when it is ours and named when not (see stale_journal). A
// journal that is this bank file's is trusted only when tadjust wrote it: a
// regular file of the user it runs as, with no other link, whole, doing no
// more than its bank file (journal_mismatch); any that fails a check stays
// where it is, is named, and nothing is adjusted until the sysop removes it. A
// link in its place is never ours and is removed.
int Adjuster::finish_interrupted_run(bool& done) {
  done = false;
  struct stat st {};
  if (files_.lstat(journal_path_, st) != 0) {
    if (errno == ENOENT) return kTadjustOk;
    return fail(FileStatus::from_errno(FileOp::kExamine, journal_path_), "no time adjusted");
  }
  std::string bank_bytes;
  const FileStatus bank_status =
      read_small_file(files_, bank_path_, bank_layout::kRecordSize, bank_bytes);
  // A bank file that cannot be read now may still be the journal's: nothing is
  // decided on it.
  if (!bank_status.ok() && !bank_status.missing() && !bank_status.is_not_regular())
    return fail(bank_status, "no time adjusted");
  // Without a whole bank file there is nothing to give back: the run goes on as
  // if there were no journal, which the sysop hears of only when it stays.
  const bool whole_bank = bank_status.ok() && bank_bytes.size() == bank_layout::kRecordSize;
  std::FILE* told = whole_bank ? out_ : sysop_;
  if (S_ISLNK(st.st_mode)) {
    FileStatus removed = remove_journal(files_, journal_path_);
    if (!removed.ok()) return fail(removed, "no time adjusted");
    put(told, sysop_plain_text(journal_path_) + " was a link, not tadjust's journal; it is removed\n");
    return kTadjustOk;
  }
  std::string raw;
  bool regular = true, ours = false;
  FileStatus status = peek_journal(files_, journal_path_, raw, regular, ours);
  if (status.missing()) return kTadjustOk;
  if (!status.ok()) return fail(status, "no time adjusted");
  if (!regular) {
    if (!whole_bank) return stale_journal("is not a regular file", false);
    return untrusted("is not a regular file");
  }
  if (!whole_bank || !journal_carries_bank(raw, bank_bytes)) {
    if (!ours) return stale_journal("belongs to another user", whole_bank);
    status = remove_journal(files_, journal_path_);
    return status.ok() ? kTadjustOk : fail(status, "no time adjusted");
  }
  Journal journal;
  std::string why;
  status = load_journal(files_, journal_path_, journal, why);
  if (status.missing()) return kTadjustOk;
  if (!status.ok()) return fail(status, "no time adjusted");
  if (!why.empty()) return untrusted(why);
  const BankRecord bank = decode_bank(journal.bank.data());
  const std::string mismatch = journal_mismatch(files_, config_, journal, bank, status);
  if (!status.ok()) return fail(status, "no time adjusted");
  if (!mismatch.empty()) return untrusted(mismatch);
  put(out_, "Adjust time of " + sysop_text(text_of(bank.name)) + " by " +
                std::to_string(bank.minutes) + " minutes\n");
  std::fflush(out_);
  status = roll_forward(files_, config_, journal);
  if (status.ok()) status = remove_if_present(files_, bank_path_);
  if (!status.ok()) return fail(status, "the adjustment is finished at the next run");
  done = true;
  return finish();
}

// A file in the journal's place that is not this bank file's journal and not
// ours to remove. Without a whole bank file it is in nobody's way: named to the
// sysop, and the run goes on. With one, the give-back's journal would have to
// replace another user's file: nothing is adjusted until the sysop removes it.
int Adjuster::stale_journal(std::string_view why, bool whole_bank) {
  if (whole_bank) {
    put(out_, sysop_plain_text(journal_path_) + " " + std::string(why) +
                  " and is not the journal of " + sysop_plain_text(bank_path_) +
                  "; it is not removed, so no time is adjusted and the bank file stays (remove " +
                  sysop_plain_text(journal_path_) + " to adjust time on this node)\n");
    return kTadjustFailed;
  }
  put(sysop_, sysop_plain_text(journal_path_) + " " + std::string(why) +
                  " and is no journal of a bank file; it is left as it is\n");
  return kTadjustOk;
}

int Adjuster::untrusted(std::string_view why) {
  put(out_, sysop_plain_text(journal_path_) + " " + std::string(why) +
                ", so it is not tadjust's journal of " + sysop_plain_text(bank_path_) +
                ": nothing is applied from it, no time adjusted (remove it to adjust time on "
                "this node)\n");
  return kTadjustFailed;
}

// The bank file is gone: once that is durable the journal may go too. A journal
// left over (its removal failed) is dropped by the next run, which finds no
// bank file for it.
int Adjuster::finish() {
  FileStatus status = sync_directory_of(files_, bank_path_);
  if (!status.ok()) {
    put(out_, sysop_plain_text(status.message()) + "; the time is adjusted, but the removal of the bank file "
              "may not survive a power loss (the journal " + sysop_plain_text(journal_path_) +
              " stays, so the time is never given twice)\n");
    return kTadjustOk;
  }
  FileStatus removed = remove_journal(files_, journal_path_);
  static_cast<void>(removed);
  return kTadjustOk;
}

int Adjuster::give_back(const BankRecord& bank,
                        const std::array<uint8_t, bank_layout::kRecordSize>& raw) {
  const std::string name(text_of(bank.name));
  RaContext context{config_, RaTarget::kUsersBbs};
  context.files = &files_;
  const RaPlan plan = plan_ra_update(context, name, kRaSubtractMinutes, std::to_string(bank.minutes));
  const std::string version_text = ra_version_text(plan.status);
  if (!version_text.empty()) {
    put(out_, version_text);
    std::fflush(out_);
  }
  if (ra_failed(plan.status)) return fail(plan.status, "no time adjusted");
  if (!plan.status.ok()) {
    // Nothing to give the time back in: the bank file goes, as it always has, and
    // the caller's output says no more than that; the sysop hears why.
    if (ra_unusable(plan.status) && !plan.status.missing())
      put(sysop_, sysop_plain_text(plan.status.message()) + "\n");
    put(sysop_, failure_text(plan, config_));
    FileStatus cleared = clear_bank(bank_path_, files_);
    return cleared.ok() ? kTadjustOk : fail(cleared, "the bank file stays");
  }
  if (!plan.changes.empty()) {
    FileStatus status = replace_file(files_, journal_path_, journal_temp_,
                                     encode_journal(journal_of(raw, plan)), 0644);
    if (!status.ok())
      return fail(status.also(remove_journal(files_, journal_path_)), "no time adjusted");
    status = apply_ra_changes(plan);
    if (status.ok()) status = remove_if_present(files_, bank_path_);
    if (!status.ok()) {
      // Undo, so that the bank file and users.bbs agree again; should that fail
      // too, the journal stays and the next run finishes the adjustment.
      FileStatus undone = restore_ra_changes(plan);
      if (undone.ok()) undone = remove_journal(files_, journal_path_);
      if (!undone.ok()) return fail(status, "the adjustment is finished at the next run");
      return fail(status, "no time adjusted");
    }
    return finish();
  }
  FileStatus cleared = clear_bank(bank_path_, files_);
  return cleared.ok() ? kTadjustOk : fail(cleared, "the bank file stays");
}

int Adjuster::run() {
  bool done = false;
  int status = finish_interrupted_run(done);
  if (status != kTadjustOk || done) return status;

  BankRecord bank;
  const FileStatus why = read_bank(bank_path_, bank, files_);
  if (!why.ok()) {
    // No bank file, or one that is not ours to read (a link, a FIFO): nothing to
    // give back.
    if (why.missing()) return kTadjustOk;
    if (why.is_not_regular()) {
      put(out_, sysop_plain_text(why.message()) + "\n");
      return kTadjustOk;
    }
    if (why.code() != FileCode::kIncomplete) return fail(why, "no time adjusted");
    // A torn bank file carries no usable minutes; it goes like any other.
    put(out_, "Bank file " + sysop_plain_text(bank_path_) + " is incomplete, no time adjusted\n");
    FileStatus cleared = clear_bank(bank_path_, files_);
    return cleared.ok() ? kTadjustOk : fail(cleared, "the bank file stays");
  }
  put(out_, "Adjust time of " + sysop_text(text_of(bank.name)) + " by " +
                std::to_string(bank.minutes) + " minutes\n");
  std::fflush(out_);
  return give_back(bank, encode_bank(bank));
}

}  // namespace

int run_time_adjuster(const std::vector<std::string>& args, std::FILE* out, std::FILE* sysop,
                      Files& files) {
  for (const std::string& arg : args) {
    if (arg.rfind("--", 0) == 0) return run_option(arg, out);
  }
  put(out, "Velantrix, time adjuster\n");
  if (args.size() < 2) {
    put(out, kUsage);
    std::fflush(out);
    return kTadjustFailed;
  }

  ConfigRecord config;
  load_config(
      args[0], config,
      [out](std::string_view message) {
        put(out, message);
        put(out, "\n");
      },
      files);

  const std::string& node = args[1];
  if (!valid_node_text(node)) {
    put(out, "Invalid node " + sysop_plain_text(node) + ": a node is letters and digits only\n");
    std::fflush(out);
    return kTadjustFailed;
  }
  const int status = Adjuster(config, node, out, sysop, files).run();
  std::fflush(out);
  std::fflush(sysop);
  return status;
}

int run_tadjust(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_time_adjuster(args, stdout);
}

}  // namespace tamb
