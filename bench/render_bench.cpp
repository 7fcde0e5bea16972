// What one render frame costs per target, each next to a baseline run alongside it: mapping a
// picture onto LEDs against a memcpy of the same bytes, a cross-fade tick against a plain lerp
// loop, and the latency of laying LED locks over a frame while an extension recolours them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/registry.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/lock/led_lock_manager.h"
#include "manager/runner/effect_runtime.h"
#include "manager/runner/mapping.h"
#include "manager/scope/config.h"

namespace {

using interface::Color;
using manager::runner::TargetTask;

// Three bytes per pixel, where byte i is i × 7 truncated to 8 bits. For example, byte 37 gives
// 259, which becomes 3.
std::vector<std::uint8_t> gradient(std::size_t pixels) {
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  return rgb;
}

// Only the type, count and brightness are set, so every other TargetTask field keeps its default.
TargetTask linear_task(std::uint64_t leds, std::uint8_t brightness) {
  TargetTask task;
  task.segment_type = interface::SegmentType::Linear;
  task.leds_count = leds;
  task.brightness = brightness;
  return task;
}

// Rows alternate direction (even rows left to right, odd rows right to left), and both flips are
// set on top of that map.
TargetTask serpentine_task(std::uint64_t side) {
  TargetTask task;
  task.segment_type = interface::SegmentType::Matrix;
  task.leds_count = side * side;
  task.flip_horizontal = true;
  task.flip_vertical = true;
  interface::MatrixMap map{side, side, {}};
  for (std::uint64_t y = 0; y < side; ++y) {
    for (std::uint64_t x = 0; x < side; ++x) {
      // For side 32, row 1, x = 0 gives LED 32 + 31 = 63, and row 2, x = 0 gives LED 64.
      const std::uint64_t led = y * side + (y % 2 == 0 ? x : side - 1 - x);
      map.map.push_back(static_cast<std::int64_t>(led));
    }
  }
  task.matrix = std::move(map);
  return task;
}

// The output vector is sized once and reused. DoNotOptimize plus ClobberMemory keep the writes
// into it from being dropped as unused.
void run_mapping(benchmark::State& state, const TargetTask& task, std::size_t pixels) {
  const auto picture = gradient(pixels);
  std::vector<Color> physical(task.leds_count);
  for (auto _ : state) {
    manager::runner::map_segment_into_physical(picture, task, physical);
    benchmark::DoNotOptimize(physical.data());
    benchmark::ClobberMemory();
  }
  // The iteration-invariant rate gives LEDs per second, and kInvert turns it into time per LED, so
  // targets of different sizes compare directly.
  state.counters["ns_per_led"] = benchmark::Counter(static_cast<double>(task.leds_count),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_MapLinear(benchmark::State& state) {
  // range(0) is both the LED count and the pixel count, so the picture holds exactly one RGB pixel
  // per LED.
  const auto leds = static_cast<std::uint64_t>(state.range(0));
  run_mapping(state, linear_task(leds, static_cast<std::uint8_t>(state.range(1))), leds);
}
// Two sizes, each at full and half brightness, which shows what scaling adds to a plain copy.
BENCHMARK(BM_MapLinear)->ArgNames({"leds", "brightness"})->Args({300, 100})->Args({300, 50})->Args({1000, 100})->Args({1000, 50});

void BM_MapSerpentine32x32Flipped(benchmark::State& state) {
  // 32 × 32 is 1024 LEDs, which matches the 1024 argument of the memcpy baseline.
  run_mapping(state, serpentine_task(32), 32 * 32);
}
BENCHMARK(BM_MapSerpentine32x32Flipped);

// Baseline: copying the same bytes without any rule.
void BM_MemcpyBaseline(benchmark::State& state) {
  // Copies leds × 3 bytes, one RGB triple per LED, which is the same byte count the mapping reads.
  const auto leds = static_cast<std::size_t>(state.range(0));
  const auto picture = gradient(leds);
  std::vector<Color> physical(leds);
  for (auto _ : state) {
    std::memcpy(physical.data(), picture.data(), leds * 3);
    benchmark::DoNotOptimize(physical.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_led"] = benchmark::Counter(static_cast<double>(leds),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
// 300 and 1000 match BM_MapLinear, and 1024 matches the 32x32 serpentine target.
BENCHMARK(BM_MemcpyBaseline)->ArgName("leds")->Arg(300)->Arg(1000)->Arg(1024);

// An effect that only fills its buffer, so the tick measures the target's own work.
class FillEffect final : public interface::Effect {
 public:
  std::string id() const override { return "fill"; }
  std::string name() const override { return "Fill"; }
  void tick(interface::ElapsedTime elapsed, std::span<std::uint8_t> rgb) override {
    // elapsed.nanos >> 20 changes about every 1.05 ms and is truncated to 8 bits, so the buffer is
    // written with a changing value.
    std::fill(rgb.begin(), rgb.end(), static_cast<std::uint8_t>(elapsed.nanos >> 20));
  }
};

// Answers every id the same way: empty default params and a fresh FillEffect.
class FillCatalog final : public state::EffectCatalogProbe {
 public:
  std::optional<nlohmann::json> default_params_for_effect(std::string_view) const override {
    return nlohmann::json::object();
  }
  std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view) const override {
    return std::make_unique<FillEffect>();
  }
};

void BM_CrossFadeTick1000(benchmark::State& state) {
  const FillCatalog catalog;
  const auto start = state::Clock::now();
  auto runtime = manager::runner::TargetRuntime::create(catalog, "fill", 1000, 1, start, 1, false,
                                                        nlohmann::json::object(), start, false)
                     .value();
  // Any other setting could let the fade finish during the loop, after which the tick would stop
  // blending.
  runtime.fade_duration = std::chrono::hours(1);  // the fade never ends while measured
  auto [events, receiver] = util::channel::unbounded<manager::SwitchEvent>();
  const manager::SwitchTarget target{"main", std::nullopt};
  auto now = start;
  for (auto _ : state) {
    // Time is advanced by 16 ms per iteration rather than taken from the wall clock, so every tick
    // sees a steady frame step however fast the loop runs.
    now += std::chrono::milliseconds(16);
    runtime.tick(now, target, events);
    benchmark::DoNotOptimize(runtime.frame.data());
  }
}
BENCHMARK(BM_CrossFadeTick1000);

// Baseline: the same blend as a plain loop over two buffers.
void BM_LerpLoopBaseline1000(benchmark::State& state) {
  const auto next = gradient(1000);
  const auto from = gradient(1000);
  std::vector<std::uint8_t> out(3000);
  float t = 0.25f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float n = next[i];
      const float o = from[i];
      // Adding 0.5 before truncating rounds to nearest for these non-negative values. For example,
      // n = 200 and o = 100 at t = 0.25 give 125.5, which becomes 125.
      out[i] = static_cast<std::uint8_t>((n - o) * t + o + 0.5f);
    }
    benchmark::DoNotOptimize(out.data());
    // Marking t as possibly changed stops the compiler from treating it as a constant across
    // iterations.
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LerpLoopBaseline1000);

// Sixteen render threads lay the locks of one 300-LED output (64 locked LEDs) over their frame at
// 60 Hz; with range(0) set, one extension thread recolours the locked LEDs as fast as it can.
void BM_ApplyLocksLatency(benchmark::State& state) {
  const bool with_writer = state.range(0) != 0;
  manager::LedLockManager locks;
  std::vector<std::size_t> locked;
  // Locks every fifth LED, indices 0, 5, ..., 295, which is sixty LEDs.
  for (std::size_t i = 0; i < 300; i += 5) locked.push_back(i);
  locks.lock_leds("ext", "port", "out", locked, Color{});

  for (auto _ : state) {
    // The flags, counters and samples are fresh on each iteration. Iterations(1) below limits the
    // run to one.
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::vector<long>> samples(16);
    std::thread writer;
    if (with_writer) {
      // The shade wraps from 255 to 0. Each pass recolours every locked LED and counts as one
      // write.
      writer = std::thread([&] {
        std::vector<manager::LockedColor> colours;
        for (std::size_t i : locked) colours.push_back({i, Color{}});
        std::uint8_t shade = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          ++shade;
          for (auto& c : colours) c.color = Color{shade, shade, shade};
          locks.set_locked_colors("ext", "port", "out", colours);
          ++writes;
        }
      });
    }
    std::vector<std::thread> readers;
    const auto begin = std::chrono::steady_clock::now();
    for (int r = 0; r < 16; ++r) {
      // r is captured by value. Each reader starts r milliseconds after begin, so the sixteen
      // threads are spread over 0 to 15 ms instead of waking together.
      readers.emplace_back([&, r] {
        std::vector<Color> frame(300);
        auto next = begin + std::chrono::microseconds(1000 * r);
        // 120 frames at 16,666,667 ns each is about two seconds per reader.
        for (int n = 0; n < 120; ++n) {
          // Deadlines are absolute, so a late wake does not push every later frame back.
          std::this_thread::sleep_until(next);
          next += std::chrono::nanoseconds(16'666'667);
          const auto t0 = std::chrono::steady_clock::now();
          locks.apply_locks("port", "out", frame);
          const auto t1 = std::chrono::steady_clock::now();
          // Each reader appends only to its own samples[r], and the outer vector was sized before
          // any thread started, so the threads share no growing container.
          samples[r].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        }
      });
    }
    for (auto& reader : readers) reader.join();
    // The elapsed time is taken before stop is set, so the writer rate covers only the span in
    // which readers ran.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stop = true;
    if (writer.joinable()) writer.join();

    std::vector<long> all;
    for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    // There are 16 × 120 = 1920 samples. p50 is the element at index 960, and p99 is at 1920 × 99
    // / 100 = 1900 after integer truncation.
    std::sort(all.begin(), all.end());
    state.counters["p50_ns"] = static_cast<double>(all[all.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(all[all.size() * 99 / 100]);
    // Without the writer thread, writes stays 0 and the rate reads 0.
    state.counters["writer_recolours_per_s"] = static_cast<double>(writes.load()) / seconds;
  }
}
// Real time is used because the work runs on other threads while the benchmark thread mostly waits
// in join.
BENCHMARK(BM_ApplyLocksLatency)->ArgName("writer")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The frame plan of one 300-LED device of three segments, each running its own effect: for every
// segment the render instruction and the brightness, resolved through the real effect catalogue
// over a registry of ten effect plug-ins. Reported as a share of a 16.7 ms frame.
void BM_FramePlanRealCatalogue(benchmark::State& state) {
  using namespace plugin::catalog;
  // Ten plug-ins share the same six parameters, one of each kind: slider, range, select, toggle,
  // colour and palette.
  std::vector<EffectPluginMetadata> plugins;
  for (int i = 0; i < 10; ++i) {
    EffectPluginMetadata plugin;
    plugin.common.id = "effect-" + std::to_string(i);
    plugin.common.name = plugin.common.id;
    plugin.common.runtime = PluginRuntime::Lua;
    plugin.params = std::make_shared<const std::vector<EffectParam>>(std::vector<EffectParam>{
        {"speed", "Speed", std::nullopt, SliderParam{0, 100, 1, 50}, std::nullopt},
        {"range", "Range", std::nullopt, RangeSliderParam{0, 100, 1, 10, 90}, std::nullopt},
        {"mode", "Mode", std::nullopt, SelectParam{1, std::vector<SelectOption>{{"A", 1}, {"B", 2}}}, std::nullopt},
        {"mirror", "Mirror", std::nullopt, ToggleParam{true}, std::nullopt},
        {"color", "Colour", std::nullopt, ColorParam{"#FF8800"}, std::nullopt},
        {"palette", "Palette", std::nullopt, MultiColorParam{{"#000000", "#FFFFFF"}, {}, {}, {}}, std::nullopt},
    });
    plugins.push_back(std::move(plugin));
  }
  // The entries are handed to the registry before the catalogue is constructed, and
  // clear_registries runs only after measuring.
  plugin::registry::replace_effect_plugins(std::move(plugins));
  const inventory::EffectCatalog catalog;

  interface::OutputPortDefinition def;
  def.id = "strip";
  def.name = "Strip";
  def.output_type = interface::SegmentType::Linear;
  def.leds_count = 300;
  def.capabilities = {true, 0, 1000, std::nullopt};
  auto device = config::DeviceConfig::from_output_defs(catalog, {def});
  const auto now = state::Clock::now();
  (void)device.mode.set_effect(catalog, "effect-0", now);
  auto& output = device.outputs.front();
  std::vector<interface::SegmentDefinition> segments;
  std::vector<config::CanonicalScope> targets;
  // Three segments of 100 LEDs cover the 300-LED output. Each target is built from the output id
  // and the id of the segment just added.
  for (int s = 0; s < 3; ++s) {
    segments.push_back({"segment-" + std::to_string(s), "Segment", interface::SegmentType::Linear, 100, {}, {}, {}});
    targets.push_back(config::CanonicalScope::segment(output.id, segments.back().id));
  }
  (void)config::replace_segments_for_output(catalog, output, std::move(segments));
  // The segments get effect-1, effect-4 and effect-7 (3 × s + 1), so each one resolves a different
  // plug-in from the device's effect-0.
  for (int s = 0; s < 3; ++s) {
    (void)output.segments[static_cast<std::size_t>(s)].mode.set_effect(catalog, "effect-" + std::to_string(3 * s + 1), now);
  }

  // One iteration is one full plan: three targets, each resolving an effect and a brightness. At 5
  // µs per iteration the reported share would be 5 / 167, about 3 %.
  for (auto _ : state) {
    for (const auto& target : targets) {
      auto effect = config::resolve_effect_for_rendering(catalog, device, "/dev/ttyACM0", target);
      auto brightness = config::resolve_brightness_for_scope(catalog, device, "/dev/ttyACM0", target);
      benchmark::DoNotOptimize(effect);
      benchmark::DoNotOptimize(brightness);
    }
  }
  // Seconds per plan divided by 167 microseconds: percent of a 60 Hz frame.
  state.counters["frame_share_pct"] =
      benchmark::Counter(167e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Runs after the counter is set, so the registry stays filled for the whole timed loop.
  plugin::registry::clear_registries();
}
BENCHMARK(BM_FramePlanRealCatalogue);

}  // namespace
