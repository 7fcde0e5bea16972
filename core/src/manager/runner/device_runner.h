#pragma once

// A device's render thread: every frame it renders each output and segment through its render
// target, lays LED edit previews and LED locks over the picture, hands the frame to the device's
// controller, forwards the controller's inputs, publishes the frame rate and a preview of the
// frame, and ends edit-preview sessions whose client went quiet. It holds no reference to the
// lighting manager: only to the parts of its device and to the lock and preview managers.
//
// Locks a frame takes, one after the other and never more than two at once: the preview table
// (expiry, alone); the configuration (black-frame decision, alone); the controller (each restore);
// the configuration for the frame plan, with the preview table's read side inside it once per
// output; the lock table's read side; the controller for the delivery; the frame-rate slot.
// Effects render with no shared lock held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event/event_broadcaster.h"
#include "interface/controller.h"
#include "manager/device/controller_messages.h"
#include "manager/device/device_runner.h"
#include "manager/device/managed_device.h"
#include "manager/device/switching.h"
#include "manager/edit_preview/edit_preview.h"
#include "manager/lock/led_lock_manager.h"
#include "manager/runner/effect_runtime.h"
#include "manager/scope/effect_catalog_probe.h"
#include "util/channel.h"

namespace manager::runner {

using manager::DeviceRunner;

inline constexpr Duration FRAME_PERIOD{16'666'000};
inline constexpr std::uint64_t TARGET_FPS = 60;
// The shortest window a rate is divided by.
inline constexpr double MIN_WINDOW_SECONDS = 2.220446049250313e-16;

// Everything a render thread is given at its start.
struct RunnerInputs {
  std::string port;
  std::string controller_port;  // the active candidate's, for recovery requests
  Instant started_at;           // for the first-frame log
  std::shared_ptr<const state::EffectCatalogProbe> catalog;
  std::shared_ptr<edit_preview::LedEditPreviewManager> previews;
  SharedDeviceConfig config;
  std::shared_ptr<LedLockManager> locks;
  interface::SharedController controller;
  SharedTransitionSkips transition_skips;
  SwitchSender switch_tx;
  util::channel::Sender<ControllerRecoveryRequest> recovery_tx;
  util::channel::Sender<ControllerInputDispatch> input_tx;
  event::SharedEventBroadcaster broadcaster;
  SharedFrameRate frame_rate;
  std::uint64_t discovery_order = 0;  // the active candidate's, for recovery requests
};

struct HealthReport;

// One device's frames without a thread or a schedule of its own: the render thread calls it once
// per period, a benchmark back to back. It keeps its render targets and buffers between frames.
class DeviceFrameRenderer {
 public:
  explicit DeviceFrameRenderer(RunnerInputs inputs);
  ~DeviceFrameRenderer();
  DeviceFrameRenderer(const DeviceFrameRenderer&) = delete;
  DeviceFrameRenderer& operator=(const DeviceFrameRenderer&) = delete;

  // Ends expired previews, renders, lays previews and locks over the picture and delivers it;
  // with `preview_due` also emits "device-led-update" when the broadcaster has listeners for it.
  // False when the frame could not be delivered: recovery has been asked for and the runner must end.
  bool render_frame(Instant frame_time, bool first_frame, bool preview_due);
  void log_health(const HealthReport& health);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the thread, named by render_thread_name; the operating system's refusal comes back as
// its error text.
std::expected<DeviceRunner, std::string> start_device_runner(RunnerInputs inputs);

// The name of a port's render thread as `top -H` and a profile show it: "render-" and the port
// without "/dev/", kept to its last 8 bytes so the name fits the kernel's 15.
std::string render_thread_name(std::string_view port);

// Sets the output's hardware LED count and, with `black_frame`, sends one black frame of that
// many LEDs; both under one hold of the controller lock. The controller's error is returned.
std::expected<void, std::string> restore_output_hardware(interface::Controller& controller,
                                                         std::string_view output_id, std::uint64_t led_count,
                                                         bool black_frame);
std::expected<void, std::string> restore_output_hardware(const interface::SharedController& controller,
                                                         std::string_view output_id, std::uint64_t led_count,
                                                         bool black_frame);

// The "device-led-update" payload: {"count", "port", "rgb"}, the colours as R, G, B bytes in
// standard Base64 with padding.
nlohmann::json led_preview_payload(std::string_view port, std::span<const interface::Color> colors);

// What the windows of a render thread report after one frame.
struct HealthReport {
  std::uint64_t window_ms = 0;
  std::uint64_t successful_frames = 0;
  double fps = 0.0;
  std::uint64_t deadline_misses = 0;
};

// The clockwork of a render thread, apart from any clock: the frame schedule with its
// re-anchoring after a late frame, the preview slots, the one-second frame-rate window and the
// health window. Counters saturate.
class RunnerSchedule {
 public:
  explicit RunnerSchedule(Instant start);

  // Whether the frame at `frame_time` sends a preview; a due preview moves the next slot past the
  // frame time (missed slots are skipped).
  bool preview_due(Instant frame_time);
  void frame_delivered();

  struct Pace {
    std::optional<double> frame_rate;    // the frame-rate window closed with this rate
    std::optional<HealthReport> health;  // the health window closed
    std::optional<Instant> sleep_until;  // none: the frame was late, yield once instead
  };
  // After a frame, at `now`: advances the schedule by one period and closes the windows that are due.
  Pace pace(Instant now);

  Instant deadline() const { return deadline_; }
  std::uint64_t deadline_misses() const { return deadline_misses_; }
  std::uint64_t successful_frames() const { return successful_frames_; }

 private:
  Instant deadline_;
  Instant preview_due_at_;
  Instant fps_window_start_;
  std::uint64_t fps_window_frames_ = 0;
  Instant health_window_start_;
  std::uint64_t successful_frames_ = 0;
  std::uint64_t deadline_misses_ = 0;
};

}  // namespace manager::runner
