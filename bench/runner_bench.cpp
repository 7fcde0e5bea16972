// The render thread's own cost and its pacing, each next to a baseline measured in the same run.
//
// Cost: one device frame of a 300-LED device in three segments (plan and resolve, a no-op effect
// per segment, mapping, locks, hand-off to a no-op controller, preview payload), reported as a
// share of the 16.7 ms frame ("frame_share_pct", goal at most 1 %), beside the bare work of the
// same frame without the service: three effect ticks and copying the bytes out.
//
// Pacing: a render thread feeding a controller that writes every frame to a pseudo-terminal, and a
// reader on the far side timestamping each frame's arrival; p99 of |interval - 16.666 ms| over at
// least 600 frames ("p99_jitter_ms", goal at most 1 ms), beside the same statistic of a bare
// sleep_until loop on the same machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event/event_broadcaster.h"
#include "kit/pty.h"
#include "kit/terminal_controller.h"
#include "manager/runner/device_runner.h"

namespace {

using namespace std::chrono_literals;
using manager::runner::FRAME_PERIOD;
using manager::runner::RunnerInputs;

class NoOpEffect final : public interface::Effect {
 public:
  std::string id() const override { return "noop"; }
  std::string name() const override { return "No-op"; }
  void tick(interface::ElapsedTime, std::span<std::uint8_t>) override {}
};

class NoOpCatalog final : public state::EffectCatalogProbe {
 public:
  std::optional<nlohmann::json> default_params_for_effect(std::string_view id) const override {
    if (id != "noop") return std::nullopt;
    return nlohmann::json::object();
  }
  std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view) const override {
    return std::make_unique<NoOpEffect>();
  }
};

class NoOpController final : public interface::Controller {
 public:
  std::string controller_port() const override { return "bench:0"; }
  std::string device_path() const override { return "/dev/bench0"; }
  std::string manufacturer() const override { return "Bench"; }
  std::string model() const override { return "Strip"; }
  std::string description() const override { return "bench"; }
  std::string serial_id() const override { return ""; }
  std::string controller_id() const override { return "bench"; }
  interface::DeviceType device_type() const override { return interface::DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::vector<interface::OutputPortDefinition> outputs() const override { return {}; }
  std::expected<void, std::string> update(interface::DeviceFrame frame) override {
    benchmark::DoNotOptimize(frame.outputs.data());
    return {};
  }
  std::expected<void, std::string> set_output_leds_count(std::string_view, std::uint64_t) override { return {}; }
  std::string plugin_id() const override { return "bench"; }
};

class NullBroadcaster final : public event::EventBroadcaster {
 public:
  std::expected<void, std::string> emit_event(std::string, nlohmann::json data) override {
    benchmark::DoNotOptimize(data);
    return {};
  }
};

// A 300-LED output in three linear segments of 100, each showing the no-op effect.
manager::SharedDeviceConfig three_segment_device(const NoOpCatalog& catalog) {
  interface::OutputPortDefinition output;
  output.id = "main";
  output.name = "main";
  output.output_type = interface::SegmentType::Linear;
  output.leds_count = 300;
  output.capabilities = {true, 0, 1000, std::nullopt};
  auto device = config::DeviceConfig::from_output_defs(catalog, {output});
  auto& out = *device.output_mut("main");
  for (int i = 0; i < 3; ++i) {
    config::SegmentConfig segment;
    segment.id = "s" + std::to_string(i);
    segment.segment_type = interface::SegmentType::Linear;
    segment.leds_count = 100;
    (void)segment.mode.set_effect(catalog, "noop", state::Clock::now());
    out.segments.push_back(std::move(segment));
  }
  return std::make_shared<util::Synchronized<config::DeviceConfig>>("Device config lock", std::move(device));
}

RunnerInputs inputs_for(std::shared_ptr<NoOpCatalog> catalog, manager::SharedDeviceConfig config,
                        interface::SharedController controller) {
  auto [switch_tx, switch_rx] = util::channel::unbounded<manager::SwitchEvent>();
  auto [recovery_tx, recovery_rx] = util::channel::unbounded<manager::ControllerRecoveryRequest>();
  auto [input_tx, input_rx] = util::channel::unbounded<manager::ControllerInputDispatch>();
  return RunnerInputs{.port = "/dev/bench0",
                      .controller_port = "bench:0",
                      .started_at = state::Clock::now(),
                      .catalog = std::move(catalog),
                      .previews = std::make_shared<manager::edit_preview::LedEditPreviewManager>(),
                      .config = std::move(config),
                      .locks = std::make_shared<manager::LedLockManager>(),
                      .controller = std::move(controller),
                      .transition_skips = manager::make_transition_skips(),
                      .switch_tx = switch_tx,  // receivers dropped: sends are refused and ignored
                      .recovery_tx = recovery_tx,
                      .input_tx = input_tx,
                      .broadcaster = std::make_shared<NullBroadcaster>(),
                      .frame_rate = std::make_shared<util::Synchronized<double>>("fps", 0.0),
                      .discovery_order = 0};
}

void report_share(benchmark::State& state) {
  // Inverted rate: seconds per iteration divided by the value, so the value is 1 % of a period.
  state.counters["frame_share_pct"] = benchmark::Counter(
      std::chrono::duration<double>(FRAME_PERIOD).count() / 100.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DeviceFrame300LedsThreeSegments(benchmark::State& state) {
  auto catalog = std::make_shared<NoOpCatalog>();
  manager::runner::DeviceFrameRenderer renderer(
      inputs_for(catalog, three_segment_device(*catalog),
                 interface::make_shared_controller(std::make_unique<NoOpController>())));
  auto now = state::Clock::now();
  renderer.render_frame(now, true, true);
  for (auto _ : state) {
    now += FRAME_PERIOD;
    benchmark::DoNotOptimize(renderer.render_frame(now, false, true));
  }
  report_share(state);
}
BENCHMARK(BM_DeviceFrame300LedsThreeSegments);

// Baseline: the same frame's inherent work without the service around it.
void BM_DeviceFrameBareWork(benchmark::State& state) {
  NoOpEffect effects[3];
  std::vector<std::uint8_t> pictures[3];
  for (auto& picture : pictures) picture.resize(300);
  std::vector<interface::Color> out(300);
  NoOpController controller;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      effects[i].tick({}, pictures[i]);
      std::memcpy(out.data() + 100 * i, pictures[i].data(), 300);
    }
    interface::DeviceFrame frame;
    frame.outputs.push_back(interface::OutputFrame{"main", out});
    benchmark::DoNotOptimize(controller.update(std::move(frame)));
  }
  report_share(state);
}
BENCHMARK(BM_DeviceFrameBareWork);

constexpr std::size_t PACED_FRAMES = 600;

double p99_jitter_ms(const std::vector<std::chrono::steady_clock::time_point>& at) {
  std::vector<double> jitter;
  for (std::size_t i = 1; i < at.size(); ++i) {
    jitter.push_back(std::abs(std::chrono::duration<double, std::milli>(at[i] - at[i - 1] - FRAME_PERIOD).count()));
  }
  if (jitter.empty()) return 0.0;
  std::sort(jitter.begin(), jitter.end());
  return jitter[std::min(jitter.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * jitter.size())) - 1)];
}

