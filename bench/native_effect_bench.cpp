// Native effects: the tick round trip through the plug-in against a direct virtual call, the grid
// sampler on a 4K frame against a full-frame reference, the HSV conversion against the budget of
// 1,000 LEDs at 60 fps, and library loads against hashing the same bytes once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "bench_dir.h"
#include "kit/build_paths.h"
#include "plugin/host/effect/hsv.h"
#include "plugin/runtime/native_c/effect.h"
#include "resource/screen/grid.h"
#include "util/hashing.h"

namespace {

namespace fs = std::filesystem;

using bench::bench_dir;

// The test effect, padded to `size` bytes when asked (the loader reads and hashes every byte).
native_c::NativePluginSource effect_source(std::size_t size = 0) {
  // Each size gets its own folder, so padded and unpadded copies never share a file. The copy and
  // the padding happen only when the file is absent; with size 0 nothing is appended.
  const fs::path dir = bench_dir().path / "dev" / ("effect" + std::to_string(size));
  fs::create_directories(dir);
  const fs::path entry = dir / "effect.so";
  if (!fs::exists(entry)) {
    fs::copy_file(test_support::build_path("test_effect"), entry);
    // The appended zero bytes bring the file to exactly `size` bytes.
    if (size > fs::file_size(entry)) {
      std::ofstream out(entry, std::ios::binary | std::ios::app);
      const std::string padding(size - fs::file_size(entry), '\0');
      out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
  }
  native_c::NativePluginSource source;
  source.id = "bench.effect";
  source.name = "Bench";
  source.runtime = "native-c";
  source.language = "c";
  source.abi = "corvane-effect-c-v3";
  source.dir = dir;
  source.entry = entry;
  return source;
}

// What the test effect's tick does, as a plain C++ effect.
class DirectEffect final : public interface::Effect {
 public:
  std::string id() const override { return "direct"; }
  std::string name() const override { return "Direct"; }
  void tick(interface::ElapsedTime, std::span<std::uint8_t> rgb) override {
    // The byte value wraps modulo 256; on tick t, byte i holds (t + i) % 256.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(ticks_ + i);
    ++ticks_;
  }

 private:
  std::uint32_t ticks_ = 0;
};

// The argument is the LED count, at 3 bytes per LED. Items processed count ticks, so the
// items-per-second figure is ticks per second.
void run_ticks(benchmark::State& state, interface::Effect& effect) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(state.range(0)) * 3);
  for (auto _ : state) {
    effect.tick({1, 0}, rgb);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeEffectTick(benchmark::State& state) {
  auto effect = native_c::create_native_c_effect(effect_source());
  if (!effect) {
    state.SkipWithError(effect.error().c_str());
    return;
  }
  run_ticks(state, **effect);
}
BENCHMARK(BM_NativeEffectTick)->Arg(1)->Arg(300);

void BM_DirectVirtualTick(benchmark::State& state) {
  std::unique_ptr<interface::Effect> effect = std::make_unique<DirectEffect>();
  run_ticks(state, *effect);
}
BENCHMARK(BM_DirectVirtualTick)->Arg(1)->Arg(300);

constexpr std::uint32_t FRAME_WIDTH = 3840;
constexpr std::uint32_t FRAME_HEIGHT = 2160;

// Built once on first use by the static local. It holds 3840 * 2160 * 4 = 33,177,600 BGRA bytes.
const std::vector<std::uint8_t>& frame_4k() {
  static const std::vector<std::uint8_t> frame = [] {
    std::vector<std::uint8_t> bytes(std::size_t{FRAME_WIDTH} * FRAME_HEIGHT * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    return bytes;
  }();
  return frame;
}

void BM_SampleBgraGrid(benchmark::State& state) {
  const std::size_t columns = static_cast<std::size_t>(state.range(0));
  // The grid keeps a 16:9 shape: 16 columns give 9 rows, and 160 columns give 90 rows, or 14,400
  // cells.
  const std::size_t rows = columns * 9 / 16;
  std::vector<std::uint64_t> cells(columns * rows);
  const auto& frame = frame_4k();  // built before the timed loop
  for (auto _ : state) {
    // The stride is the row length in bytes, and the rectangle covers the whole frame.
    screen::sample_bgra_grid(frame, FRAME_WIDTH * 4, columns, rows, {0, 0, FRAME_WIDTH, FRAME_HEIGHT}, cells);
    benchmark::DoNotOptimize(cells.data());
  }
  state.counters["cells"] = static_cast<double>(cells.size());
}
BENCHMARK(BM_SampleBgraGrid)->Arg(16)->Arg(32)->Arg(64)->Arg(160);

// Reference: the whole frame converted to packed colours, then one pixel picked per cell.
void BM_SampleNaiveFullFrame(benchmark::State& state) {
  const std::size_t columns = static_cast<std::size_t>(state.range(0));
  const std::size_t rows = columns * 9 / 16;
  std::vector<std::uint64_t> packed(std::size_t{FRAME_WIDTH} * FRAME_HEIGHT);
  std::vector<std::uint64_t> cells(columns * rows);
  const auto& frame = frame_4k();
  for (auto _ : state) {
    for (std::size_t p = 0; p < packed.size(); ++p) {
      // Bytes 2, 1 and 0 of each BGRA pixel go to bits 16-23, 8-15 and 0-7 of the packed colour.
      packed[p] = std::uint64_t{frame[p * 4 + 2]} << 16 | std::uint64_t{frame[p * 4 + 1]} << 8 | frame[p * 4];
    }
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = 0; k < columns; ++k) {
        // Picks the centre pixel of each cell; with 9 rows and 16 columns, cell (0, 0) takes y =
        // 2160 / 18 = 120 and x = 3840 / 32 = 120.
        const std::size_t y = (2 * i + 1) * FRAME_HEIGHT / (2 * rows);
        const std::size_t x = (2 * k + 1) * FRAME_WIDTH / (2 * columns);
        cells[i * columns + k] = packed[y * FRAME_WIDTH + x];
      }
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.counters["cells"] = static_cast<double>(cells.size());
}
BENCHMARK(BM_SampleNaiveFullFrame)->Arg(16)->Arg(160);

// 1,000 LEDs per iteration; the budget is 60,000 conversions a second.
void BM_HsvToRgb1000Leds(benchmark::State& state) {
  float hue = 0.0f;
  for (auto _ : state) {
    for (int led = 0; led < 1000; ++led) {
      // Neighbouring LEDs are 0.36 degrees apart, so the 1,000 LEDs span 360 degrees. The hue
      // start moves by 1 each iteration.
      benchmark::DoNotOptimize(host::effect::hsv_to_rgb(hue + static_cast<float>(led) * 0.36f, 1.0f, 0.8f));
    }
    hue += 1.0f;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // How many times the conversion could serve 1,000 LEDs at 60 fps.
  state.counters["times_budget"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1000.0 / 60000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HsvToRgb1000Leds);

// The library is loaded afresh on every iteration. Bytes processed gives a throughput that can be
// set directly against the hashing benchmark at the same 1 MiB and 10 MiB sizes.
void BM_LoadLibrary(benchmark::State& state) {
  const auto source = effect_source(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto loaded = native_c::LoadedNativePlugin::load(source, native_c::abi::PluginKind::Effect);
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadLibrary)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_HashLibraryBytes(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  // The SHA-256 hex digest of the same number of bytes the load benchmark reads.
  for (auto _ : state) benchmark::DoNotOptimize(hashing::sha256_hex(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashLibraryBytes)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
