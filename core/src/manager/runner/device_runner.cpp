/*
 * Drives one device from its own render thread. Each frame expires stale edit previews, then reads
 * a frame plan from the device configuration under its lock. Each planned target's effect runtime
 * is then rendered into per-output colour buffers, previews and locks are laid over them, and the
 * frame goes to the controller. An LED preview event follows when one is due and has listeners.
 * The Impl keeps runtimes, failed starts and params per target across frames, dropping any whose
 * target leaves the plan. The thread loop paces frames with RunnerSchedule and ends when the flag
 * is cleared or a frame fails.
 */
#include "manager/runner/device_runner.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "manager/lock/runner_demand.h"
#include "manager/runner/mapping.h"
#include "util/base64.h"

namespace manager::runner {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::runner";
constexpr std::string_view LED_UPDATE_EVENT = "device-led-update";

// led_preview_payload reads the colour array directly as bytes, three per colour, which needs this
// packing.
static_assert(sizeof(interface::Color) == 3, "colours are sent as packed R, G, B bytes");

// Clamps at the maximum instead of wrapping; max − 1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

double seconds_f64(Duration duration) { return std::chrono::duration<double>(duration).count(); }

// A negative duration counts as zero milliseconds.
std::uint64_t whole_millis(Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One output of this frame, in configuration order. Entries are kept between frames and
// overwritten, so steady frames reuse their strings and buffers.
struct PlannedOutput {
  std::string output_id;
  // The overlay's LED count for a preview output, otherwise the configured count.
  std::uint64_t led_count = 0;
  bool preview = false;                         // shown from an edit-preview session
  std::vector<interface::Color> overlay;        // the session's colours
  // Position in colors where the overlay's first colour goes.
  std::uint64_t overlay_offset = 0;
  std::vector<interface::Color> colors;         // what the output shows this frame
};

struct PlannedTarget {
  TargetTask task;
  std::size_t output = 0;  // index into the planned outputs
};

// Logs show "<output>" for a target that covers a whole output.
std::string_view segment_label(const SwitchTarget& target) {
  return target.segment_id ? std::string_view(*target.segment_id) : std::string_view("<output>");
}

}  // namespace

class DeviceFrameRenderer::Impl {
 public:
  explicit Impl(RunnerInputs inputs) : in_(std::move(inputs)), config_demand_(in_.catalog) {}

  // One frame; false when it could not be delivered.
  bool frame(Instant frame_time, bool first_frame, bool preview_due) {
    // A preview nobody would receive is neither gathered nor encoded.
    const bool send_preview = preview_due && in_.broadcaster->has_listeners(LED_UPDATE_EVENT);
    expire_previews(frame_time);
    if (!plan()) return false;
    render(frame_time);
    assemble(send_preview);
    if (!deliver(first_frame)) return false;
    if (send_preview) {
      (void)in_.broadcaster->emit_event(std::string(LED_UPDATE_EVENT), led_preview_payload(in_.port, preview_colors_));
    }
    return true;
  }

  void log_health(const HealthReport& health) {
    if (!logging::enabled(logging::Level::Info, LOG_TARGET)) return;
    logging::info(LOG_TARGET, "device runner health",
                  {{"port", in_.port},
                   {"window_ms", health.window_ms},
                   {"successful_frames", health.successful_frames},
                   {"fps", health.fps},
                   {"output_count", static_cast<std::uint64_t>(output_count_)},
                   {"led_count", led_count_},
                   {"deadline_misses", health.deadline_misses},
                   {"target_fps", TARGET_FPS}});
  }

  const RunnerInputs& inputs() const { return in_; }

