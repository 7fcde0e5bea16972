// Native extensions: a JSON call of "set_leds" with 1,000 colours through the C entry against
// parsing and writing the same text with nlohmann alone, and the conversion of a frame delivery
// for `on_device_frame` against copying the frame's colour bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/native/callbacks.h"
#include "extension/native/host.h"
#include "plugin/runtime/native_c/data.h"

namespace {

using namespace plugin::extension;

// This number is used both as the colour count in the call and as the number of LED indices
// locked.
constexpr std::size_t LEDS = 1000;

std::string set_leds_args() {
  nlohmann::json colors = nlohmann::json::array();
  // Each colour is a triple; for i = 300 it is [44, 52, 60], since 300, 2100 and 3900 mod 256 give
  // those values.
  for (std::size_t i = 0; i < LEDS; ++i) colors.push_back({i % 256, (i * 7) % 256, (i * 13) % 256});
  return nlohmann::json{{"port", "bench-port"}, {"output_id", "main"}, {"colors", colors}}.dump();
}

// This is a native host with its channels, its plugin id "bench.ext" and a lock manager, kept
// alive together for one benchmark.
struct BenchHost {
  BenchHost() {
    auto [event_tx, event_rx] = util::channel::bounded<ExtensionEvent>(4);
    auto [frame_tx, frame_rx] = util::channel::rendezvous<FrameDelivery>();
    auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
    plugin::catalog::ExtensionPluginMetadata plugin;
    plugin.common.id = "bench.ext";
    // locks is a member with a default initializer, so it is already constructed when the
    // constructor body passes it here.
    plugin::runtime::ExtensionThreadContext context{std::move(plugin), std::move(event_rx), std::move(stop_rx),
                                            std::move(frame_tx), std::move(frame_rx), nullptr,
                                            nullptr, locks, nullptr,
                                            nullptr, {}, false};
    host = std::make_unique<native::NativeExtensionHost>(context, native::HandleTables{});
    std::vector<std::size_t> all(LEDS);
    std::iota(all.begin(), all.end(), 0);
    // The lock covers every index from 0 to 999 on the same port and output that set_leds_args
    // names, under the plugin id given to the context.
    locks->lock_leds("bench.ext", "bench-port", "main", all, {});
  }

  std::shared_ptr<manager::LedLockManager> locks = std::make_shared<manager::LedLockManager>();
  std::unique_ptr<native::NativeExtensionHost> host;
};

void BM_CallJsonSetLeds1000(benchmark::State& state) {
  BenchHost bench;
  const std::string args = set_leds_args();
  const std::string method = "set_leds";
  // This holds the call's result bytes. length receives how many were written, and both are reused
  // for every call.
  std::uint8_t out[64];
  std::size_t length = 0;
  // A call that fails would time its error path instead.
  if (native::extension_call_json(bench.host.get(), method.data(), method.size(), args.data(), args.size(), out,
                                  sizeof out, &length) != 0) {
    state.SkipWithError("set_leds failed");
    return;
  }
  // Only the status is kept, so the timing covers the whole call: reading the text, running the
  // method and writing into out.
  for (auto _ : state) {
    const auto status = native::extension_call_json(bench.host.get(), method.data(), method.size(), args.data(),
                                                    args.size(), out, sizeof out, &length);
    benchmark::DoNotOptimize(status);
  }
  // Throughput is counted in bytes of argument text, so it can be set against
  // BM_NlohmannParseDumpSetLeds1000, which counts the same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_CallJsonSetLeds1000);

// The baseline: what any JSON call of that text costs before the method runs.
void BM_NlohmannParseDumpSetLeds1000(benchmark::State& state) {
  const std::string args = set_leds_args();
  for (auto _ : state) {
    // A single parse and dump is the least work needed to turn the text into JSON and back.
    auto parsed = nlohmann::json::parse(args);
    auto text = parsed.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_NlohmannParseDumpSetLeds1000);

// The red value is the index cut to eight bits (300 becomes 44), with green 1 and blue 2, so the
// bytes are not all zero.
FrameDelivery delivery_of(std::size_t leds) {
  interface::OutputFrame frame{"main", std::vector<interface::Color>(leds)};
  for (std::size_t i = 0; i < leds; ++i) frame.colors[i] = {static_cast<std::uint8_t>(i), 1, 2};
  return FrameDelivery{"bench-port", {frame}};
}

void BM_FrameDeliveryToFfi(benchmark::State& state) {
  const auto delivery = delivery_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The records are kept only long enough to mark their frames as used, so the timing covers
    // building and freeing them.
    const auto records = native_c::data::frame_delivery_to_ffi(delivery.device_key, delivery.frames);
    benchmark::DoNotOptimize(records.frames.data());
  }
}
// The arguments match BM_FrameMemcpy's, so each size can be compared directly.
BENCHMARK(BM_FrameDeliveryToFfi)->Arg(300)->Arg(1000)->Arg(10000);

// The baseline: copying the frame's colours once.
void BM_FrameMemcpy(benchmark::State& state) {
  const auto delivery = delivery_of(static_cast<std::size_t>(state.range(0)));
  const auto& colors = delivery.frames[0].colors;
  // A three-byte Color makes colors.size() * 3 exactly the size of the colour array, so the memcpy
  // neither misses bytes nor reads past it.
  static_assert(sizeof(interface::Color) == 3);
  std::vector<std::uint8_t> copy(colors.size() * 3);
  for (auto _ : state) {
    std::memcpy(copy.data(), colors.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    // This forces the copied bytes to count as observed, so the repeated memcpy into the same
    // buffer is not dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameMemcpy)->Arg(300)->Arg(1000)->Arg(10000);

}  // namespace
