// Lua effects against native ones: the same frames (a per-LED set_hsv loop, a per-LED set loop, one
// set_rgb_bytes) drawn by a Lua script and by a native plug-in through the native effect bridge, at
// 300 and 1,000 LEDs. Both are ticked in the same loop; the counters give the time per frame of
// each, the Lua/native ratio and the Lua share of a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "kit/build_paths.h"
#include "kit/fake_capture_services.h"
#include "plugin/runtime/lua/effect/lua_effect.h"
#include "plugin/runtime/native_c/effect.h"

namespace {

namespace fs = std::filesystem;

// The script keeps its mode between calls and falls back to the previous one when the parameters
// carry no mode. Lua indexes from 1, so j = i - 1 gives the same 0-based LED index the native
// plug-in uses. In "bytes" mode the 3*n-character string is built only when the LED count changes,
// then reused, so later ticks time set_rgb_bytes alone; at 300 LEDs it has 900 characters, the
// j-th being (j*5)%256.
constexpr std::string_view script = R"(
local mode = 'hsv'
local cache, cache_n = nil, 0
return {
  on_params = function(p) mode = p.mode or mode end,
  on_tick = function(t, buf)
    local n = buf:len()
    if mode == 'hsv' then
      for i = 1, n do buf:set_hsv(i, (i - 1) * 360 / n + t * 60, 1, 1) end
    elseif mode == 'set' then
      local k = math.floor(t * 10)
      for i = 1, n do
        local j = i - 1
        buf:set(i, (j * 7 + k) % 256, (j * 13) % 256, (j * 29) % 256)
      end
    else
      if cache_n ~= n then
        local parts = {}
        for j = 0, 3 * n - 1 do parts[#parts + 1] = string.char((j * 5) % 256) end
        cache, cache_n = table.concat(parts), n
      end
      buf:set_rgb_bytes(cache)
    end
  end,
}
)";

// Indexed by the benchmark's first argument, which takes the values 0, 1 and 2.
const char* const modes[] = {"hsv", "set", "bytes"};

// Writes the script afresh into a "lua" folder under the bench directory on every call, then
// builds the effect with fake capture services and a steady-clock time source.
std::expected<std::unique_ptr<interface::Effect>, std::string> lua_effect() {
  const fs::path dir = bench::bench_dir().path / "lua";
  fs::create_directories(dir);
  std::ofstream(dir / "effect.lua") << script;
  host::effect::EffectHostEnv env{std::make_shared<kit::FakeCaptureServices>(), [] {
                                    return std::chrono::steady_clock::now();
                                  }};
  return lua_effect::create_lua_effect({"bench.lua", "Bench Lua", {}, dir, dir / "effect.lua"}, std::move(env));
}

// The built comparison library is copied in only when absent, so later runs load the same copy.
std::expected<std::unique_ptr<interface::Effect>, std::string> native_effect() {
  const fs::path dir = bench::bench_dir().path / "native";
  fs::create_directories(dir);
  const fs::path entry = dir / "effect.so";
  if (!fs::exists(entry)) fs::copy_file(test_support::build_path("lua_compare_effect"), entry);
  return native_c::create_native_c_effect(native_c::NativePluginSource{.id = "bench.native",
                                                                       .name = "Bench native",
                                                                       .runtime = "native-c",
                                                                       .language = "c",
                                                                       .abi = "corvane-effect-c-v3",
                                                                       .dir = dir,
                                                                       .entry = entry,
                                                                       .bundled = false,
                                                                       .permissions = {}});
}

void BM_LuaAgainstNative(benchmark::State& state) {
  const char* mode = modes[state.range(0)];
  const auto leds = static_cast<std::size_t>(state.range(1));
  state.SetLabel(std::string(mode) + " x " + std::to_string(leds));
  auto lua = lua_effect();
  auto native = native_effect();
  // Reports whichever creation failed; when both failed, the Lua error is the one shown.
  if (!lua || !native) {
    state.SkipWithError((lua ? native.error() : lua.error()).c_str());
    return;
  }
  // Both effects get the same LED count, one row, and the same mode, so they draw the same frame.
  for (auto* effect : {lua->get(), native->get()}) {
    effect->resize(leds, 1);
    effect->update_params({{"mode", mode}});
  }
  // One untimed tick of each, with the same time argument the loop uses, is compared byte for
  // byte; timing only runs when both runtimes produce an identical frame.
  std::vector<std::uint8_t> lua_frame(leds * 3), native_frame(leds * 3);
  (*lua)->tick({1, 0}, lua_frame);
  (*native)->tick({1, 0}, native_frame);
  if (lua_frame != native_frame) {
    state.SkipWithError("the Lua and native frames differ");
    return;
  }

  using Clock = std::chrono::steady_clock;
  // Each iteration ticks Lua and then native back to back, and each side's time goes into its own
  // total.
  Clock::duration lua_time{}, native_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    (*lua)->tick({1, 0}, lua_frame);
    const auto middle = Clock::now();
    (*native)->tick({1, 0}, native_frame);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(lua_frame.data());
    benchmark::DoNotOptimize(native_frame.data());
    lua_time += middle - start;
    native_time += end - middle;
  }
  // Worked example: lua_ns 50,000 and native_ns 10,000 give lua_us 50, native_us 10,
  // lua_per_native 5, and lua_frame_pct 50,000 / 16,700,000 * 100, about 0.3.
  const double iterations = static_cast<double>(state.iterations());
  const double lua_ns = std::chrono::duration<double, std::nano>(lua_time).count() / iterations;
  const double native_ns = std::chrono::duration<double, std::nano>(native_time).count() / iterations;
  state.counters["lua_us"] = lua_ns / 1000.0;
  state.counters["native_us"] = native_ns / 1000.0;
  // When the native time rounds to zero the ratio is reported as 0 instead of dividing by zero.
  state.counters["lua_per_native"] = native_ns > 0 ? lua_ns / native_ns : 0.0;
  state.counters["lua_frame_pct"] = lua_ns / 16'700'000.0 * 100.0;
}
// Six runs: each of the three modes at 300 and at 1,000 LEDs.
BENCHMARK(BM_LuaAgainstNative)->ArgsProduct({{0, 1, 2}, {300, 1000}});

}  // namespace