 private:
  // Ends the sessions of this device whose client went quiet and puts their hardware back.
  void expire_previews(Instant frame_time) {
    auto expired = in_.previews->take_expired_sessions(in_.port, frame_time);
    if (expired.empty()) return;
    in_.previews->notify_change(in_.port);
    // Expired outputs are also blanked only when nothing else will drive the device: the
    // configuration needs no runner and no output holds locks; an unreadable configuration counts
    // as no blanking.
    const bool black_frame = in_.config
                                 ->with_lock([&](const config::DeviceConfig& device) {
                                   if (config_demand_.needs_runner(in_.port, device)) return false;
                                   return std::none_of(device.outputs.begin(), device.outputs.end(),
                                                       [&](const config::OutputConfig& output) {
                                                         return in_.locks->has_locks(in_.port, output.id);
                                                       });
                                 })
                                 .value_or(false);
    for (const auto& session : expired) {
      auto restored = restore_output_hardware(in_.controller, session.output_id, session.restore_led_count,
                                              black_frame);
      if (!restored) {
        logging::warn(LOG_TARGET, "failed to restore expired LED edit preview session",
                      {{"port", in_.port}, {"output_id", session.output_id}, {"err", restored.error()}});
      }
    }
  }

  // The frame plan, read from the configuration under its lock. False when the configuration can
  // no longer be read (its lock is poisoned): the runner then ends.
  bool plan() {
    auto planned = in_.config->with_lock([&](const config::DeviceConfig& device) { plan_locked(device); });
    if (!planned) {
      logging::warn(LOG_TARGET, "device runner cannot read its configuration",
                    {{"port", in_.port}, {"err", planned.error()}});
      return false;
    }
    return true;
  }

  // Reuses an existing entry when one is there; colors and overlay keep their old buffers and are
  // rewritten later in the frame.
  PlannedOutput& next_output(std::string_view id, std::uint64_t led_count) {
    if (output_count_ == outputs_.size()) outputs_.emplace_back();
    PlannedOutput& out = outputs_[output_count_++];
    out.output_id.assign(id);
    out.led_count = led_count;
    out.preview = false;
    out.overlay_offset = 0;
    return out;
  }

  PlannedTarget& next_target(std::size_t output) {
    if (target_count_ == targets_.size()) targets_.emplace_back();
    PlannedTarget& planned = targets_[target_count_++];
    planned.output = output;
    return planned;
  }

  void add_target(const config::DeviceConfig& device, std::size_t output_index, const config::OutputConfig& output,
                  const config::SegmentConfig* segment, std::uint64_t offset) {
    PlannedTarget& planned = next_target(output_index);
    TargetTask& task = planned.task;
    set_target_geometry(task, output, segment);
    const auto scope = segment ? config::CanonicalScope::segment(output.id, segment->id)
                               : config::CanonicalScope::output(output.id);
    // Start of this target's LEDs within the output.
    task.offset = offset;
    const auto known = params_.find(task.target);
    task.resolved = config::resolve_effect_for_rendering(
        *in_.catalog, device, in_.port, scope,
        known == params_.end() ? std::nullopt : std::optional<std::uint64_t>(known->second.revision));
    const auto brightness = config::resolve_brightness_for_scope(*in_.catalog, device, in_.port, scope);
    // A scope without a resolved brightness renders at 100.
    task.brightness = brightness ? brightness->brightness : 100;
  }

  void plan_locked(const config::DeviceConfig& device) {
    // Only the counts are reset; the entries behind them are overwritten and reused.
    output_count_ = 0;
    target_count_ = 0;
    for (const auto& output : device.outputs) {
      // An output with an edit preview shows the session's colours instead of its effects.
      bool shows_preview = false;
      in_.previews->with_overlay(in_.port, output.id, [&](const edit_preview::PreviewOverlay& overlay) {
        shows_preview = true;
        // A session with zero LEDs still hides the output's effects, but no planned output is
        // added, so the output is left out of the frame.
        if (overlay.led_count == 0) return 0;
        PlannedOutput& planned = next_output(output.id, overlay.led_count);
        planned.preview = true;
        planned.overlay.assign(overlay.colors.begin(), overlay.colors.end());
        planned.overlay_offset = overlay.offset;
        return 0;
      });
      // Outputs with no LEDs are skipped.
      if (shows_preview || output.leds_count == 0) continue;
      const std::size_t output_index = output_count_;
      next_output(output.id, output.leds_count);
      std::uint64_t offset = 0;
      for_each_output_target(output, [&](const config::SegmentConfig* segment) {
        add_target(device, output_index, output, segment, offset);
        // A segment's offset is the sum of the segments before it: segments of 10 and 20 LEDs
        // start at 0 and 10; a whole-output target stays at 0.
        if (segment) offset = saturating_add(offset, segment->leds_count);
      });
    }
  }

