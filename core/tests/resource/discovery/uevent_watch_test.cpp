/*
 * Tests the Linux uevent watch. parse_uevent reads the ACTION and SUBSYSTEM values from a
 * NUL-separated message, and qualifies accepts only add, remove or change on hidraw, tty or usb.
 * UeventThrottle decides, under a fake clock, when the scan callback runs. As root, a real netlink
 * socket must pass a kernel-sent event and drop the same text multicast by a process, and the USB
 * watch must run its change callback on a kernel event.
 */
#include "resource/discovery/linux/uevent_watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "kit/eventually.h"
#include "kit/fake_clock.h"
#include "resource/discovery/usb_watch.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using resource::discovery::linux::KernelUeventSocket;
using resource::discovery::linux::parse_uevent;
using resource::discovery::linux::qualifies;
using resource::discovery::linux::UeventFields;
using resource::discovery::linux::UeventThrottle;

// Each piece is followed by a NUL, the last one included.
std::string message(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) {
    out.append(piece);
    out.push_back('\0');
  }
  return out;
}

TEST(UeventParse, ActionAndSubsystemDecide) {
  struct Case {
    std::string text;
    bool qualifies;
  };
  const Case cases[] = {
      {message({"add@/devices/x", "ACTION=add", "SUBSYSTEM=hidraw"}), true},
      {message({"remove@/devices/x", "ACTION=remove", "SUBSYSTEM=tty"}), true},
      {message({"change@/devices/x", "ACTION=change", "SUBSYSTEM=usb"}), true},
      {message({"bind@/devices/x", "ACTION=bind", "SUBSYSTEM=usb"}), false},
      {message({"unbind@/devices/x", "ACTION=unbind", "SUBSYSTEM=usb"}), false},
      {message({"add@/devices/x", "ACTION=add", "SUBSYSTEM=input"}), false},
      {message({"SUBSYSTEM=hidraw"}), false},                      // no action
      {message({"ACTION=add"}), false},                            // no subsystem
      {message({"ACTION=ADD", "SUBSYSTEM=hidraw"}), false},        // case-sensitive
      {message({"ACTION=add", "SUBSYSTEM=hidraw2"}), false},       // whole text
      {message({"ACTION=bind", "SUBSYSTEM=tty", "ACTION=add"}), true},  // the later piece wins
      {message({"ACTION=add", "SUBSYSTEM=\xff", "SUBSYSTEM=tty"}), true},
      {message({"ACTION=add", "SUBSYSTEM=tty\xff"}), false},       // not UTF-8: skipped
      {"ACTION=add\0\0\0SUBSYSTEM=tty"s, true},                     // empty pieces, no final NUL
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(qualifies(parse_uevent(c.text)), c.qualifies);
  }
  // A qualifying message parses into exactly the action and subsystem values.
  EXPECT_EQ(parse_uevent(message({"ACTION=add", "SUBSYSTEM=tty"})), (UeventFields{"add", "tty"}));
}

