/*
 * Opens a serial device for exclusive use and moves bytes over a non-blocking descriptor. open
 * takes the flock first, then TIOCEXCL, then applies raw 8N1 settings and flushes. The SerialPort
 * is built before those steps, so its destructor closes the descriptor on every failure path. read
 * and write_all loop between the system call and poll, bounded by a util::Deadline. Modem lines go
 * through the replaceable modem_lines_ callback when one is set, and through the terminal ioctls
 * otherwise.
 */
#include "resource/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "resource/serial/arbitrary_rate.h"
#include "util/deadline.h"

namespace serial {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Any rate without a termios constant maps to B0, which makes configure take the arbitrary-rate
// path. For example, 250000 gives B0.
speed_t standard_speed(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

// Waits for `events` until the deadline; 1 ready, 0 time-out, -1 failure (errno set).
int wait_for(int fd, short events, const util::Deadline& deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, util::poll_timeout_ms(deadline));
    // After an interrupted poll, the wait restarts with the remaining time taken from the
    // deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      if (util::expired(deadline)) return 0;
      continue;  // beyond one poll's reach
    }
    // A descriptor error or an invalid descriptor is reported as EIO, so callers can format errno
    // as usual.
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      errno = EIO;
      return -1;
    }
    return 1;  // readable, writable or hung up: the next read or write tells
  }
}

std::expected<void, std::string> configure(int fd, std::uint32_t baud) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return std::unexpected(fmt::format("Failed to read the port settings: {}", errno_text(errno)));
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN and VTIME of 0 make every read return at once; the time-outs are implemented with poll.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  const speed_t speed = standard_speed(baud);
  // For a nonstandard rate the current speed stays in place during tcsetattr. Only afterwards does
  // set_arbitrary_rate change it, so tcsetattr does not overwrite the new rate.
  if (speed != B0) ::cfsetspeed(&settings, speed);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    return std::unexpected(fmt::format("Failed to configure the port: {}", errno_text(errno)));
  }
  if (speed == B0) {
    // A rate of 0 also maps to B0. It is rejected only after the other settings have already been
    // applied.
    if (baud == 0) return std::unexpected(std::string("Invalid baud rate 0"));
    if (const int error = detail::set_arbitrary_rate(fd, baud); error != 0) {
      return std::unexpected(fmt::format("Failed to set baud rate {}: {}", baud, errno_text(error)));
    }
  }
  return {};
}

}  // namespace

std::expected<SerialPort, std::string> SerialPort::open(const std::string& name, std::uint32_t baud,
                                                        std::chrono::milliseconds read_timeout) {
  // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps open and
  // later reads and writes from blocking.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // EBUSY: the terminal's exclusive mode of another holder turned a non-root opener away.
    if (errno == EBUSY) return std::unexpected(fmt::format("Serial port '{}' is already in use", name));
    return std::unexpected(fmt::format("Failed to open serial port '{}': {}", name, errno_text(errno)));
  }
  // A negative time-out is clamped to 0.
  SerialPort port(fd, name, baud, std::max(read_timeout, std::chrono::milliseconds(0)));
  // The advisory lock first: it is what stops a second opener that the terminal's exclusive mode
  // lets through (root).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(fmt::format("Serial port '{}' is already in use", name));
    return std::unexpected(fmt::format("Failed to lock serial port '{}': {}", name, errno_text(errno)));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return std::unexpected(fmt::format("Failed to claim serial port '{}': {}", name, errno_text(errno)));
  }
  if (auto configured = configure(fd, baud); !configured) {
    return std::unexpected(fmt::format("Serial port '{}': {}", name, configured.error()));
  }
  ::tcflush(fd, TCIOFLUSH);
  return port;
}

