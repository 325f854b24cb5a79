#include "common/sysop_message.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/outside_text.h"

namespace tamb {

namespace {
bool g_caller_on_stdout = false;
bool g_holding = false;
bool g_settled = false;
bool g_out_to_log = false;
bool g_err_to_log = false;

struct HeldText {
  bool to_err;
  std::string text;
};
// Never destroyed: the exit handler that sends it out runs after static
// destructors of objects made after its registration.
std::vector<HeldText>& held() {
  static auto* texts = new std::vector<HeldText>;
  return *texts;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Before a line was chosen: a socket that is also standard input is a caller's
// (no sysop reads a socket); a terminal may be the sysop's own, as it always was.
bool looks_like_caller(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && same_file(fd, STDIN_FILENO);
}

void write_all(Files& files, int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = files.write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to tell
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// To the sysop's file when $VELANTRIX_SYSOP_LOG names one (appended, never
// through a link), else to syslog, a line at a time.
void to_log(std::string_view text) {
  const char* path = std::getenv("VELANTRIX_SYSOP_LOG");
  if (path && *path) {
    Files& files = posix_files();
    const int fd = files.open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && files.fstat(fd, st) == 0 && S_ISREG(st.st_mode)) {
      std::string lines;
      const std::string prefix = std::string(program_invocation_short_name) + "[" +
                                 std::to_string(getpid()) + "]: ";
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.append(prefix).append(text.substr(start, end - start)).append("\n");
        start = end + 1;
      }
      write_all(files, fd, lines);
      static_cast<void>(files.close(fd));
      return;
    }
    if (fd >= 0) static_cast<void>(files.close(fd));
  }
  static bool opened = false;
  if (!opened) openlog(program_invocation_short_name, LOG_PID, LOG_USER);
  opened = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    if (!line.empty()) syslog(LOG_NOTICE, "%s", line.c_str());
    start = end + 1;
  }
}

void emit(bool to_err, std::string_view text) {
  if (g_holding && !g_settled) {
    held().push_back({to_err, std::string(text)});
    return;
  }
  // Standard output turned out to be the caller's line: a standard error kept
  // apart from it is the sysop's, as for a caller on a pipe.
  if (!to_err && g_out_to_log && !g_err_to_log) to_err = true;
  if (to_err ? g_err_to_log : g_out_to_log) {
    to_log(text);
    return;
  }
  FILE* out = to_err ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

void settle_by_guess() {
  if (!g_settled) settle_sysop_channel(looks_like_caller(STDOUT_FILENO), looks_like_caller(STDERR_FILENO));
}

}  // namespace

void set_caller_on_stdout() { g_caller_on_stdout = true; }

FILE* sysop_stream() {
  struct stat st {};
  if (g_caller_on_stdout) return stderr;
  if (isatty(STDOUT_FILENO)) return stdout;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return stdout;
  return stderr;
}

void hold_sysop_text() {
  if (g_holding) return;
  g_holding = true;
  std::atexit(settle_by_guess);
}

void settle_sysop_channel(bool stdout_is_caller, bool stderr_is_caller) {
  if (g_settled) return;
  g_settled = true;
  g_out_to_log = stdout_is_caller;
  g_err_to_log = stderr_is_caller;
  std::vector<HeldText> texts;
  texts.swap(held());
  for (const HeldText& t : texts) emit(t.to_err, t.text);
}

void settle_sysop_channel_for_local_session() { settle_by_guess(); }

void sysop_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  emit(sysop_stream() == stderr, text);
}

void sysop_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  emit(true, text);
}

void sysop_log_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  to_log(text);
}

void sysop_report(const FileStatus& status, std::string_view consequence) {
  // Paths and names come from outside: shown as sysop text.
  std::string line = sysop_plain_text(status.message());
  if (!consequence.empty()) line.append("; ").append(sysop_plain_text(consequence));
  emit(true, line.append("\n"));
}

}  // namespace tamb
