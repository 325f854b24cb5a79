#include "timeadjust/time_adjuster.h"

#include <unistd.h>

#include <string_view>

#include "common/config_record.h"
#include "common/outside_text.h"
#include "common/remote_access.h"
#include "common/time_bank.h"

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
  put(out, "tadjust: unknown option " + sysop_text(option) + " (try tadjust --help)\n");
  return kTadjustFailed;
}

// Why update_ra_user gave no time back, in the sysop's words; empty when it did.
std::string failure_text(int result, const ConfigRecord& config) {
  switch (result) {
    case kRaNoConfigRa:
      return "Unable to open " + sysop_text(text_of(config.config_ra_path)) +
             "config.ra, no time adjusted\n";
    case kRaNoTarget:
      return "Unable to open " + sysop_text(text_of(config.users_bbs_path)) +
             "users.bbs, no time adjusted\n";
    case kRaUnknownVersion:
      return "Unsupported R/A version, no time adjusted\n";
    default:
      return std::string();
  }
}

}  // namespace

int run_time_adjuster(const std::vector<std::string>& args, std::FILE* out) {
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
  load_config(args[0], config, [out](std::string_view message) {
    put(out, message);
    put(out, "\n");
  });

  const std::string& node = args[1];
  if (!valid_node_text(node)) {
    put(out, "Invalid node " + sysop_text(node) + ": a node is letters and digits only\n");
    std::fflush(out);
    return kTadjustFailed;
  }
  std::string path = bank_path(config, node);
  if (::access(path.c_str(), F_OK) != 0) {
    std::fflush(out);
    return kTadjustOk;
  }

  BankRecord bank;
  if (read_bank(path, bank)) {
    std::string name(text_of(bank.name));
    put(out, "Adjust time of " + sysop_text(name) + " by " + std::to_string(bank.minutes) +
                 " minutes\n");
    std::fflush(out);
    RaContext context{config, RaTarget::kUsersBbs};
    context.messages = out;
    int result = update_ra_user(context, name, kRaSubtractMinutes, std::to_string(bank.minutes));
    put(out, failure_text(result, config));
  } else {
    // A torn bank file carries no usable minutes; it goes like any other.
    put(out, "Bank file " + sysop_text(path) + " is incomplete, no time adjusted\n");
  }
  clear_bank(path);
  std::fflush(out);
  return kTadjustOk;
}

}  // namespace tamb