// The moved-from port is left with fd -1, so its destructor closes nothing.
SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      baud_(other.baud_),
      timeout_(other.timeout_),
      modem_lines_(std::move(other.modem_lines_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    // The port's own descriptor is closed before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    baud_ = other.baud_;
    timeout_ = other.timeout_;
    modem_lines_ = std::move(other.modem_lines_);
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);  // releases the advisory lock too
}

std::expected<void, std::string> SerialPort::clear(Buffers which) {
  // Buffers::All maps to TCIOFLUSH, which discards both queues.
  const int queue = which == Buffers::Input ? TCIFLUSH : which == Buffers::Output ? TCOFLUSH : TCIOFLUSH;
  if (::tcflush(fd_, queue) != 0) {
    return std::unexpected(fmt::format("Serial port '{}': discarding buffers failed: {}", name_, std::strerror(errno)));
  }
  return {};
}

namespace {
std::expected<void, std::string> set_modem_line(int fd, const std::string& name, int line, bool level,
                                                std::string_view label) {
  // TIOCMBIS sets the line bits given in `line`, and TIOCMBIC clears them.
  if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &line) != 0) {
    return std::unexpected(fmt::format("Serial port '{}': setting {} failed: {}", name, label, std::strerror(errno)));
  }
  return {};
}
}  // namespace

std::expected<void, std::string> SerialPort::set_dtr(bool level) {
  // When a replacement is set, the ioctl is never used.
  if (modem_lines_) return modem_lines_(ModemLine::Dtr, level);
  return set_modem_line(fd_, name_, TIOCM_DTR, level, "DTR");
}

std::expected<void, std::string> SerialPort::set_rts(bool level) {
  if (modem_lines_) return modem_lines_(ModemLine::Rts, level);
  return set_modem_line(fd_, name_, TIOCM_RTS, level, "RTS");
}

void SerialPort::set_read_timeout(std::chrono::milliseconds timeout) {
  timeout_ = std::max(timeout, std::chrono::milliseconds(0));
}

std::expected<std::size_t, std::string> SerialPort::read(std::span<std::uint8_t> buffer) {
  // An empty buffer returns 0 without touching the port.
  if (buffer.empty()) return 0;
  // The deadline is computed once, so repeated wake-ups together never wait longer than the
  // time-out. With a time-out of 0, only one read is attempted.
  const util::Deadline deadline = util::deadline_after(timeout_);
  for (;;) {
    // A raw terminal without a minimum count answers 0 (not EAGAIN) when nothing is waiting.
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means nothing is waiting yet; it is handled like a 0 result and leads to the poll
    // below.
    if (got < 0 && errno != EAGAIN) return std::unexpected(fmt::format("Serial read failed: {}", errno_text(errno)));
    if (util::expired(deadline)) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, util::poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(fmt::format("Serial read failed: {}", errno_text(errno)));
    if (ready == 0) continue;  // the deadline passed, or lies beyond one poll's reach
    // Readable data loops back to the read at the top.
    if ((p.revents & POLLIN) != 0) continue;
    if ((p.revents & POLLHUP) != 0) return 0;  // hung up: nothing will come
    // Any remaining revents, such as POLLERR or POLLNVAL, counts as a failure.
    return std::unexpected(std::string("Serial read failed: port error"));
  }
}

std::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  // A 200 ms read time-out gives 1000 ms of patience, while 5000 ms stays at 5000 ms. Each full
  // buffer gets a fresh deadline, so the whole call can take longer than this.
  const auto patience = std::max(timeout_, std::chrono::milliseconds(1000));
  while (!bytes.empty()) {
    // A write of 0 bytes falls through to the wait, like EAGAIN.
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) {
      return std::unexpected(fmt::format("Serial write failed: {}", errno_text(errno)));
    }
    const int ready = wait_for(fd_, POLLOUT, util::deadline_after(patience));
    if (ready < 0) return std::unexpected(fmt::format("Serial write failed: {}", errno_text(errno)));
    if (ready == 0) return std::unexpected(std::string("Serial write failed: timed out"));
  }
  return {};
}

}  // namespace serial
