/*
 * Watches the kernel's uevent netlink group on a detached thread and turns qualifying hot-plug
 * events into throttled calls of the change callback. KernelUeventSocket owns the socket and one
 * receive buffer; the views it returns stay valid only until the next receive. UeventThrottle
 * decides, for each message or expired wait, whether to scan now, mark a catch-up as pending, or
 * do nothing. Its wait_limit becomes the poll timeout, so the loop wakes when a pending catch-up
 * falls due.
 */
#include "resource/discovery/linux/uevent_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/logging.h"
#include "util/utf8.h"

namespace resource::discovery::linux {

namespace {

constexpr std::string_view LOG_TARGET = "corvane_core::resource::discovery::linux";
// A datagram longer than this is truncated to this many bytes by recvmsg.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 16384;
// The group the kernel sends its own device events to.
constexpr std::uint32_t KERNEL_EVENT_GROUP = 1;

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

UeventFields parse_uevent(std::string_view message) {
  UeventFields fields;
  std::size_t start = 0;
  // Using `<=` lets a message without a final NUL still yield its last piece; a trailing NUL
  // yields an empty piece, which is skipped. For example, "add@/x\0ACTION=add\0SUBSYSTEM=usb"
  // gives action "add" and subsystem "usb".
  while (start <= message.size()) {
    std::size_t end = message.find('\0', start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view piece = message.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || !util::is_valid_utf8(piece)) continue;
    if (piece.starts_with("ACTION=")) {
      // 7 and 10 are the lengths of the "ACTION=" and "SUBSYSTEM=" prefixes.
      fields.action = std::string(piece.substr(7));
    } else if (piece.starts_with("SUBSYSTEM=")) {
      fields.subsystem = std::string(piece.substr(10));
    }
  }
  return fields;
}

bool qualifies(const UeventFields& fields) {
  return fields.action && fields.subsystem && one_of(*fields.action, {"add", "remove", "change"}) &&
         one_of(*fields.subsystem, {"hidraw", "tty", "usb"});
}

UeventThrottle::UeventThrottle(std::function<void()> on_change, std::function<Clock::time_point()> now)
    : on_change_(std::move(on_change)), now_(std::move(now)), last_trigger_(now_() - std::chrono::seconds(10)) {}

void UeventThrottle::on_message(std::string_view message) {
  if (!qualifies(parse_uevent(message))) {
    // A stream of other events must not hold back a due catch-up.
    on_wait_ended();
    return;
  }
  const auto now = now_();
  // For example, with a scan at t=0 and qualifying events at 50 ms and 120 ms, both only set the
  // flag. The single catch-up runs when the wait limit expires at 200 ms.
  if (now - last_trigger_ >= SCAN_THROTTLE) {
    scan(now);
  } else {
    catch_up_pending_ = true;
  }
}

void UeventThrottle::on_wait_ended() {
  if (!catch_up_pending_) return;
  const auto now = now_();
  if (now - last_trigger_ >= SCAN_THROTTLE) scan(now);
}

std::optional<Clock::duration> UeventThrottle::wait_limit() const {
  if (!catch_up_pending_) return std::nullopt;
  // Clamped at zero, so an overdue catch-up gives an immediate timeout instead of a negative one.
  return std::max(Clock::duration::zero(), last_trigger_ + SCAN_THROTTLE - now_());
}

void UeventThrottle::scan(Clock::time_point started) {
  // The flag is cleared before on_change_ runs, and the time is taken before the scan, so the
  // throttle window counts from the scan's start.
  catch_up_pending_ = false;
  on_change_();
  last_trigger_ = started;
}

KernelUeventSocket::KernelUeventSocket(int fd) : fd_(fd), buffer_(RECEIVE_BUFFER_BYTES, '\0') {}

KernelUeventSocket::KernelUeventSocket(KernelUeventSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

KernelUeventSocket& KernelUeventSocket::operator=(KernelUeventSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

KernelUeventSocket::~KernelUeventSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<KernelUeventSocket, std::string> KernelUeventSocket::open() {
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    const std::string err = std::system_category().message(errno);
    logging::error(LOG_TARGET, "socket(AF_NETLINK) failed", {{"err", err}});
    return std::unexpected(err);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // nl_pid 0 lets the kernel assign this socket's port id; nl_groups subscribes to the kernel's
  // event group.
  address.nl_pid = 0;
  address.nl_groups = KERNEL_EVENT_GROUP;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string err = std::system_category().message(errno);
    logging::error(LOG_TARGET, "netlink bind failed", {{"err", err}});
    ::close(fd);
    return std::unexpected(err);
  }
  return KernelUeventSocket(fd);
}

std::optional<std::string_view> KernelUeventSocket::receive(std::optional<Clock::duration> limit) {
  if (limit) {
    // Rounded up to whole milliseconds so a sub-millisecond remainder does not become a zero
    // timeout and spin. It is capped at 60 s; an expired wait only leads to on_wait_ended and
    // another wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)));
    if (ready == 0) return std::nullopt;
    // A failed poll, such as one interrupted by a signal, is returned like a rejected message.
    if (ready < 0) return std::string_view();
  }
  sockaddr_nl sender{};
  iovec io{buffer_.data(), buffer_.size()};
  msghdr header{};
  header.msg_name = &sender;
  header.msg_namelen = sizeof sender;
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd_, &header, 0);
  // Port id 0 is the kernel; anything else is a local process multicasting to the group.
  if (received <= 0 || header.msg_namelen != sizeof sender || sender.nl_pid != 0) return std::string_view();
  return std::string_view(buffer_.data(), static_cast<std::size_t>(received));
}

std::expected<void, std::string> start_usb_watch(std::function<void()> on_change, std::function<void()> on_resume) {
  // Released at once, so nothing keeps the resume callable alive.
  on_resume = nullptr;  // nothing here reports a wake-up
  try {
    // The thread owns on_change. If the socket cannot be opened, the thread ends after open has
    // logged the error, while start_usb_watch has already reported success.
    std::thread([on_change = std::move(on_change)]() mutable {
      logging::set_thread_name("device-discovery-linux-uevent");
      auto socket = KernelUeventSocket::open();
      if (!socket) return;
      UeventThrottle throttle(std::move(on_change), [] { return Clock::now(); });
      while (true) {
        // An empty view still goes to on_message, which treats it as non-qualifying and may run a
        // due catch-up.
        const auto message = socket->receive(throttle.wait_limit());
        if (message) {
          throttle.on_message(*message);
        } else {
          throttle.on_wait_ended();
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // std::thread's constructor throws std::system_error when it cannot create the thread.
    return std::unexpected(std::string("spawn device-discovery-linux-uevent thread"));
  }
  return {};
}

}  // namespace resource::discovery::linux
