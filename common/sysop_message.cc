#include "common/sysop_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "common/outside_text.h"

namespace tamb {

namespace {
bool g_caller_on_stdout = false;
}  // namespace

void set_caller_on_stdout() { g_caller_on_stdout = true; }

FILE* sysop_stream() {
  struct stat st {};
  if (g_caller_on_stdout) return stderr;
  if (isatty(STDOUT_FILENO)) return stdout;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return stdout;
  return stderr;
}

void sysop_printf(const char* format, ...) {
  FILE* out = sysop_stream();
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

void sysop_report(const FileStatus& status, std::string_view consequence) {
  // Paths and names come from outside: shown as sysop text.
  const std::string message = sysop_plain_text(status.message());
  if (consequence.empty()) {
    std::fprintf(stderr, "%s\n", message.c_str());
  } else {
    std::fprintf(stderr, "%s; %s\n", message.c_str(), sysop_plain_text(consequence).c_str());
  }
  std::fflush(stderr);
}

}  // namespace tamb
