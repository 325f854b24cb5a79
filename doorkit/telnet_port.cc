// The telnet line: a socket handed over in DOOR32.SYS, on which the door speaks
// telnet itself through libtelnet. It offers WILL ECHO and WILL SGA (the caller's
// terminal then sends each key and leaves echoing to the door), refuses every
// other option, takes negotiation out of the input and doubles 0xFF in the
// output. CR NUL and CR LF become one CR in the serial driver, as on every line.
#include <dlfcn.h>
#include <fcntl.h>
#include <libtelnet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "doorkit/line.h"

namespace doorkit {

namespace {

// libtelnet is loaded when the first telnet line opens, so a session on a pipe,
// a pty or a serial port spends no start-up time or memory on it (nor on the
// zlib it brings). The name is the library's ABI version, as Debian ships it.
constexpr char kLibtelnet[] = "libtelnet.so.2";

struct TelnetCalls {
  decltype(&::telnet_init) init = nullptr;
  decltype(&::telnet_free) free = nullptr;
  decltype(&::telnet_negotiate) negotiate = nullptr;
  decltype(&::telnet_send) send = nullptr;
  decltype(&::telnet_recv) recv = nullptr;
};

// Null when the library or one of its calls cannot be found.
const TelnetCalls* telnet_calls() {
  static const TelnetCalls calls = [] {
    TelnetCalls c;
    void* library = dlopen(kLibtelnet, RTLD_NOW | RTLD_LOCAL);
    if (!library) return c;
    c.init = reinterpret_cast<decltype(c.init)>(dlsym(library, "telnet_init"));
    c.free = reinterpret_cast<decltype(c.free)>(dlsym(library, "telnet_free"));
    c.negotiate = reinterpret_cast<decltype(c.negotiate)>(dlsym(library, "telnet_negotiate"));
    c.send = reinterpret_cast<decltype(c.send)>(dlsym(library, "telnet_send"));
    c.recv = reinterpret_cast<decltype(c.recv)>(dlsym(library, "telnet_recv"));
    if (!c.init || !c.free || !c.negotiate || !c.send || !c.recv) return TelnetCalls{};
    return c;
  }();
  return calls.init ? &calls : nullptr;
}

const telnet_telopt_t kTelopts[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// What write() takes at once; escaped it is at most twice as long.
constexpr size_t kWriteChunk = 512;
// Answers to the caller's negotiation held for a caller who does not read them:
// past this nothing more is read, so a flood of requests waits in the socket
// rather than in the door's memory.
constexpr size_t kHeldOutputCap = 4096;
constexpr size_t kReceiveChunk = 512;

bool hang_up_errno(int e) { return e != EAGAIN && e != EWOULDBLOCK && e != EINTR; }

class TelnetPort : public Port {
 public:
  explicit TelnetPort(int fd) : fd_(fd) {
    saved_flags_ = fcntl(fd_, F_GETFL);
    if (saved_flags_ != -1) fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
    if (calls_) telnet_ = calls_->init(kTelopts, &TelnetPort::on_event, 0, this);
    if (telnet_) {
      calls_->negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
      calls_->negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
      push_output();
    }
  }
  ~TelnetPort() override {
    close();
    if (telnet_) calls_->free(telnet_);
  }
  bool ready() const { return telnet_ != nullptr; }

  ssize_t read(uint8_t* buffer, size_t size) override {
    if (closed_) return -1;
    if (input_.empty() && !dropped_) receive();
    if (!input_.empty()) {
      size_t n = std::min(size, input_.size());
      input_.copy(reinterpret_cast<char*>(buffer), n);
      input_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    return hung_up_ ? -1 : 0;
  }

  ssize_t write(const uint8_t* data, size_t size) override {
    if (closed_ || hung_up_) return -1;
    push_output();
    if (hung_up_) return -1;
    if (!output_.empty() || size == 0) return 0;
    size_t n = std::min(size, kWriteChunk);
    calls_->send(telnet_, reinterpret_cast<const char*>(data), n);
    push_output();
    return hung_up_ ? -1 : static_cast<ssize_t>(n);
  }

  ModemLines modem_lines() override {
    probe_hang_up();
    bool up = !hung_up_;
    return ModemLines{up, up, up};
  }

  bool clear_to_send() override { return !closed_ && !hung_up_; }

  void set_dtr(bool on) override {
    if (on || closed_) return;
    // The BBS holds a duplicate of the socket: only a shutdown ends the call.
    shutdown(fd_, SHUT_RDWR);
    dropped_ = true;
    hung_up_ = true;
    output_.clear();
  }
  void set_rts(bool) override {}
  bool can_hang_up() const override { return true; }

  size_t output_pending() override {
    if (closed_ || hung_up_) return 0;
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return output_.size() + static_cast<size_t>(queued);
  }
  size_t output_held() const override { return hung_up_ ? 0 : output_.size(); }

  void push_output() override {
    while (!output_.empty() && !hung_up_ && !closed_) {
      ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        output_.erase(0, static_cast<size_t>(n));
      } else {
        if (n < 0 && hang_up_errno(errno)) hung_up_ = true;
        return;
      }
    }
  }

  void discard_input() override {
    for (int i = 0; i < 64 && !hung_up_; ++i) {
      input_.clear();
      receive();
      if (input_.empty()) break;
    }
    input_.clear();
  }

  int poll_fd() const override { return closed_ ? -1 : fd_; }
  bool input_paused() const override { return output_.size() >= kHeldOutputCap; }
  bool input_ready() const override { return !closed_ && !input_.empty(); }
  bool hung_up() const override { return hung_up_; }

  void close() override {
    if (closed_) return;
    push_output();
    closed_ = true;
    // The socket stays open: it is the BBS's, handed over for the door's time.
    if (saved_flags_ != -1) fcntl(fd_, F_SETFL, saved_flags_);
  }

  std::string kind() const override { return "Telnet"; }

 private:
  static void on_event(telnet_t*, telnet_event_t* event, void* user) {
    auto* self = static_cast<TelnetPort*>(user);
    switch (event->type) {
      case TELNET_EV_DATA:
        self->input_.append(event->data.buffer, event->data.size);
        break;
      case TELNET_EV_SEND:
        self->output_.append(event->data.buffer, event->data.size);
        break;
      default:
        // Negotiation is answered by libtelnet from the option table; commands,
        // subnegotiations and protocol warnings carry nothing for the door.
        break;
    }
  }

  void receive() {
    push_output();
    if (input_paused()) return;
    char buffer[kReceiveChunk];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && hang_up_errno(errno))) {
      hung_up_ = true;
      return;
    }
    if (n < 0) return;
    calls_->recv(telnet_, buffer, static_cast<size_t>(n));
    push_output();  // answers to the caller's negotiation
  }

  void probe_hang_up() {
    if (hung_up_ || closed_) return;
    struct pollfd p = {fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP))) {
      hung_up_ = true;
    }
  }

  int fd_;
  int saved_flags_ = -1;
  const TelnetCalls* calls_ = telnet_calls();
  telnet_t* telnet_ = nullptr;
  std::string input_;
  std::string output_;
  bool hung_up_ = false;
  bool dropped_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Port> open_telnet_port(int socket_fd) {
  if (socket_fd < 0 || fcntl(socket_fd, F_GETFD) == -1) return nullptr;
  auto port = std::make_unique<TelnetPort>(socket_fd);
  if (!port->ready()) return nullptr;
  return port;
}

}  // namespace doorkit
