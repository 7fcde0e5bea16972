/*
 * Tests ProxyController, which stands for a device registered by an extension and hands its frames
 * to that extension as FrameDelivery values over a rendezvous channel. WaitingExtension plays the
 * extension's thread: it selects over an event channel and the frame channel, records each
 * delivery, and can stay busy after each one, as in a callback. On a rendezvous channel, update
 * and clear succeed whether or not anyone takes the frame, and a frame is handed over only while
 * the receiver waits. That is why the tests retry until a count of deliveries is reached. Further
 * tests cover how LED counts are defaulted, how output edits touch only a working copy, and which
 * descriptions come from the registration record.
 */
#include "extension/proxy_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <thread>

namespace plugin::extension {
namespace {

using namespace std::chrono_literals;
using interface::Color;
using interface::OutputFrame;

// Builds an editable linear output with the given count and bounds. The name is "Output " plus the
// id, which the output update test checks.
ProxyOutputInfo output(std::string id, std::uint64_t leds, std::uint64_t min, std::uint64_t max) {
  ProxyOutputInfo out;
  out.id = id;
  out.name = "Output " + id;
  out.leds_count = leds;
  out.min_total_leds = min;
  out.max_total_leds = max;
  out.editable = true;
  out.output_type = interface::SegmentType::Linear;
  return out;
}

ProxyDeviceInfo device(std::string port, std::vector<ProxyOutputInfo> outputs) {
  ProxyDeviceInfo info;
  info.controller_port = port;
  info.device_path = "ext://" + port;
  info.controller_id = "extension.lamps";
  info.manufacturer = "Lumen";
  info.model = "Bar";
  info.serial_id = "S1";
  info.description = "A lamp";
  info.conflicting_processes = {"other-lamp-tool"};
  info.troubleshooting_url = "https://example.invalid/help";
  info.outputs = std::move(outputs);
  info.plugin_id = "lamps";
  info.device_type = interface::DeviceType::Light;
  return info;
}

// An extension thread that waits in its select over events and frames, as the runtimes do, and
// keeps what it is handed. When `busy_after_each` is set it stays busy (as in a callback) after
// each delivery until `resume`.
class WaitingExtension {
 public:
  // The event channel only serves to stop the thread; the frame sender is public so that
  // controllers can be built on it.
  explicit WaitingExtension(bool busy_after_each = false) : busy_after_each_(busy_after_each) {
    auto [events_tx, events_rx] = util::channel::bounded<ExtensionEvent>(EVENT_QUEUE_CAPACITY);
    auto [frames_tx, frames_rx] = util::channel::rendezvous<FrameDelivery>();
    events_ = std::move(events_tx);
    frames = std::move(frames_tx);
    thread_ = std::thread([this, events = std::move(events_rx), deliveries = std::move(frames_rx)]() mutable {
      for (;;) {
        auto got = util::channel::select(events, deliveries);
        // Anything from the event channel ends the loop, including its closing by the destructor.
        if (got.index() == 0) return;
        std::unique_lock lock(mutex_);
        received_.push_back(std::move(*std::get<1>(got)));
        // With busy_after_each_ set, the thread waits here outside select after each delivery.
        // Until resume or destruction, no one is receiving, and the controller's sends find
        // nobody.
        busy_ = busy_after_each_;
        changed_.wait(lock, [&] { return !busy_ || stopping_; });
      }
    });
  }
  // stopping_ is set first so that a thread held in the busy wait wakes and returns to select, and
  // closing the event sender then ends select. Doing it the other way round would leave a busy
  // thread waiting and join hanging.
  ~WaitingExtension() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    events_.close();
    thread_.join();
  }

  // Returns a copy taken under the lock, so the test can read it while the thread appends.
  std::vector<FrameDelivery> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }

  // Several controllers may hold copies of this one sender, as the shared-channel test shows.
  util::channel::Sender<FrameDelivery> frames;

