// The tick of each delivered effect file, loaded with dlopen and given a test host whose capture
// callbacks hand over fixed bins or a fixed grid. Counters: "frame_share_pct" is one tick as a share
// of the 16.7 ms frame at 60 fps (goal: at most 1 %), "x_memset" the tick against a memset of the same
// LED buffer timed in the same run.

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/fake_native_host.h"
#include "kit/plugin_file.h"

namespace {

// Advances the effect's clock once per tick and divides the tick time for "frame_share_pct".
constexpr double FRAME_SECONDS = 1.0 / 60.0;

struct Setup {
  const char* plugin;
  std::uint32_t width;
  std::uint32_t height;
  // The count passed to resize and the buffer size in LEDs; width × height describes the layout.
  std::size_t leds;
  std::string params;
};

void run_effect(benchmark::State& state, const Setup& setup, test_support::FakeNativeHost& host) {
  test_support::PluginFile file(test_support::bundled_plugin_file(setup.plugin));
  auto api = file.api(3);
  if (!api) {
    state.SkipWithError("the plug-in refused version 3");
    return;
  }
  // Version 3 is requested; create, resize, params, tick and destroy all come from this table.
  const CorvaneEffectApi table = api->effect;
  // The record comes from the caller's host, which outlives the effect, so its bins or grid stay
  // readable during every tick.
  CorvaneHostApi record = host.effect_record();
  void* effect = nullptr;
  if (table.create(&record, &effect) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  table.resize(effect, setup.width, setup.height, static_cast<std::uint32_t>(setup.leds));
  table.update_params_json(effect, setup.params.data(), setup.params.size());
  // Three bytes per LED: 1,024 LEDs make a 3,072-byte buffer, and the memset baseline uses one of
  // the same size.
  std::vector<std::uint8_t> rgb(3 * setup.leds);
  std::vector<std::uint8_t> blank(rgb.size());

  // Each iteration times 64 ticks and then 64 memsets, so the clock is read three times per 128
  // operations.
  constexpr int BATCH = 64;
  using Clock = std::chrono::steady_clock;
  Clock::duration tick_time{};
  Clock::duration memset_time{};
  double elapsed = 0.0;
  std::int32_t status = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      // Failures are collected by OR and reported only after the counters are set; the clock moves
      // 1/60 s per tick, so 64 ticks advance it by about 1.07 s.
      status |= table.tick(effect, elapsed, rgb.data(), rgb.size());
      elapsed += FRAME_SECONDS;
      benchmark::DoNotOptimize(rgb.data());
    }
    const auto middle = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      // A fill value that changes each pass keeps every memset distinct.
      std::memset(blank.data(), i, blank.size());
      benchmark::DoNotOptimize(blank.data());
      benchmark::ClobberMemory();
    }
    const auto end = Clock::now();
    tick_time += middle - start;
    memset_time += end - middle;
  }
  const double ticks = static_cast<double>(state.iterations()) * BATCH;
  const double tick_seconds = std::chrono::duration<double>(tick_time).count() / ticks;
  // At 20 µs per tick this reports 100 × 20e-6 / (1/60) = 0.12 %.
  state.counters["frame_share_pct"] = 100.0 * tick_seconds / FRAME_SECONDS;
  state.counters["x_memset"] = std::chrono::duration<double>(tick_time).count() /
                               std::chrono::duration<double>(memset_time).count();
  state.counters["ns_per_tick"] = tick_seconds * 1e9;
  if (status != 0) state.SkipWithError("a tick failed");
  table.destroy(effect);
}

void BM_Stardust(benchmark::State& state) {
  test_support::FakeNativeHost host;
  run_effect(state, {"stardust", 1024, 1, 1024, R"({"density":100})"}, host);
}
BENCHMARK(BM_Stardust);

void BM_SoundwaveStrip(benchmark::State& state) {
  test_support::FakeNativeHost host;
  // 64 bins cycling through 0, 1/16, …, 15/16.
  for (int i = 0; i < 64; ++i) host.bins.push_back(static_cast<float>(i % 16) / 16.0f);
  run_effect(state, {"soundwave", 1024, 1, 1024, R"({"bg_mode":22,"fg_mode":14})"}, host);
}
BENCHMARK(BM_SoundwaveStrip);

void BM_SoundwaveMatrix(benchmark::State& state) {
  test_support::FakeNativeHost host;
  for (int i = 0; i < 64; ++i) host.bins.push_back(static_cast<float>(i % 16) / 16.0f);
  // A 64 × 16 matrix has the same 1,024 LEDs as the strip case, so only the layout differs.
  run_effect(state, {"soundwave", 64, 16, 1024, R"({"bg_mode":22,"fg_mode":14})"}, host);
}
BENCHMARK(BM_SoundwaveMatrix);

// A letterboxed picture of changing colours, so smoothing and border detection have work to do.
void letterbox_grid(test_support::FakeNativeHost& host) {
  host.grid_width = 64;
  host.grid_height = 36;
  // Rows 0 to 4 and 31 to 35 stay black, forming the letterbox bars; x × y wraps when cast to a
  // byte.
  host.grid.assign(3 * 64 * 36, 0);
  for (std::size_t y = 5; y < 31; ++y) {
    for (std::size_t x = 0; x < 64; ++x) {
      const std::size_t at = 3 * (y * 64 + x);
      host.grid[at] = static_cast<std::uint8_t>(4 * x);
      host.grid[at + 1] = static_cast<std::uint8_t>(7 * y);
      host.grid[at + 2] = static_cast<std::uint8_t>(x * y);
    }
  }
}

void BM_Screenglow(benchmark::State& state) {
  test_support::FakeNativeHost host;
  letterbox_grid(host);
  const std::string params = R"({"autoCrop":true,"saturation":1.3,"smoothness":60,"blur":)" +
                             std::to_string(state.range(0)) + "}";
  run_effect(state, {"screenglow", 200, 1, 200, params}, host);
}
// Runs once with blur 0 and once with blur 50.
BENCHMARK(BM_Screenglow)->Arg(0)->Arg(50);

}  // namespace
