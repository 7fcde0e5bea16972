// NativeCController::update with a test plug-in whose update does nothing: the host's own cost of a
// frame (padding into the kept colour buffers, the frame records, the call), for 1 and 4 outputs of
// 60, 300 and 1,000 LEDs. Counters: ns per LED; "x_memcpy", the ratio to a memcpy of the same
// bytes timed in the same run; "frame_share", the part of a 16.7 ms frame; "line_ms_115200", the
// time the same bytes take on a serial line at 115,200 baud (10 bits per byte) for comparison.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "bench_dir.h"
#include "kit/build_paths.h"
#include "kit/pty.h"
#include "plugin/runtime/native_c/controller.h"

namespace {

namespace fs = std::filesystem;

plugin::catalog::ControllerPluginMetadata controller_plugin() {
  const fs::path dir = bench::bench_dir().path / "dev" / "controller";
  fs::create_directories(dir);
  const fs::path entry = dir / "controller.so";
  if (!fs::exists(entry)) fs::copy_file(test_support::build_path("test_controller"), entry);
  plugin::catalog::ControllerPluginMetadata plugin;
  plugin.common.id = "bench.controller";
  plugin.common.name = "Bench";
  plugin.common.runtime = plugin::catalog::PluginRuntime::NativeC;
  plugin.common.language = "native-c";
  plugin.common.abi = "corvane-controller-c-v2";
  plugin.common.dir = dir;
  plugin.common.entry = entry;
  return plugin;
}

void BM_NativeControllerUpdate(benchmark::State& state) {
  const auto outputs = static_cast<std::size_t>(state.range(0));
  const auto leds = static_cast<std::size_t>(state.range(1));
  test_support::PtyPair pty;
  const interface::HardwareCandidate candidate{interface::SerialPortCandidate{
      pty.slave_path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      "bench " + std::to_string(outputs) + " " + std::to_string(leds)}};
  auto outcome = native_c::try_create_native_c_controller(controller_plugin(), candidate);
  auto* created = std::get_if<std::unique_ptr<interface::Controller>>(&outcome);
  if (created == nullptr || !*created) {
    state.SkipWithError("no controller");
    return;
  }
  interface::Controller& controller = **created;
  interface::DeviceFrame frame;
  for (std::size_t i = 0; i < outputs; ++i) {
    frame.outputs.push_back({"o" + std::to_string(i), std::vector<interface::Color>(leds, {1, 2, 3})});
  }
  const std::size_t bytes = outputs * leds * 3;
  std::vector<std::uint8_t> source(bytes, 0x5A), target(bytes);

  using Clock = std::chrono::steady_clock;
  constexpr int BATCH = 64;
  Clock::duration update_time{}, memcpy_time{};
  for (auto _ : state) {
    // The frame is handed over by value, as the render thread hands over its copy; the copies are
    // made outside the timed part.
    std::vector<interface::DeviceFrame> copies(BATCH, frame);
    auto start = Clock::now();
    for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(controller.update(std::move(copies[i])));
    update_time += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      std::memcpy(target.data(), source.data(), bytes);
      benchmark::ClobberMemory();
    }
    memcpy_time += Clock::now() - start;
  }
  const double updates = static_cast<double>(state.iterations()) * BATCH;
  const double update_ns = std::chrono::duration<double, std::nano>(update_time).count() / updates;
  const double memcpy_ns = std::chrono::duration<double, std::nano>(memcpy_time).count() / updates;
  state.counters["ns_per_led"] = update_ns / static_cast<double>(outputs * leds);
  state.counters["x_memcpy"] = memcpy_ns > 0 ? update_ns / memcpy_ns : 0;
  state.counters["frame_share"] = update_ns / 16.7e6;
  state.counters["line_ms_115200"] = static_cast<double>(bytes) * 10.0 / 115200.0 * 1000.0;
}

BENCHMARK(BM_NativeControllerUpdate)
    ->ArgsProduct({{1, 4}, {60, 300, 1000}})
    ->ArgNames({"outputs", "leds"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
