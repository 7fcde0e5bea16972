// serial_update of the corvane_serial file for 50, 300 and 1,024 LEDs, with a host `write` that only
// counts bytes, next to a memcpy of the same 6 + 3n bytes timed in the same run. The counter
// "x_memcpy" is the ratio of the two; one iteration is a batch of 256 updates.

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/corvane_plugin.h"
#include "kit/build_paths.h"

namespace {

// Host write callback: ctx points at the benchmark's byte counter, which grows by each write's
// length, and the full length is returned as the count written.
std::int64_t count_bytes(void* ctx, const std::uint8_t*, std::size_t len) {
  *static_cast<std::size_t*>(ctx) += len;
  return static_cast<std::int64_t>(len);
}

void BM_SerialUpdate(benchmark::State& state) {
  const auto leds = static_cast<std::size_t>(state.range(0));
  // RTLD_NOW resolves every symbol at open, so a missing symbol fails here and not inside the
  // timed loop.
  void* library = ::dlopen(test_support::build_path("serial_plugin").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    state.SkipWithError("cannot open the plug-in");
    return;
  }
  auto get_api = reinterpret_cast<CorvanePluginGetApiFn>(::dlsym(library, CORVANE_PLUGIN_GET_API_SYMBOL));
  CorvanePluginApi api{};
  // Asks for ABI version 2, the same number set in host.abi_version below; the call's result is
  // not checked.
  get_api(2, nullptr, &api);
  const CorvaneControllerApi& table = api.controller;

  std::size_t written = 0;
  CorvaneHostApi host{};
  host.size = CORVANE_HOST_API_SIZE;
  host.abi_version = 2;
  host.ctx = &written;
  host.write = &count_bytes;
  void* controller = nullptr;
  // The counting host is passed in here, so every byte the controller writes lands in `written`.
  table.create(&host, nullptr, &controller);
  CorvaneOutputDefinition output{};
  output.id = {"out1", 4};
  output.output_type = CORVANE_OUTPUT_LINEAR;
  output.leds_count = leds;
  table.update_output(controller, &output);

  std::vector<std::uint8_t> rgb(3 * leds);
  // The colours ramp with the byte index, wrapping at 256, so the frame is not one flat value.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
  const CorvaneFrame frame{{"out1", 4}, rgb.data(), leds};
  // Baseline buffer of 6 + 3n bytes: 156 for 50 LEDs, 906 for 300 and 3,078 for 1,024.
  std::vector<std::uint8_t> source(6 + 3 * leds, 0x5A);
  std::vector<std::uint8_t> target(source.size());

  constexpr int BATCH = 256;
  using Clock = std::chrono::steady_clock;
  Clock::duration update_time{};
  Clock::duration memcpy_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(table.update(controller, &frame, 1));
    const auto middle = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      std::memcpy(target.data(), source.data(), source.size());
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
    const auto end = Clock::now();
    update_time += middle - start;
    memcpy_time += end - middle;
    // With UseManualTime only the update half counts as iteration time; the memcpy half is timed
    // apart for the ratio.
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  // Both totals cover the same iterations, so the ratio does not depend on how many ran.
  state.counters["x_memcpy"] = std::chrono::duration<double>(update_time).count() /
                               std::chrono::duration<double>(memcpy_time).count();
  state.counters["ns_per_update"] =
      std::chrono::duration<double, std::nano>(update_time).count() / (static_cast<double>(state.iterations()) * BATCH);
  state.counters["bytes"] = static_cast<double>(6 + 3 * leds);
  // Skips the result when the host write was never called, after the counters are set.
  if (written == 0) state.SkipWithError("nothing was written");
  table.destroy(controller);
  ::dlclose(library);
}
BENCHMARK(BM_SerialUpdate)->Arg(50)->Arg(300)->Arg(1024)->UseManualTime();

}  // namespace
