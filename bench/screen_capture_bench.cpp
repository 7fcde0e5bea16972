// A 1920x1080 capture down to a 4 x 2 grid: from an image already in memory (downscale, BGRA,
// hash, sampling) and from Xvfb with the grab. Each reports its time per frame as a multiple of a
// memcpy of the full 8,294,400-byte frame measured in the same run ("x_memcpy").

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "kit/fake_screen.h"
#include "kit/xvfb.h"
#include "resource/screen/limits.h"
#include "resource/screen/subscription.h"
#include "resource/screen/x11.h"

namespace {

constexpr std::size_t FRAME_BYTES = 1920 * 1080 * 4;

// Seconds per memcpy of a full frame: the median of a few runs.
double memcpy_seconds() {
  static const double seconds = [] {
    std::vector<std::uint8_t> from(FRAME_BYTES, 1), to(FRAME_BYTES);
    std::vector<double> runs;
    for (int i = 0; i < 31; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), FRAME_BYTES);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(runs.begin(), runs.begin() + 15, runs.end());
    return runs[15];
  }();
  return seconds;
}

void report_ratio(benchmark::State& state, double seconds) {
  state.counters["x_memcpy"] = seconds / static_cast<double>(state.iterations()) / memcpy_seconds();
}

void BM_MemcpyFullFrame(benchmark::State& state) {
  std::vector<std::uint8_t> from(FRAME_BYTES, 1), to(FRAME_BYTES);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), FRAME_BYTES);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFullFrame)->Unit(benchmark::kMicrosecond);

// Captures and samples until the state ends; the picture changes every frame so that every step runs.
void capture_loop(benchmark::State& state, const std::function<void(int)>& change_picture) {
  auto subscription = screen::ScreenSubscription::create(0);
  if (!subscription) {
    state.SkipWithError(subscription.error().to_string().c_str());
    return;
  }
  std::vector<std::uint64_t> cells(8);
  screen::LastSampling last;
  screen::SamplingRequest request{.columns = 4, .rows = 2, .region = {}, .reference_size = {}, .cells = cells};
  double seconds = 0;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_picture(frame++);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto captured = subscription->capture_with_metadata(request, last);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!captured) {
      state.SkipWithError(captured.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(cells.data());
  }
  report_ratio(state, seconds);
}

void BM_CaptureFromMemory(benchmark::State& state) {
  screen::CAPTURE_MAX_PIXELS.store(screen::DEFAULT_CAPTURE_MAX_PIXELS);
  auto platform = std::make_shared<kit::FakeScreenPlatform>();
  platform->add_solid_display(1920, 1080, 0x000000);
  screen::install_platform(platform);
  capture_loop(state, [&](int frame) { platform->images[0].rgba[0] = static_cast<std::uint8_t>(frame); });
  screen::install_platform(nullptr);
}
BENCHMARK(BM_CaptureFromMemory)->Unit(benchmark::kMicrosecond);

void BM_CaptureFromXvfb(benchmark::State& state) {
  kit::Xvfb xvfb;
  if (xvfb.display().empty()) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  screen::CAPTURE_MAX_PIXELS.store(screen::DEFAULT_CAPTURE_MAX_PIXELS);
  screen::install_platform(std::make_shared<screen::X11Platform>(xvfb.display()));
  capture_loop(state, [&](int frame) { xvfb.paint_root(frame % 2 == 0 ? 0x102030 : 0x304050); });
  screen::install_platform(nullptr);
}
BENCHMARK(BM_CaptureFromXvfb)->Unit(benchmark::kMicrosecond);

}  // namespace
