// The stream line: a pipe pair or a socket on standard input and output, as a
// Linux BBS hands it to its doors. No modem lines: carrier is present until end of
// file, a hang-up or a broken pipe.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "doorkit/line.h"

namespace doorkit {

namespace {

bool is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool hang_up_errno(int e) { return e != EAGAIN && e != EWOULDBLOCK && e != EINTR; }

class StreamPort : public Port {
 public:
  StreamPort(int in_fd, int out_fd, bool relay = false)
      : in_fd_(in_fd), out_fd_(out_fd), relay_(relay) {
    in_socket_ = is_socket(in_fd_);
    out_socket_ = is_socket(out_fd_);
    // The descriptions are shared with the BBS: their flags go back at close.
    in_flags_ = fcntl(in_fd_, F_GETFL);
    out_flags_ = fcntl(out_fd_, F_GETFL);
    if (in_flags_ != -1) fcntl(in_fd_, F_SETFL, in_flags_ | O_NONBLOCK);
    if (out_flags_ != -1) fcntl(out_fd_, F_SETFL, out_flags_ | O_NONBLOCK);
  }
  ~StreamPort() override { close(); }

  ssize_t read(uint8_t* buffer, size_t size) override {
    if (dropped_ || closed_ || in_ended_) return -1;
    ssize_t n = ::read(in_fd_, buffer, size);
    if (n > 0) return n;
    if (n == 0 || hang_up_errno(errno)) {
      in_ended_ = true;
      hung_up_ = true;
      return -1;
    }
    return 0;
  }

  ssize_t write(const uint8_t* data, size_t size) override {
    if (output_gone()) return -1;
    if (size == 0) return 0;
    ssize_t n = out_socket_ ? ::send(out_fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : ::write(out_fd_, data, size);
    if (n >= 0) return n;
    if (hang_up_errno(errno)) {
      out_broken_ = true;
      hung_up_ = true;
      return -1;
    }
    return 0;
  }

  ModemLines modem_lines() override {
    probe_hang_up();
    bool up = !hung_up_;
    // No flow control on a stream: it takes output for as long as it can.
    return ModemLines{!output_gone(), up, up};
  }

  bool clear_to_send() override { return !output_gone(); }

  void set_dtr(bool on) override {
    if (on || closed_ || dropped_) return;
    // The BBS holds a duplicate of the line, so closing ours would not hang up.
    if (out_socket_) shutdown(out_fd_, SHUT_RDWR);
    if (in_socket_ && in_fd_ != out_fd_) shutdown(in_fd_, SHUT_RDWR);
    if (!out_socket_) {
      // A pipe ends for the reader when its last writer goes: ours is replaced
      // by /dev/null rather than closed, so that the number is never reused.
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, out_fd_);
        ::close(null_fd);
        out_replaced_ = true;
      }
    }
    dropped_ = true;
    hung_up_ = true;
  }

  void set_rts(bool) override {}
  bool can_hang_up() const override { return out_socket_ && !relay_; }

  size_t output_pending() override {
    if (output_gone()) return 0;
    int pending = 0;
    // SIOCOUTQ for a socket; a pipe's FIONREAD counts what its reader has left.
    unsigned long request = out_socket_ ? SIOCOUTQ : FIONREAD;
    if (ioctl(out_fd_, request, &pending) != 0 || pending < 0) return 0;
    return static_cast<size_t>(pending);
  }

  void discard_input() override {
    uint8_t buffer[256];
    // Bounded: a peer that keeps sending cannot hold the door here.
    for (int i = 0; i < 64 && !hung_up_; ++i) {
      if (read(buffer, sizeof buffer) <= 0) break;
    }
  }

  int poll_fd() const override { return closed_ ? -1 : in_fd_; }
  int poll_write_fd() const override { return closed_ ? -1 : out_fd_; }
  bool hung_up() const override { return hung_up_; }
  bool output_gone() const override { return out_broken_ || dropped_ || closed_; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The door's own connection: the BBS sees the door end at once.
    if (relay_) {
      ::close(in_fd_);
      return;
    }
    if (in_flags_ != -1) fcntl(in_fd_, F_SETFL, in_flags_);
    if (out_flags_ != -1 && !out_replaced_) fcntl(out_fd_, F_SETFL, out_flags_);
  }

  std::string kind() const override { return "Stream"; }

 private:
  // A closed peer shows in poll() before any read: the receive throttle may hold
  // reads back, and carrier must still be seen to go.
  void probe_hang_up() {
    if (hung_up_ || closed_) return;
    struct pollfd fds[2] = {{in_fd_, static_cast<short>(in_socket_ ? POLLRDHUP : 0), 0},
                            {out_fd_, 0, 0}};
    if (::poll(fds, 2, 0) <= 0) return;
    // A caller who typed ahead and then closed the line is still on it until the
    // last byte is read: the hang-up counts once nothing is left to read.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) {
      int unread = 0;
      if ((fds[0].revents & POLLNVAL) || ioctl(in_fd_, FIONREAD, &unread) != 0 || unread <= 0)
        hung_up_ = true;
    }
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      out_broken_ = true;
      hung_up_ = true;
    }
  }

  int in_fd_;
  int out_fd_;
  bool relay_ = false;
  bool in_socket_ = false;
  bool out_socket_ = false;
  int in_flags_ = -1;
  int out_flags_ = -1;
  bool out_replaced_ = false;
  bool dropped_ = false;
  bool hung_up_ = false;
  bool in_ended_ = false;
  bool out_broken_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Port> open_stream_port(int in_fd, int out_fd) {
  if (fcntl(in_fd, F_GETFD) == -1 || fcntl(out_fd, F_GETFD) == -1) return nullptr;
  return std::make_unique<StreamPort>(in_fd, out_fd);
}

std::unique_ptr<Port> open_relay_port(int socket_fd) {
  if (fcntl(socket_fd, F_GETFD) == -1) return nullptr;
  return std::make_unique<StreamPort>(socket_fd, socket_fd, true);
}

}  // namespace doorkit
