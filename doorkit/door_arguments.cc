/*
 * Sorts a door's command line into its three leading file paths, the node, the PORT options, the
 * result file and the kit's own options. One pass marks the arguments that belong to --result or
 * to the kit; the node and PORT searches skip the marked ones, so that pass has to come first.
 */
#include "doorkit/door_arguments.h"

#include <cstring>

#include "common/ascii_case.h"

namespace doorkit {
namespace {

// Leading decimal digits; none gives 0. Saturates rather than overflowing.
int leading_number(std::string_view text) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Clamping after each digit keeps the next step at 99999 * 10 + 9 or less, however long the
    // text is.
    if (value > 99999) value = 99999;
  }
  return static_cast<int>(value);
}

constexpr int kFirstOption = 4;  // after the program and its three files

}  // namespace

bool names_port(std::string_view arg) {
  static constexpr std::string_view kPort = "PORT";
  // Adding to i, rather than subtracting from the unsigned size, keeps a text shorter than four
  // characters from wrapping the bound; "/port:2" matches at i = 1.
  for (size_t i = 0; i + kPort.size() <= arg.size(); ++i) {
    size_t k = 0;
    while (k < kPort.size()) {
      if (tamb::ascii_upper(arg[i + k]) != kPort[k]) break;
      ++k;
    }
    if (k == kPort.size()) return true;
  }
  return false;
}

FirstArgument first_argument(int argc, const char* const* argv, const DoorForm& form) {
  if (argc < 2 || !argv[1]) return FirstArgument::kNone;
  if (std::strcmp(argv[1], "--help") == 0) return FirstArgument::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return FirstArgument::kVersion;
  if (form.list_option && std::strcmp(argv[1], "--list") == 0) return FirstArgument::kList;
  return FirstArgument::kNone;
}

DoorArguments parse_door_arguments(int argc, const char* const* argv, const DoorForm& form) {
  DoorArguments args;
  auto positional = [&](int i) {
    return i < argc && argv[i] ? std::string(argv[i]) : std::string();
  };
  args.config_path = positional(1);
  args.reservation_path = positional(2);
  args.drop_path = positional(3);
  args.files_given = argc >= kFirstOption;

  // --result's value is a file name, and the kit's options and their values
  // (a host, a tty path) are the kit's: none is a node or a PORT option.
  std::vector<bool> taken(static_cast<size_t>(argc > 0 ? argc : 0), false);
  static constexpr std::string_view kResult = "--result";
  for (int i = kFirstOption; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string_view arg(argv[i]);
    if (const int span = kit_option_span(arg); span > 0) {
      for (int k = i; k < i + span && k < argc; ++k) taken[k] = true;
      // The loop's own ++i makes the last step: a span of 2 at i = 4 marks 4 and 5 and goes on at
      // 6.
      i += span - 1;
      continue;
    }
    if (!form.result_option) continue;
    if (arg == kResult) {
      taken[i] = true;
      if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
        args.error = "--result needs a file name";
        break;
      }
      taken[++i] = true;
      args.result_path = argv[i];
    } else if (arg.substr(0, kResult.size() + 1) == "--result=") {
      taken[i] = true;
      args.result_path = std::string(arg.substr(kResult.size() + 1));
      if (args.result_path.empty()) {
        args.error = "--result needs a file name";
        break;
      }
    }
  }

  // Starts at 1, so a -n in one of the three file positions counts too. The first match wins:
  // "-N5" gives 5, and a bare "-n" gives 0 and still ends the search.
  for (int i = 1; form.node_option && i < argc; ++i) {
    if (!argv[i] || taken[i]) continue;
    const std::string_view arg(argv[i]);
    if (arg.size() >= 2 && arg[0] == '-' && (arg[1] == 'n' || arg[1] == 'N')) {
      args.node = leading_number(arg.substr(2));
      break;
    }
  }
  for (int i = kFirstOption; i < argc && args.port_options.size() < 2; ++i)
    if (argv[i] && !taken[i] && names_port(argv[i])) args.port_options.emplace_back(argv[i]);

  args.kit = parse_kit_options(argc, argv, kFirstOption);
  // An error in the kit's options takes precedence; the one about --result is passed on only when
  // there is none.
  if (args.kit.error.empty()) args.kit.error = args.error;
  return args;
}

}  // namespace doorkit