  bool planned_target(const SwitchTarget& target) const {
    for (std::size_t i = 0; i < target_count_; ++i) {
      if (targets_[i].task.target == target) return true;
    }
    return false;
  }

  void render(Instant frame_time) {
    // State of targets no longer planned is dropped here, so removed segments release their
    // runtimes.
    std::erase_if(runtimes_, [&](const auto& entry) { return !planned_target(entry.first); });
    std::erase_if(failed_starts_, [&](const auto& entry) { return !planned_target(entry.first); });
    std::erase_if(params_, [&](const auto& entry) { return !planned_target(entry.first); });
    for (std::size_t i = 0; i < output_count_; ++i) {
      PlannedOutput& out = outputs_[i];
      // Every buffer starts black each frame, so LEDs no target covers stay dark.
      out.colors.assign(out.led_count, interface::Color{});
    }
    for (std::size_t i = 0; i < target_count_; ++i) render_target(targets_[i], frame_time);
  }

  void render_target(PlannedTarget& planned, Instant frame_time) {
    TargetTask& task = planned.task;
    if (!task.resolved) {
      // A target without a resolved effect loses all its state, and its LEDs stay black.
      runtimes_.erase(task.target);
      failed_starts_.erase(task.target);
      params_.erase(task.target);
      return;
    }
    // A new revision came with its params; an unchanged one left them with us.
    RevisionParams& known = params_[task.target];
    // The slot keeps its params while the revision is unchanged; an empty new slot is not an
    // object and so always takes the resolved params.
    if (!known.params.is_object() || known.revision != task.resolved->revision) {
      known = RevisionParams{task.resolved->revision, std::move(task.resolved->params)};
    }
    const auto size = render_size(task);
    // Without a render size the frame skips this target, but its runtime is kept.
    if (!size) return;
    const bool skip = take_transition_skip(*in_.transition_skips, task.target);
    // The request borrows the params for this frame: it is read only, and they go back below.
    TargetRenderRequest request{.effect_id = std::move(task.resolved->effect_id),
                                .selected_at = task.resolved->selected_at,
                                .params = std::move(known.params),
                                .width = size->width,
                                .height = size->height,
                                .revision = task.resolved->revision,
                                .paused = task.resolved->paused};
    // Declared after request, so it is destroyed first and moves the params back on every exit
    // below, including the early return after a failed start.
    const ReturnParams give_back{request.params, known.params};
    auto found = runtimes_.find(task.target);
    if (found != runtimes_.end()) {
      auto failed = found->second.ensure_updated(*in_.catalog, request, frame_time, task.target, in_.switch_tx, skip);
      // A failed update is logged, but the existing runtime still ticks and draws.
      if (failed) log_creation_failure(task.target, request.effect_id, *failed);
    } else {
      auto created = start_target_runtime(*in_.catalog, request, frame_time, task.target, in_.switch_tx, skip);
      if (!created) {
        // Tried again every frame, but told once per request.
        FailedRequest asked = failed_request_of(request);
        // A request that repeats each frame is logged on its first failure only; a changed request
        // logs again.
        const auto [known, first] = failed_starts_.try_emplace(task.target, asked);
        if (first || known->second != asked) {
          known->second = std::move(asked);
          log_creation_failure(task.target, request.effect_id, created.error());
        }
        return;
      }
      // A successful start clears the failure record.
      failed_starts_.erase(task.target);
      found = runtimes_.emplace(task.target, std::move(*created)).first;
    }
    TargetRuntime& runtime = found->second;
    runtime.tick(frame_time, task.target, in_.switch_tx);
    map_segment_into_physical(runtime.frame, task, outputs_[planned.output].colors);
  }

