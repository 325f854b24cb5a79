#include "doorkit/session_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/outside_text.h"
#include "common/sysop_message.h"
#include "doorkit/charset_port.h"
#include "doorkit/door.h"

namespace doorkit {

namespace {

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return a >= 0 && b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Standard output or error that is the caller's line (a BBS's pty or socket on
// all three) must not carry the sysop's text; it goes to the log instead.
void settle_sysop_channel(bool local_mode, const LineChoice& line) {
  const bool remote = !local_mode && line.port;
  auto is_line = [&](int fd) {
    return remote &&
           (same_file(fd, line.port->poll_fd()) || same_file(fd, line.port->poll_write_fd()));
  };
  tamb::settle_sysop_channel(remote && (line.uses_stdout || is_line(STDOUT_FILENO)),
                             is_line(STDERR_FILENO));
}

OpenResult refused(DoorError error, std::string why = {}) {
  return OpenResult{error, std::move(why)};
}

}  // namespace

void report_open_failure(const OpenResult& result, const std::string& drop_path) {
  tamb::sysop_printf("Open door error! %d %s\n", static_cast<int>(result.error),
                     tamb::sysop_plain_text(drop_path).c_str());
  // Why, for the sysop alone.
  if (!result.why.empty()) tamb::sysop_note("%s\n", tamb::sysop_plain_text(result.why).c_str());
}

OpenResult Door::door_open(const std::string& drop_path, const char* port_option_1,
                           const char* port_option_2) {
  output_.restore_colour(7);
  const DoorError read = read_drop_file(drop_path, time_.clock_text(), session_,
                                        tamb::epoch_seconds(clock_->now()), &pcboard_, *files_);
  if (read != kDoorOk) return refused(read, session_.open_refusal);
  state_.local_mode = session_.local_caller;
  state_.screen_on = session_.screen_starts_on;
  output_.set_terminal(session_.ansi_colour, session_.ansi_codes);
  input_.set_page_length(session_.page_length);

  if (!kit_options_.error.empty()) return refused(kBadPortOption, kit_options_.error);
  if (session_.baud_text.find('L') != std::string::npos) state_.local_mode = true;
  // A --line option overrides what the drop file says, local or not.
  const LineOverride::Kind forced = kit_options_.line.kind;
  if (forced == LineOverride::Kind::kLocal) state_.local_mode = true;
  if (forced != LineOverride::Kind::kNone && forced != LineOverride::Kind::kLocal) {
    state_.local_mode = false;
  }
  // A local session's screens are the sysop's: a failure from here on is told
  // there, unless they are a socket that is also standard input (a local drop
  // file on inetd's connection). A remote one whose line is never chosen leaves
  // it to the guess.
  if (state_.local_mode) tamb::settle_sysop_channel_for_local_session();
  PortOptions options;
  if (!state_.local_mode) {
    const DoorError parsed = parse_port_options(port_option_1, port_option_2, options);
    if (parsed != kDoorOk) {
      state_.local_mode = true;
      return refused(parsed);
    }
  }

  session_.start_date_text = time_.date_text();
  session_.now_time_text = time_.clock_text();
  session_.start_time_text = session_.now_time_text;

  // The caller's character set: --charset, else what BBSDEV.DRP says.
  CallerCharset charset = CallerCharset::kCp437;
  if (!kit_options_.charset.empty()) {
    if (!caller_charset_of(kit_options_.charset, &charset)) {
      return refused(kBadPortOption,
                     "--charset " + kit_options_.charset + " is not IBM437, UTF-8 or US-ASCII");
    }
  } else if (!session_.bbsdev.charset.empty() &&
             !caller_charset_of(session_.bbsdev.charset, &charset)) {
    tamb::sysop_note("Character set %s is not one the door speaks: bytes go unchanged\n",
                     tamb::sysop_plain_text(session_.bbsdev.charset).c_str());
  }

  options.forced = kit_options_.line;
  options.local = state_.local_mode;
  LineChoice line =
      env_.open_line ? env_.open_line(session_, options) : choose_line(session_, options);
  if (!line.result.ok()) return line.result;
  settle_sysop_channel(state_.local_mode, line);
  // Which line the kit took, and why, when it was not the usual one: a BBS that
  // guessed the I/O path wrong shows here, on the sysop's channel.
  if (line.announce) tamb::sysop_note("Line: %s\n", tamb::sysop_plain_text(line.why).c_str());
  // The same caller by another drop file has another name: a booking made under
  // one is somebody else's under the other.
  if (session_.name_written_twice)
    tamb::sysop_log_note(
        "Name: the drop file gives \"%s\" as first and last name, a user name written twice; "
        "run both doors with the same drop-file type\n",
        tamb::sysop_plain_text(session_.first_name).c_str());
  line.port = translate_line(std::move(line.port), charset);

  if (line.uses_stdout && !state_.local_mode) tamb::set_caller_on_stdout();
  if (!screen_) {
    screen_ = line.uses_stdout ? make_null_screen() : make_terminal_screen(STDOUT_FILENO);
  }
  if (!keyboard_) {
    if (line.uses_stdin) {
      keyboard_ = make_null_keyboard();
    } else if (isatty(STDIN_FILENO) || state_.local_mode) {
      keyboard_ = make_terminal_keyboard(STDIN_FILENO, *ticks_);
    } else {
      // A remote session's standard input that is no terminal is nobody's keyboard;
      // its end must not end the caller's session.
      keyboard_ = make_null_keyboard();
    }
  }

  serial_.open_port(std::move(line.port), session_.com_port,
                    {line.fossil, line.handed_over, line.overridden, line.base, line.irq});
  // Standard input was taken as the caller's line, so there is no keyboard; when
  // the drop file names no COM port the line can be used as (none, or COM5), no
  // one could ever answer and every wait would last for ever. Such a session ends
  // at once, as one without carrier does.
  if (!state_.local_mode && line.uses_stdin && !serial_.status().port_active)
    state_.leave_flag = true;
  loop_.set_local(screen_.get(), keyboard_.get());
  output_.set_screen(screen_.get(), &loop_);
  console_.set_local(screen_.get(), keyboard_.get());
  loop_.start();
  open_ = true;
  console_.session_opened();

  console_.draw_status();
  if (time_.apply_event_rule()) {
    output_.put_newline();
    // The warning's colour stays on: what the door writes next sets its own.
    output_.set_colour(12);
    output_.put_text(kit_text::kEventWarning);
  }
  session_.saved_credits = session_.time_credits;
  session_.time_credits = 0;
  output_.put_newline();
  if (session_.short_pcboard) time_.compute_short_layout_time();
  return OpenResult{};
}

}  // namespace doorkit
