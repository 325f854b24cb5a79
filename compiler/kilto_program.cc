#include "compiler/kilto_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "common/file_io.h"
#include "common/file_status.h"
#include "common/outside_text.h"
#include "common/version.h"
#include "compiler/config_compiler.h"
#include "compiler/config_printer.h"

namespace tamb {

namespace {

constexpr char kUsage[] =
    "\n\nThe format of this command is:\n"
    "KILTO.EXE textfile configfile\n\n";

constexpr char kHelp[] =
    "usage: kilto textfile configfile   compile textfile into configfile\n"
    "       kilto --print configfile    write configfile back as text\n"
    "       kilto --help | --version\n"
    "The configuration compiler: the sysop runs it by hand. It waits for one key\n"
    "before it starts (feed it /dev/null from a script).\n"
    "\n"
    "  textfile    keyword lines, one setting a line (see samples/velan.txt)\n"
    "  configfile  the 2054-byte record velan, mobra and tadjust read; an existing\n"
    "              one is loaded first and the text is applied over the defaults\n"
    "  --print     writes the text of a compiled record to standard output\n"
    "\n"
    "Files: both are opened by the paths given; kilto.tmp is written beside\n"
    "configfile and renamed over it.\n";

// The file a path names once its symbolic links are followed, so that a save
// replaces the record the link points at (which the doors read) and not the link.
// A link whose target is missing leads to that target, as an open for writing
// would create it.
std::string link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buffer[4096];
    ssize_t n = ::readlink(target.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) break;
    std::string link(buffer, static_cast<size_t>(n));
    target = link.front() == '/' ? link : directory_of(target) + link;
  }
  return target;
}

// The text file whole, bounded by the size seen at the open: a read error in the
// middle must not compile the part before it into the record.
FileStatus read_text_file(const std::string& path, std::string& text) {
  FileHandle file;
  FileStatus status = open_for_reading(posix_files(), path, file);
  if (!status.ok()) return status;
  text.assign(static_cast<size_t>(file.size_at_open()), '\0');
  size_t got = 0;
  status = read_fully(file, text.data(), text.size(), got);
  text.resize(got);
  return status;
}

int print_record(const std::string& path, Console& console) {
  ConfigRecord record;
  if (!load_config(path, record, nullptr)) {
    console.write("Unable to open " + sysop_plain_text(path) + "\n");
    return kKiltoFailed;
  }
  console.write(print_config(record));
  return kKiltoOk;
}

int run_option(const std::vector<std::string>& options, const std::vector<std::string>& files,
               Console& console) {
  for (const std::string& option : options) {
    if (option != "--help" && option != "--version" && option != "--print") {
      console.write("kilto: unknown option " + sysop_plain_text(option) + " (try kilto --help)\n");
      return kKiltoBadOption;
    }
  }
  const std::string& option = options.front();
  if (options.size() > 1) {
    console.write("kilto: give one option at a time (try kilto --help)\n");
    return kKiltoBadOption;
  }
  if (option == "--help") {
    console.write(kHelp);
    return kKiltoOk;
  }
  if (option == "--version") {
    console.write(version_line("kilto"));
    return kKiltoOk;
  }
  if (files.size() != 1) {
    console.write("kilto: --print takes one configuration file (try kilto --help)\n");
    return kKiltoBadOption;
  }
  return print_record(files.front(), console);
}

}  // namespace

FileStatus save_config(const std::string& given_path, const ConfigRecord& record) {
  const std::string path = link_target(given_path);
  // Only a regular file is replaced: a device or FIFO under the name is refused
  // as it would be on open.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return FileStatus::not_regular(path);
  ConfigBytes bytes = encode_config(record);
  return replace_file(posix_files(), path, directory_of(path) + "kilto.tmp",
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      0644);
}

int run_kilto(const std::vector<std::string>& args, Console& console) {
  std::vector<std::string> options;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    (arg.rfind("--", 0) == 0 ? options : files).push_back(arg);
  }
  // --print output compiles back, so it carries none of the banner.
  if (!options.empty()) return run_option(options, files, console);

  console.write(std::string("\n\nVelantrix configuration utility, ") + kSuiteVersion + "\n");
  if (files.size() != 2) {
    console.write(kUsage);
    return kKiltoOk;
  }
  const std::string& text_path = files[0];
  const std::string& config_path = files[1];
  console.write("\nCompile " + sysop_plain_text(text_path) + ", creating or replacing " +
                sysop_plain_text(config_path) + "\n");
  console.write("\nPress return to begin processing\n");
  console.wait_key();

  ConfigRecord record;
  // A record that cannot be read whole is compiled from the defaults, as a
  // missing one; the sysop is told why.
  const FileStatus loaded = read_config_file(config_path, record);
  if (!loaded.ok()) {
    record = ConfigRecord{};
    console.write("Unable to open " + sysop_plain_text(config_path) + ".  Default values assumed!\n");
    if (!loaded.missing()) console.write(sysop_plain_text(loaded.message()) + "\n");
  }

  std::string text;
  const FileStatus read = read_text_file(text_path, text);
  if (!read.ok()) {
    // A directory or FIFO gives no text; compiling it would replace the record
    // with the defaults. A read error part way would compile half the text.
    if (read.op() == FileOp::kOpen)
      console.write("Unable to open " + sysop_plain_text(text_path) + "\n");
    if (!read.missing()) console.write(sysop_plain_text(read.message()) + "\n");
    console.write("Processing terminated!\n");
    return kKiltoFailed;
  }
  console.write("\nStart processing: " + sysop_plain_text(text_path) + "\n\n");
  std::istringstream lines(text);
  compile_config(lines, record, [&console](std::string_view s) { console.write(s); });

  const FileStatus saved = save_config(config_path, record);
  if (saved.in_doubt()) {
    // The new record is in place and synced; only its name may not survive a
    // power loss.
    console.write(sysop_plain_text(saved.message()) + "; the changes may not survive a power loss\n");
    return kKiltoOk;
  }
  if (!saved.ok()) {
    console.write("Unable to save changes to " + sysop_plain_text(config_path) + ".  Critical error\n");
    console.write(sysop_plain_text(saved.message()) + "\n");
    return kKiltoFailed;
  }
  return kKiltoOk;
}

int run_kilto(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::unique_ptr<Console> console = make_standard_console();
  const int status = run_kilto(args, *console);
  std::fflush(stdout);
  return status;
}

}  // namespace tamb