  void log_creation_failure(const SwitchTarget& target, std::string_view effect_id, std::string_view error) const {
    logging::warn(LOG_TARGET, "failed to create segment runtime",
                  {{"port", in_.port},
                   {"output_id", target.output_id},
                   {"segment_id", segment_label(target)},
                   {"effect_id", effect_id},
                   {"err", error}});
  }

  // The frames to deliver, with previews and locks laid over them.
  void assemble(bool preview) {
    preview_colors_.clear();
    frame_.outputs.clear();
    led_count_ = 0;
    for (std::size_t i = 0; i < output_count_; ++i) {
      PlannedOutput& out = outputs_[i];
      if (out.preview) {
        // Clamps the copy to the LEDs left after the offset: 30 LEDs, offset 25 and 10 overlay
        // colours copy 5; an offset past the end copies none.
        const std::uint64_t room = out.overlay_offset > out.led_count ? 0 : out.led_count - out.overlay_offset;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.overlay.size(), room));
        std::copy_n(out.overlay.begin(), n, out.colors.begin() + static_cast<std::ptrdiff_t>(out.overlay_offset));
      }
      // Locks are applied after the preview overlay, so locked colours win over it.
      in_.locks->apply_locks(in_.port, out.output_id, out.colors);
      if (preview) preview_colors_.insert(preview_colors_.end(), out.colors.begin(), out.colors.end());
      led_count_ += out.colors.size();
      // The colours are moved into the frame; render reassigns them next frame.
      frame_.outputs.push_back(interface::OutputFrame{out.output_id, std::move(out.colors)});
    }
  }

  // Hands the frame to the controller. False when it could not be delivered: recovery is asked
  // for and the runner ends.
  bool deliver(bool first_frame) {
    // Taken before frame_ is moved into the controller.
    const std::uint64_t output_count = frame_.outputs.size();
    auto delivered = in_.controller->with_lock(
        [&](std::unique_ptr<interface::Controller>& controller) -> std::expected<void, std::string> {
          auto updated = controller->update(std::move(frame_));
          if (!updated) return updated;
          if (first_frame) {
            logging::info(LOG_TARGET, "device runner first frame sent",
                          {{"port", in_.port},
                           {"output_count", output_count},
                           {"led_count", led_count_},
                           {"duration_ms", whole_millis(state::Clock::now() - in_.started_at)}});
          }
          // Device input is drained only after a successful update, still under the controller
          // lock.
          for (auto& event : controller->drain_device_input_events()) {
            (void)in_.input_tx.send(ControllerInputDispatch{in_.port, std::move(event)});
          }
          return {};
        });
    // Puts the moved-from frame back into an empty state for the next assemble.
    frame_ = interface::DeviceFrame{};
    if (delivered) return true;
    logging::warn(LOG_TARGET, "controller update failed", {{"port", in_.port}, {"err", delivered.error()}});
    (void)in_.recovery_tx.send(
        ControllerRecoveryRequest{in_.port, in_.controller_port, delivered.error(), in_.discovery_order});
    return false;
  }

  // The params of the revision a target got last, so a frame whose revision is unchanged
  // neither builds nor copies them.
  struct RevisionParams {
    std::uint64_t revision = 0;
    nlohmann::json params;
  };
  // Moves the borrowed params back into their slot when the frame's target work ends.
  struct ReturnParams {
    nlohmann::json& lent;
    nlohmann::json& home;
    ~ReturnParams() { home = std::move(lent); }
  };

  RunnerInputs in_;
  ConfigDemand config_demand_;
  std::unordered_map<SwitchTarget, TargetRuntime, SwitchTargetHash> runtimes_;
  // The last request of each target without a runtime whose effect could not be made.
  std::unordered_map<SwitchTarget, FailedRequest, SwitchTargetHash> failed_starts_;
  std::unordered_map<SwitchTarget, RevisionParams, SwitchTargetHash> params_;
  std::vector<PlannedOutput> outputs_;
  std::size_t output_count_ = 0;
  std::vector<PlannedTarget> targets_;
  std::size_t target_count_ = 0;
  std::vector<interface::Color> preview_colors_;
  interface::DeviceFrame frame_;
  std::uint64_t led_count_ = 0;
};

