// LuaController::update with a script whose "on_tick" sends a three-byte header and the output's
// colours (`get_rgb_bytes`) in one `write` to a HID device that discards everything, at 300 and
// 1,000 LEDs. Baseline, timed in the same run: a C++ loop that builds the same packet from the same
// frame and hands it to the same device. Counters: "x_cpp", the ratio of the two; "frame_share",
// the part of a 16.7 ms frame one update takes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_dir.h"
#include "plugin/runtime/lua/controller/lua_controller.h"

namespace {

namespace fs = std::filesystem;

// The same path goes into the device info and the candidate, so both describe the same device;
// open_path ignores it.
constexpr const char* NULL_PATH = "/dev/null-hid";

// Writes report the full length and reads return 0 bytes, so the device adds almost nothing to
// either timing.
class NullDevice final : public hid::Device {
 public:
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t>, std::int32_t) override { return 0; }
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    benchmark::DoNotOptimize(report.data());
    return report.size();
  }
  std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t>) override { return 0; }
  std::expected<std::size_t, std::string> send_feature_report(std::span<const std::uint8_t> r) override {
    return r.size();
  }
};

class NullApi final : public hid::Api {
 public:
  // The vendor and product filters are ignored; enumeration always yields the one device from
  // info().
  std::expected<std::vector<hid::DeviceInfo>, std::string> enumerate(std::uint16_t, std::uint16_t) override {
    return std::vector<hid::DeviceInfo>{info()};
  }
  std::expected<std::unique_ptr<hid::Device>, std::string> open_path(const std::string&) override {
    return std::make_unique<NullDevice>();
  }
  static hid::DeviceInfo info() {
    hid::DeviceInfo d;
    d.path = NULL_PATH;
    d.vendor_id = 0x1234;
    d.product_id = 0x5678;
    d.interface_number = 0;
    return d;
  }
};

// Each LED count gets its own directory, so the 300 and 1,000 scripts do not overwrite each other.
// The C++ escapes produce the Lua string '\0\x01\x02', the same three header bytes that the C++
// baseline writes.
std::unique_ptr<interface::Controller> lua_strip(std::size_t leds) {
  const fs::path dir = bench::bench_dir().path / ("lua-strip-" + std::to_string(leds));
  fs::create_directories(dir);
  std::ofstream(dir / "main.lua") << "device:add_output('strip', " << leds << ")\n"
                                  << "return { on_tick = function() device:write('\\0\\x01\\x02' .. "
                                     "device:get_rgb_bytes('strip')) end }\n";
  plugin::catalog::ControllerPluginMetadata plugin;
  plugin.common.id = "bench.strip";
  plugin.common.name = "Bench Strip";
  plugin.common.language = "lua";
  plugin.common.runtime = plugin::catalog::PluginRuntime::Lua;
  plugin.common.dir = dir;
  plugin.common.entry = dir / "main.lua";
  plugin.match_spec.protocol = plugin::catalog::MatchProtocol::Hid;
  const auto d = NullApi::info();
  const interface::HardwareCandidate candidate{
      interface::HidDeviceCandidate{d.path, d.path, d.vendor_id, d.product_id, 0, std::nullopt, "", ""}};
  lua_controller::LuaControllerEnv env;
  auto api = std::make_shared<NullApi>();
  // The lambda holds the shared_ptr, so the NullApi outlives the call that creates the controller.
  env.hid_api = [api]() -> std::expected<std::shared_ptr<hid::Api>, std::string> { return api; };
  auto outcome = lua_controller::try_create_lua_controller(plugin, candidate, env);
  auto* created = std::get_if<std::unique_ptr<interface::Controller>>(&outcome);
  // Any other outcome returns nullptr, which the benchmark reports as "no controller".
  return created == nullptr ? nullptr : std::move(*created);
}

void BM_LuaControllerUpdate(benchmark::State& state) {
  const auto leds = static_cast<std::size_t>(state.range(0));
  auto controller = lua_strip(leds);
  if (!controller) {
    state.SkipWithError("no controller");
    return;
  }
  interface::DeviceFrame frame;
  // Every colour is {1, 2, 3}, so the Lua and C++ sides send packets of the same length.
  frame.outputs.push_back({"strip", std::vector<interface::Color>(leds, {1, 2, 3})});
  NullDevice device;
  std::vector<std::uint8_t> packet;

  using Clock = std::chrono::steady_clock;
  // Each iteration times 32 updates of each kind, and the counters below divide by the total
  // number of updates.
  constexpr int BATCH = 32;
  Clock::duration lua_time{}, cpp_time{};
  for (auto _ : state) {
    // The copies are made before the clock starts because update takes its frame by move.
    std::vector<interface::DeviceFrame> copies(BATCH, frame);
    auto start = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      // SkipWithError does not leave this loop, so the rest of the batch still runs.
      if (!controller->update(std::move(copies[i]))) state.SkipWithError("update failed");
    }
    lua_time += Clock::now() - start;
    // The Lua batch moved from these copies, so they are rebuilt untimed before the C++ batch.
    copies.assign(BATCH, frame);
    start = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      const auto& colors = copies[i].outputs[0].colors;
      // The buffer's capacity survives assign, so after the first packet the C++ loop stops
      // allocating; 1,000 LEDs give 3 + 3,000 = 3,003 bytes.
      packet.assign({0, 1, 2});
      packet.reserve(3 + colors.size() * 3);
      for (const auto& c : colors) packet.insert(packet.end(), {c.r, c.g, c.b});
      benchmark::DoNotOptimize(device.write(packet));
    }
    cpp_time += Clock::now() - start;
  }
  const double updates = static_cast<double>(state.iterations()) * BATCH;
  const double lua_ns = std::chrono::duration<double, std::nano>(lua_time).count() / updates;
  const double cpp_ns = std::chrono::duration<double, std::nano>(cpp_time).count() / updates;
  state.counters["update_us"] = lua_ns / 1000.0;
  state.counters["cpp_us"] = cpp_ns / 1000.0;
  state.counters["x_cpp"] = cpp_ns > 0 ? lua_ns / cpp_ns : 0;
  // The denominator is 16.7 ms in nanoseconds, so an update of 167 µs gives 0.01.
  state.counters["frame_share"] = lua_ns / 16.7e6;
}

BENCHMARK(BM_LuaControllerUpdate)->Arg(300)->Arg(1000)->ArgName("leds")->Unit(benchmark::kMicrosecond);

}  // namespace
