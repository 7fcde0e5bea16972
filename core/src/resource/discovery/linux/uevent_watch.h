#pragma once

// The Linux hot-plug watch over the kernel's uevent netlink socket.
//
// A kernel event is a run of NUL-separated texts: a header ("add@/devices/..."), then KEY=value
// pairs. An event qualifies when its ACTION is "add", "remove" or "change" and its SUBSYSTEM is
// "hidraw", "tty" or "usb". Scans are throttled on the leading edge: the first qualifying event
// scans at once, later ones within 200 ms of the start of that scan are dropped, and when any was
// dropped one catch-up scan follows 200 ms after the start of the last scan, so that a burst whose
// device nodes appear only after its first event still ends with a scan that sees them.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace resource::discovery::linux {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds SCAN_THROTTLE{200};

struct UeventFields {
  std::optional<std::string> action;
  std::optional<std::string> subsystem;
  bool operator==(const UeventFields&) const = default;
};

// The ACTION and SUBSYSTEM of one message; a later piece of the same key wins, pieces that are
// empty or not UTF-8 are skipped.
UeventFields parse_uevent(std::string_view message);

bool qualifies(const UeventFields& fields);

// The scan decisions of the watch thread, behind an injectable clock. `on_change` runs the scan.
class UeventThrottle {
 public:
  UeventThrottle(std::function<void()> on_change, std::function<Clock::time_point()> now);

  // One received message.
  void on_message(std::string_view message);
  // No message came within wait_limit(): runs the catch-up scan when it is due.
  void on_wait_ended();
  // How long the thread may wait for the next message; none while no catch-up is pending.
  std::optional<Clock::duration> wait_limit() const;

 private:
  void scan(Clock::time_point started);

  std::function<void()> on_change_;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_trigger_;
  bool catch_up_pending_ = false;
};

// The kernel's event group, read with the sender checked: only messages from the kernel itself
// (port id 0) are returned, so that no local process can trigger scans by multicasting to it.
class KernelUeventSocket {
 public:
  static std::expected<KernelUeventSocket, std::string> open();
  KernelUeventSocket(KernelUeventSocket&& other) noexcept;
  KernelUeventSocket& operator=(KernelUeventSocket&& other) noexcept;
  KernelUeventSocket(const KernelUeventSocket&) = delete;
  KernelUeventSocket& operator=(const KernelUeventSocket&) = delete;
  ~KernelUeventSocket();

  // Waits up to `limit` (for ever without one). Returns the message, an empty text for a failed
  // receive or a message from anyone but the kernel, or nothing when the wait ran out.
  std::optional<std::string_view> receive(std::optional<Clock::duration> limit);

 private:
  explicit KernelUeventSocket(int fd);
  int fd_ = -1;
  std::string buffer_;
};

// Starts the detached thread "device-discovery-linux-uevent". The watch has no resume source; the
// resume callback is released at once.
std::expected<void, std::string> start_usb_watch(std::function<void()> on_change, std::function<void()> on_resume);

}  // namespace resource::discovery::linux