DeviceFrameRenderer::DeviceFrameRenderer(RunnerInputs inputs) : impl_(std::make_unique<Impl>(std::move(inputs))) {}
DeviceFrameRenderer::~DeviceFrameRenderer() = default;

bool DeviceFrameRenderer::render_frame(Instant frame_time, bool first_frame, bool send_preview) {
  return impl_->frame(frame_time, first_frame, send_preview);
}

namespace {

// The thread body: frames at the fixed period until the flag is cleared or a frame cannot be
// delivered. On exit nothing is sent to the controller: the device keeps its last frame.
void run_device_runner(RunnerInputs inputs, RunnerControl& control) {
  // Copied before inputs are moved into the renderer, so the rate can still be reset after the
  // loop.
  const SharedFrameRate frame_rate = inputs.frame_rate;
  {
    // Scoped so the renderer and its runtimes are destroyed before finished is set.
    DeviceFrameRenderer renderer(std::move(inputs));
    RunnerSchedule schedule(state::Clock::now());
    bool first_frame = true;
    while (control.running.load()) {
      const Instant frame_time = state::Clock::now();
      if (!renderer.render_frame(frame_time, first_frame, schedule.preview_due(frame_time))) break;
      schedule.frame_delivered();
      const auto pace = schedule.pace(state::Clock::now());
      if (pace.frame_rate) store_frame_rate_while_running(control, *frame_rate, *pace.frame_rate);
      if (pace.health) renderer.log_health(*pace.health);
      if (pace.sleep_until) {
        std::this_thread::sleep_until(*pace.sleep_until);
      } else {
        std::this_thread::yield();
      }
      first_frame = false;
    }
    // Cleared here too, so others see the runner stopped even when a frame failed; the published
    // rate drops to zero.
    control.running.store(false);
    (void)frame_rate->with_lock([](double& rate) { rate = 0.0; });
  }
  control.finished.store(true);
}

}  // namespace

void DeviceFrameRenderer::log_health(const HealthReport& health) { impl_->log_health(health); }