void BM_PacingOverPseudoTerminal(benchmark::State& state) {
  for (auto _ : state) {
    test_support::PtyPair pty;
    auto catalog = std::make_shared<NoOpCatalog>();
    auto controller = std::make_unique<interface::test_support::TerminalController>(pty.slave());
    auto inputs = inputs_for(catalog, three_segment_device(*catalog),
                             interface::make_shared_controller(std::move(controller)));
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    arrivals.reserve(PACED_FRAMES + 1);
    std::thread reader([&] {
      while (arrivals.size() < PACED_FRAMES + 1) {
        if (!interface::test_support::TerminalController::read_frame(pty.master(), 2s)) break;
        arrivals.push_back(std::chrono::steady_clock::now());
      }
    });
    auto runner = manager::runner::start_device_runner(std::move(inputs));
    reader.join();
    if (runner) runner->stop_inner();
    state.counters["frames"] = static_cast<double>(arrivals.size());
    state.counters["p99_jitter_ms"] = p99_jitter_ms(arrivals);
  }
}
BENCHMARK(BM_PacingOverPseudoTerminal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a bare loop sleeping until each deadline, with nothing else to do.
void BM_PacingBareSleepUntil(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::chrono::steady_clock::time_point> wakes;
    wakes.reserve(PACED_FRAMES + 1);
    auto deadline = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i <= PACED_FRAMES; ++i) {
      deadline += FRAME_PERIOD;
      std::this_thread::sleep_until(deadline);
      wakes.push_back(std::chrono::steady_clock::now());
    }
    state.counters["frames"] = static_cast<double>(wakes.size());
    state.counters["p99_jitter_ms"] = p99_jitter_ms(wakes);
  }
}
BENCHMARK(BM_PacingBareSleepUntil)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
