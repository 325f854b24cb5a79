// The serial tty line: a modem on /dev/ttyS* or a USB serial port, or the pty a
// BBS runs its doors on. Raw mode for the door's time, the line's speed and
// character format untouched; a pty has no modem lines and counts as carrier
// present until it hangs up.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "doorkit/line.h"

namespace doorkit {

namespace {

class TtyPort : public Port {
 public:
  TtyPort(int fd, bool owns_fd, const struct termios& saved)
      : fd_(fd), owns_fd_(owns_fd), saved_termios_(saved) {
    has_modem_ = ioctl(fd_, TIOCMGET, &saved_modem_) == 0;
    struct termios raw = saved_termios_;
    // Like cfmakeraw, but CSIZE, PARENB, CSTOPB, CLOCAL and the speeds stay as
    // the BBS set them. IXON goes: Ctrl-S and Ctrl-Q are the driver's to read.
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // VMIN 1 with O_NONBLOCK: no data is EAGAIN, so a read of 0 is end of file.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &raw);
    saved_flags_ = fcntl(fd_, F_GETFL);
    if (saved_flags_ != -1) fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
  }
  ~TtyPort() override { close(); }

  ssize_t read(uint8_t* buffer, size_t size) override {
    if (closed_ || released_) return -1;
    ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return n;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      hung_up_ = true;
      return -1;
    }
    return 0;
  }

  ssize_t write(const uint8_t* data, size_t size) override {
    if (closed_ || released_ || hung_up_) return -1;
    if (size == 0) return 0;
    ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    hung_up_ = true;
    return -1;
  }

  ModemLines modem_lines() override {
    probe_hang_up();
    ModemLines lines;
    int bits = 0;
    if (has_modem_ && !closed_ && ioctl(fd_, TIOCMGET, &bits) == 0) {
      lines.cts = bits & TIOCM_CTS;
      lines.dsr = bits & TIOCM_DSR;
      lines.dcd = bits & TIOCM_CAR;
    }
    if (hung_up_) lines.dcd = lines.dsr = false;
    return lines;
  }

  void set_dtr(bool on) override {
    if (closed_ || released_) return;
    if (has_modem_) {
      set_bit(TIOCM_DTR, on);
      return;
    }
    if (on) return;
    // A pty cannot hang up by its modem lines. The door lets go of it: its modes
    // go back to the BBS's, nothing more is read or written, and carrier reads
    // as gone, so the session ends and the BBS has its line back.
    tcsetattr(fd_, TCSANOW, &saved_termios_);
    released_ = true;
    hung_up_ = true;
  }

  void set_rts(bool on) override {
    if (has_modem_ && !closed_ && !released_) set_bit(TIOCM_RTS, on);
  }

  size_t output_pending() override {
    int pending = 0;
    if (closed_ || hung_up_ || ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
    return static_cast<size_t>(pending);
  }

  void discard_input() override {
    if (!closed_ && !released_) tcflush(fd_, TCIFLUSH);
  }
  void discard_output() override {
    if (!closed_ && !released_) tcflush(fd_, TCOFLUSH);
  }

  int poll_fd() const override { return closed_ ? -1 : fd_; }
  bool has_modem_lines() const override { return has_modem_; }
  bool can_hang_up() const override { return has_modem_; }
  bool hung_up() const override { return hung_up_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // TCSANOW: waiting for output to drain could wait for ever on a held CTS.
    tcsetattr(fd_, TCSANOW, &saved_termios_);
    if (has_modem_) {
      set_bit(TIOCM_DTR, saved_modem_ & TIOCM_DTR);
      set_bit(TIOCM_RTS, saved_modem_ & TIOCM_RTS);
    }
    if (saved_flags_ != -1) fcntl(fd_, F_SETFL, saved_flags_);
    if (owns_fd_) ::close(fd_);
  }

  std::string kind() const override { return "Serial"; }

 private:
  void set_bit(int bit, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); }

  // A pty whose master has gone shows POLLHUP before any read does.
  void probe_hang_up() {
    if (hung_up_ || closed_) return;
    struct pollfd p = {fd_, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) hung_up_ = true;
  }

  int fd_;
  bool owns_fd_;
  struct termios saved_termios_;
  int saved_modem_ = 0;
  int saved_flags_ = -1;
  bool has_modem_ = false;
  bool hung_up_ = false;
  bool released_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Port> open_tty_port(int fd, bool owns_fd) {
  struct termios saved {};
  if (fd < 0 || tcgetattr(fd, &saved) != 0) return nullptr;
  return std::make_unique<TtyPort>(fd, owns_fd, saved);
}

}  // namespace doorkit