std::expected<DeviceRunner, std::string> start_device_runner(RunnerInputs inputs) {
  // Shared between the thread and the returned DeviceRunner.
  auto control = std::make_shared<RunnerControl>();
  SharedFrameRate frame_rate = inputs.frame_rate;
  try {
    std::thread thread([control, inputs = std::move(inputs)]() mutable {
      logging::set_thread_name(render_thread_name(inputs.port));
      run_device_runner(std::move(inputs), *control);
    });
    return DeviceRunner(std::move(control), std::move(thread), std::move(frame_rate));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Keeps at most the last 8 bytes of the port after "/dev/", so the name stays at most 15 bytes:
// "/dev/serial-port-12" gives "render--port-12".
std::string render_thread_name(std::string_view port) {
  constexpr std::size_t kept = 8;
  if (port.starts_with("/dev/")) port.remove_prefix(5);
  if (port.size() > kept) {
    std::size_t cut = port.size() - kept;
    // Start on a character, not inside one.
    while (cut < port.size() && (static_cast<unsigned char>(port[cut]) & 0xC0) == 0x80) ++cut;
    port.remove_prefix(cut);
  }
  return "render-" + std::string(port);
}

std::expected<void, std::string> restore_output_hardware(interface::Controller& controller,
                                                         std::string_view output_id, std::uint64_t led_count,
                                                         bool black_frame) {
  // The LED count is restored first; a failure there skips the black frame.
  auto counted = controller.set_output_leds_count(output_id, led_count);
  if (!counted) return counted;
  if (!black_frame) return {};
  interface::DeviceFrame frame;
  frame.outputs.push_back(interface::OutputFrame{
      std::string(output_id), std::vector<interface::Color>(static_cast<std::size_t>(led_count))});
  return controller.update(std::move(frame));
}

std::expected<void, std::string> restore_output_hardware(const interface::SharedController& controller,
                                                         std::string_view output_id, std::uint64_t led_count,
                                                         bool black_frame) {
  return controller->with_lock([&](std::unique_ptr<interface::Controller>& c) {
    return restore_output_hardware(*c, output_id, led_count, black_frame);
  });
}

nlohmann::json led_preview_payload(std::string_view port, std::span<const interface::Color> colors) {
  // The colours' raw bytes, three per colour, base64-encoded alongside their count and the port.
  const std::string_view bytes(reinterpret_cast<const char*>(colors.data()), colors.size() * 3);
  nlohmann::json payload = nlohmann::json::object();
  payload["count"] = colors.size();
  payload["port"] = port;
  payload["rgb"] = base64::encode(bytes);
  return payload;
}

RunnerSchedule::RunnerSchedule(Instant start)
    : deadline_(start), preview_due_at_(start), fps_window_start_(start), health_window_start_(start) {}

bool RunnerSchedule::preview_due(Instant frame_time) {
  // Advances the due time past frame_time by whole periods, so a frame 2.5 periods late yields one
  // preview, not a burst, and the next is due 3 periods after the old due time.
  if (frame_time < preview_due_at_) return false;
  while (preview_due_at_ <= frame_time) preview_due_at_ += FRAME_PERIOD;
  return true;
}

void RunnerSchedule::frame_delivered() {
  fps_window_frames_ = saturating_add(fps_window_frames_, 1);
  successful_frames_ = saturating_add(successful_frames_, 1);
}

RunnerSchedule::Pace RunnerSchedule::pace(Instant now) {
  Pace result;
  // The deadline moves one period per frame, counted from the previous deadline.
  deadline_ += FRAME_PERIOD;
  const Duration fps_window = now - fps_window_start_;
  if (fps_window >= std::chrono::seconds(1)) {
    // The minimum window keeps the division away from a near-zero duration.
    result.frame_rate = static_cast<double>(fps_window_frames_) / std::max(seconds_f64(fps_window), MIN_WINDOW_SECONDS);
    fps_window_frames_ = 0;
    fps_window_start_ = now;
  }
  // A deadline that has already passed when the frame ends counts as a miss.
  if (deadline_ <= now) deadline_misses_ = saturating_add(deadline_misses_, 1);
  const Duration health_window = now - health_window_start_;
  // Reported once the window reaches 60 whole seconds.
  if (std::chrono::duration_cast<std::chrono::seconds>(health_window) > std::chrono::seconds(59)) {
    result.health = HealthReport{
        .window_ms = whole_millis(health_window),
        .successful_frames = successful_frames_,
        .fps = static_cast<double>(successful_frames_) / std::max(seconds_f64(health_window), MIN_WINDOW_SECONDS),
        .deadline_misses = deadline_misses_};
    successful_frames_ = 0;
    deadline_misses_ = 0;
    health_window_start_ = now;
  }
  if (deadline_ > now) {
    result.sleep_until = deadline_;
  } else {
    // A late runner restarts its deadline from now instead of rendering a catch-up burst.
    deadline_ = now;
  }
  return result;
}

}  // namespace manager::runner
