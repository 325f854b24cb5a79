#include "common/sysop_message.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

namespace tamb {

FILE* sysop_stream() {
  struct stat st {};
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

}  // namespace tamb