// Throttle decisions over a scripted run: each step advances the fake clock, then delivers a
// message (qualifying or not) or lets the wait run out; a scan may itself take time.
TEST(UeventThrottle, LeadingEdgeWithOneCatchUpAfterDroppedEvents) {
  // One message that qualifies and one that never does.
  const std::string hidraw = message({"add@/x", "ACTION=add", "SUBSYSTEM=hidraw"});
  const std::string input = message({"add@/x", "ACTION=add", "SUBSYSTEM=input"});
  enum class Step { Qualifying, Other, WaitEnded };
  struct Event {
    std::chrono::milliseconds after;  // since the previous event
    Step step;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds scan_takes;
    std::vector<Event> events;
    int scans;
    std::optional<std::chrono::milliseconds> wait_limit_after;
  };
  const std::vector<Case> cases = {
      {"the first event scans at once", 0ms, {{0ms, Step::Qualifying}}, 1, std::nullopt},
      {"other events never scan", 0ms, {{0ms, Step::Other}, {500ms, Step::Other}}, 0, std::nullopt},
      {"two events 50 ms apart, a 10 ms scan: one scan, catch-up pending",
       10ms, {{0ms, Step::Qualifying}, {50ms, Step::Qualifying}}, 1, 140ms},
      {"the catch-up runs 200 ms after the start of the last scan",
       10ms, {{0ms, Step::Qualifying}, {50ms, Step::Qualifying}, {140ms, Step::WaitEnded}}, 2, std::nullopt},
      {"a third event 250 ms after the first scans and clears the catch-up",
       10ms, {{0ms, Step::Qualifying}, {50ms, Step::Qualifying}, {190ms, Step::Qualifying}}, 2, std::nullopt},
      {"a wait ending early does not scan", 0ms,
       {{0ms, Step::Qualifying}, {10ms, Step::Qualifying}, {100ms, Step::WaitEnded}}, 1, 90ms},
      {"other events let a due catch-up run", 0ms,
       {{0ms, Step::Qualifying}, {10ms, Step::Qualifying}, {300ms, Step::Other}}, 2, std::nullopt},
      {"a long scan: events read after it trigger at once when 200 ms passed", 300ms,
       {{0ms, Step::Qualifying}, {0ms, Step::Qualifying}}, 2, std::nullopt},
      {"no catch-up without a dropped event", 0ms, {{0ms, Step::Qualifying}, {500ms, Step::WaitEnded}}, 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::FakeClock clock;
    int scans = 0;
    // The scan counts itself and advances the clock by scan_takes, so the throttle sees time pass
    // during a scan.
    UeventThrottle throttle(
        [&] {
          ++scans;
          clock.advance(c.scan_takes);
        },
        clock.function());
    for (const auto& event : c.events) {
      clock.advance(event.after);
      switch (event.step) {
        case Step::Qualifying: throttle.on_message(hidraw); break;
        case Step::Other: throttle.on_message(input); break;
        case Step::WaitEnded: throttle.on_wait_ended(); break;
      }
    }
    EXPECT_EQ(scans, c.scans);
    // Case traces: with a 10 ms scan at 0, an event at 60 ms is dropped and leaves 140 ms until
    // 200 ms after that scan began; a wait ending then runs the catch-up, while one ending at 110
    // ms leaves 90 ms and does not scan.
    EXPECT_EQ(throttle.wait_limit(), c.wait_limit_after);
  }
}

// The real socket: as root, asking the kernel to repeat a terminal's "change" event makes it send
// one, while the same text multicast by a local process is dropped.
class KernelSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may ask the kernel to send device events";
    // Opening in append mode only checks that the file can be written, without writing anything.
    if (!std::ofstream(UEVENT_FILE, std::ios::app)) GTEST_SKIP() << UEVENT_FILE << " cannot be written here";
  }

  // Writing "change" to the device's uevent file asks the kernel to send a change event for tty0.
  static void trigger_kernel_event() { std::ofstream(UEVENT_FILE) << "change"; }

  // Sends the text to multicast group 1 from an ordinary netlink socket; it is true only when the
  // whole text went out, and the socket is closed either way.
  static bool multicast_from_userspace(const std::string& text) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return false;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    const bool sent = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(text.size());
    ::close(fd);
    return sent;
  }

  static constexpr const char* UEVENT_FILE = "/sys/class/tty/tty0/uevent";
};

TEST_F(KernelSocketTest, OnlyTheKernelsOwnMessagesArrive) {
  auto socket = KernelUeventSocket::open();
  ASSERT_TRUE(socket) << socket.error();
  // The process id in a made-up DEVPATH marks the forged message so it can be recognised if it
  // arrives.
  const std::string marker = "DEVPATH=/corvane-test/" + std::to_string(::getpid());
  if (!multicast_from_userspace(message({"change@/corvane-test", "ACTION=change", "SUBSYSTEM=tty", marker}))) {
    GTEST_SKIP() << "this system does not let a process multicast to the kernel's event group";
  }
  trigger_kernel_event();

  // Other devices may report meanwhile: read until the terminal's event, which the kernel sent
  // after the forged one.
  bool kernel_event = false;
  // Each receive waits up to 1 s, all within 5 s, and every message read is checked for the marker
  // before the tty0 event ends the loop.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !kernel_event && std::chrono::steady_clock::now() < deadline;) {
    const auto received = socket->receive(1s);
    if (!received) continue;
    EXPECT_EQ(received->find(marker), std::string_view::npos) << "a userspace message was let through";
    kernel_event = received->find("DEVPATH=/devices/virtual/tty/tty0") != std::string_view::npos &&
                   qualifies(parse_uevent(*received));
  }
  EXPECT_TRUE(kernel_event);
}

TEST_F(KernelSocketTest, AKernelEventRunsTheChangeCallbackOnTheWatchThread) {
  // The counter lives in a shared_ptr captured by value, so it outlives this scope if the watch
  // thread calls the callback later.
  auto scans = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(resource::discovery::start_usb_watch([scans] { ++*scans; }, [] {}));
  // The watch opens its socket on its own thread: repeat the event (at most ten times) until it
  // has been seen.
  bool scanned = false;
  // Up to ten triggers, each followed by a wait of up to 1 s.
  for (int attempt = 0; attempt < 10 && !scanned; ++attempt) {
    trigger_kernel_event();
    scanned = test_support::eventually([&] { return scans->load() > 0; }, 1s);
  }
  EXPECT_TRUE(scanned);
}

}  // namespace