 private:
  const bool busy_after_each_;
  util::channel::Sender<ExtensionEvent> events_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameDelivery> received_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Calls update until the waiting extension has taken `count` deliveries in all.
void deliver(ProxyController& controller, const WaitingExtension& extension, const interface::DeviceFrame& frame,
             std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Each update reaches the thread only if it happens to be waiting in select, so this retries
  // every millisecond for up to 5 s. The count is checked before each try, so the loop stops on
  // the delivery that reaches it.
  while (extension.received().size() < count && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(controller.update(frame));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(extension.received().size(), count);
}

interface::DeviceFrame strip_frame(std::uint8_t level) {
  // One output named "strip" with two colours, both built from the given level.
  return {{OutputFrame{"strip", {Color{level, level, level}, Color{0, 0, level}}}}};
}

TEST(ProxyController, FramesAreDeliveredOnlyWhileTheExtensionWaits) {
  // Nobody waiting: success, and the frame is not kept for later.
  {
    // No thread receives on this channel, so nobody is ever waiting.
    auto [tx, rx] = util::channel::rendezvous<FrameDelivery>();
    ProxyController controller(device("lamp-1", {output("strip", 2, 1, 10)}), tx);
    EXPECT_TRUE(controller.update(strip_frame(1)));
    EXPECT_TRUE(controller.clear());
    // Empty shows that neither the frame nor the clear was buffered for a later receiver.
    EXPECT_EQ(rx.try_recv(), std::unexpected(util::channel::TryRecvError::Empty));
  }
  // Busy in a callback after the first delivery: every frame of that time is lost, and the next
  // one after it waits again is delivered.
  WaitingExtension extension(true);
  ProxyController controller(device("lamp-1", {output("strip", 2, 1, 10)}), extension.frames);
  // After this first delivery the extension stays busy until resume.
  deliver(controller, extension, strip_frame(1), 1);
  // All 50 updates report success, but none arrives: the second delivery recorded below is frame
  // 3, not frame 2.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(controller.update(strip_frame(2)));
  extension.resume();
  deliver(controller, extension, strip_frame(3), 2);
  const auto received = extension.received();
  EXPECT_EQ(received[0], (FrameDelivery{"lamp-1", strip_frame(1).outputs}));
  EXPECT_EQ(received[1], (FrameDelivery{"lamp-1", strip_frame(3).outputs}));
}

TEST(ProxyController, DevicesOfOneExtensionShareItsChannelAndKeepTheirKeys) {
  WaitingExtension extension;
  // Both controllers send over the same extension channel.
  ProxyController first(device("lamp-1", {output("strip", 2, 1, 10)}), extension.frames);
  ProxyController second(device("lamp-2", {output("ring", 1, 1, 10)}), extension.frames);
  const interface::DeviceFrame first_frame{{OutputFrame{"strip", {Color{1, 2, 3}, Color{4, 5, 6}}}}};
  const interface::DeviceFrame second_frame{{OutputFrame{"ring", {Color{9, 9, 9}}}}};
  deliver(first, extension, first_frame, 1);
  deliver(second, extension, second_frame, 2);
  const auto received = extension.received();
  // Each delivery is keyed by its own controller's port, so the extension can tell the two devices
  // apart.
  EXPECT_EQ(received[0], (FrameDelivery{"lamp-1", first_frame.outputs}));
  EXPECT_EQ(received[1], (FrameDelivery{"lamp-2", second_frame.outputs}));
}

TEST(ProxyController, ClearSendsBlackFramesOfTheStoredCounts) {
  WaitingExtension extension;
  // The "unset" output is registered with a count of 0 and bounds 10 to 30.
  ProxyController controller(device("lamp-1", {output("strip", 3, 1, 10), output("unset", 0, 10, 30)}),
                             extension.frames);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // clear is retried for the same reason update is: it only arrives while the thread waits.
  while (extension.received().empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(controller.clear());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(extension.received().empty());
  EXPECT_EQ(extension.received()[0],
            (FrameDelivery{"lamp-1", {OutputFrame{"strip", std::vector<Color>(3)}, OutputFrame{"unset", {}}}}));
}

TEST(ProxyController, AnOutputWithoutACountGetsABoundedMidpoint) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  // The largest signed 64-bit value, which like max64 stands for "no maximum".
  constexpr std::uint64_t signed_max = 0x7fff'ffff'ffff'ffffULL;
  struct Case {
    const char* name;
    std::uint64_t leds, min, max, expected;
  };
  // Traced cases: (10+30)/2 = 20; (10+31)/2 rounds down to 20; swapped bounds give the same 20;
  // bounds near max64 do not overflow their sum and end at the cap. A maximum of signed_max or
  // max64 leaves the minimum, 5. One below signed_max is a real maximum, whose huge midpoint is
  // capped. A minimum of 100000 is capped as well. Explicit counts are kept as given, even above
  // the cap.
  const Case cases[] = {
      {"midpoint", 0, 10, 30, 20},
      {"rounds down", 0, 10, 31, 20},
      {"bounds swapped", 0, 30, 10, 20},
      {"no bounds", 0, 0, 0, 0},
      {"large bounds do not wrap", 0, max64 - 10, max64 - 12, MAX_DEFAULT_PROXY_LEDS},
      {"no maximum (signed)", 0, 5, signed_max, 5},
      {"no maximum (unsigned)", 0, 5, max64, 5},
      {"just below no maximum", 0, 5, signed_max - 1, MAX_DEFAULT_PROXY_LEDS},
      {"capped", 0, 100000, 200000, MAX_DEFAULT_PROXY_LEDS},
      {"minimum capped too", 0, 100000, max64, MAX_DEFAULT_PROXY_LEDS},
      {"explicit count kept", 7, 10, 30, 7},
      {"explicit large count kept", 1ULL << 40, 0, 0, 1ULL << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = util::channel::rendezvous<FrameDelivery>();
    ProxyController controller(device("lamp", {output("o", c.leds, c.min, c.max)}), tx);
    const auto outputs = controller.outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].leds_count, c.expected);
    // The capabilities report the bounds exactly as registered, swapped or huge, whatever count
    // was chosen.
    EXPECT_EQ(outputs[0].capabilities, (interface::OutputCapabilities{true, c.min, c.max, std::nullopt}));
  }
}

TEST(ProxyController, OutputUpdatesChangeTheWorkingCopyOnly) {
  auto [tx, rx] = util::channel::rendezvous<FrameDelivery>();
  auto info = device("lamp", {output("a", 4, 1, 10), output("b", 0, 10, 30)});
  info.outputs[1].allowed_total_leds = std::vector<std::uint64_t>{10, 20, 30};
  info.outputs[1].default_effect = "rainbow";
  ProxyController controller(info, tx);

  const interface::MatrixMap matrix{2, 1, {0, 1}};
  ASSERT_TRUE(controller.update_output("a", 2, matrix));
  // Passing nullopt as the matrix keeps the one set just before; only the count changes, to 6.
  ASSERT_TRUE(controller.update_output("a", 6, std::nullopt));  // keeps the matrix
  ASSERT_TRUE(controller.set_output_leds_count("b", 30));
  EXPECT_EQ(controller.set_output_leds_count("nope", 3), std::unexpected(std::string("Output 'nope' not found")));
  // Output lookup is case-sensitive: "A" does not find "a".
  EXPECT_EQ(controller.update_output("A", 3, matrix), std::unexpected(std::string("Output 'A' not found")));

  const auto outputs = controller.outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].leds_count, 6u);
  EXPECT_EQ(outputs[0].matrix, matrix);
  // The transform stays default-constructed through both updates.
  EXPECT_EQ(outputs[0].transform, interface::LayoutTransform{});
  EXPECT_EQ(outputs[1].leds_count, 30u);
  EXPECT_EQ(outputs[1].capabilities.allowed_total_leds, (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(outputs[1].default_effect, "rainbow");
  EXPECT_EQ(outputs[1].name, "Output b");
  EXPECT_EQ(outputs[1].output_type, interface::SegmentType::Linear);
  // The registration record stays as registered; nothing was sent.
  EXPECT_EQ(controller.info(), info);
  EXPECT_EQ(rx.try_recv(), std::unexpected(util::channel::TryRecvError::Empty));
}

TEST(ProxyController, DescribesTheDeviceFromItsRegistration) {
  auto [tx, rx] = util::channel::rendezvous<FrameDelivery>();
  const auto info = device("lamp-7", {});
  ProxyController controller(info, tx);
  EXPECT_EQ(controller.controller_port(), "lamp-7");
  EXPECT_EQ(controller.device_path(), "ext://lamp-7");
  EXPECT_EQ(controller.controller_id(), "extension.lamps");
  // The controller name is the same text as the controller id for this registration.
  EXPECT_EQ(controller.controller_name(), "extension.lamps");
  EXPECT_EQ(controller.identity(), (interface::DeviceIdentity{"Lumen", "Bar", "S1"}));
  EXPECT_EQ(controller.device_type(), interface::DeviceType::Light);
  EXPECT_EQ(controller.conflict_metadata(),
            (interface::DeviceConflictMetadata{{"other-lamp-tool"}, "https://example.invalid/help"}));
  EXPECT_EQ(controller.image_url(), std::nullopt);
  EXPECT_EQ(controller.plugin_id(), "lamps");
  EXPECT_TRUE(controller.device_config_params().empty());
  // A config update is accepted although the device declares no config parameters; disconnect
  // succeeds as well.
  EXPECT_TRUE(controller.update_device_config({{"x", 1}}));
  EXPECT_TRUE(controller.disconnect());
}

}  // namespace
}  // namespace plugin::extension
