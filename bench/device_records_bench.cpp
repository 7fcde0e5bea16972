// The device list that every "devices-changed" carries: building the records of 16 devices with
// 8 outputs each from their live configurations and controllers, plus the JSON text, beside the
// baseline of dumping an equally large JSON document that is already built (the same document).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/temp_profile.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"

namespace {

constexpr int DEVICES = 16;
constexpr int OUTPUTS = 8;

struct Fixture {
  Fixture() {
    profile.catalog->add("Rainbow", {{"speed", 3}, {"hue", 120}}).add("monochrome", {{"color", "#ff8800"}});
    for (int d = 0; d < DEVICES; ++d) {
      auto controller = std::make_unique<interface::test_support::FakeController>();
      controller->port = "serial:/dev/ttyACM" + std::to_string(d);
      controller->path = "/dev/ttyACM" + std::to_string(d);
      controller->serial_text = std::to_string(1000 + d);
      for (int o = 0; o < OUTPUTS; ++o) {
        controller->output_defs.push_back(interface::test_support::fake_output("out" + std::to_string(o), 60));
      }
      const auto port = profile.add_device(std::move(controller));
      (void)profile.manager()->devices->with_lock([&](manager::DeviceTable& table) {
        return table.at(port).config->with_lock([&](config::DeviceConfig& config) {
          (void)config.mode.set_effect(*profile.catalog, "Rainbow", state::Clock::now());
          (void)config.outputs[1].mode.set_effect(*profile.catalog, "monochrome", state::Clock::now());
        });
      });
    }
  }
  ~Fixture() {
    (void)profile.manager()->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
    manager::wait_for_released_runners();
  }
  test_support::TempProfile profile;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DevicesChangedPayload(benchmark::State& state) {
  const auto& m = *fixture().profile.manager();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = manager::devices_changed_payload(m).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DevicesChangedPayload)->Unit(benchmark::kMicrosecond);

// Baseline: the same document, built once, only dumped.
void BM_PlainDumpBaseline(benchmark::State& state) {
  const nlohmann::json document = manager::devices_changed_payload(*fixture().profile.manager());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = document.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainDumpBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
