#include "compiler/kilto_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "compiler/config_compiler.h"
#include "compiler/config_printer.h"
#include "common/outside_text.h"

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

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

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

bool write_all(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int print_record(const std::string& path, Console& console) {
  ConfigRecord record;
  if (!load_config(path, record, nullptr)) {
    console.write("Unable to open " + sysop_text(path) + "\n");
    return kKiltoFailed;
  }
  console.write(print_config(record));
  return kKiltoOk;
}

int run_option(const std::vector<std::string>& options, const std::vector<std::string>& files,
               Console& console) {
  for (const std::string& option : options) {
    if (option != "--help" && option != "--version" && option != "--print") {
      console.write("kilto: unknown option " + sysop_text(option) + " (try kilto --help)\n");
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

bool save_config(const std::string& given_path, const ConfigRecord& record) {
  const std::string path = link_target(given_path);
  std::string temp = directory_of(path) + "kilto.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A replaced record keeps the permissions the sysop gave the old one.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  ConfigBytes bytes = encode_config(record);
  bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

int run_kilto(const std::vector<std::string>& args, Console& console) {
  std::vector<std::string> options;
  std::vector<std::string> files;
  for (const std::string& arg : args) {
    (arg.rfind("--", 0) == 0 ? options : files).push_back(arg);
  }
  // --print output compiles back, so it carries none of the banner.
  if (!options.empty()) return run_option(options, files, console);

  console.write(std::string("\n\nVelantrix configuration utility, ") + kKiltoVersion + "\n");
  if (files.size() != 2) {
    console.write(kUsage);
    return kKiltoOk;
  }
  const std::string& text_path = files[0];
  const std::string& config_path = files[1];
  console.write("\nCompile " + sysop_text(text_path) + ", creating or replacing " +
                sysop_text(config_path) + "\n");
  console.write("\nPress return to begin processing\n");
  console.wait_key();

  ConfigRecord record;
  if (!load_config(config_path, record, nullptr)) {
    record = ConfigRecord{};
    console.write("Unable to open " + sysop_text(config_path) + ".  Default values assumed!\n");
  }

  std::ifstream text;
  // A directory opens on Linux but yields no lines; compiling it would replace
  // the record with the defaults.
  struct stat text_stat {};
  if (::stat(text_path.c_str(), &text_stat) == 0 && !S_ISDIR(text_stat.st_mode))
    text.open(text_path, std::ios::binary);
  if (!text.is_open()) {
    console.write("Unable to open " + sysop_text(text_path) + "\n");
    console.write("Processing terminated!\n");
    return kKiltoFailed;
  }
  console.write("\nStart processing: " + sysop_text(text_path) + "\n\n");
  compile_config(text, record, [&console](std::string_view s) { console.write(s); });
  text.close();

  if (!save_config(config_path, record)) {
    console.write("Unable to save changes to " + sysop_text(config_path) + ".  Critical error\n");
    return kKiltoFailed;
  }
  return kKiltoOk;
}

}  // namespace tamb
