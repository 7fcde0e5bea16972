// Host events reach every entitled extension as a copy of their payload. Measured: offering a
// "devices-changed" payload of 100 devices to 1, 8 and 32 running extensions (which drain their
// queues meanwhile), against one deep copy of the same payload, in the same run.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/registry.h"
#include "extension/extension_manager.h"
#include "plugin/runtime/lists.h"

namespace {

using plugin::extension::ExtensionThreadContext;

nlohmann::json devices_payload() {
  nlohmann::json devices = nlohmann::json::array();
  for (int d = 0; d < 100; ++d) {
    nlohmann::json outputs = nlohmann::json::array();
    for (int o = 0; o < 3; ++o) {
      nlohmann::json segments = nlohmann::json::array();
      for (int s = 0; s < 2; ++s) {
        segments.push_back({{"id", "seg-" + std::to_string(s)}, {"name", "Segment"}, {"segmentType", "Linear"},
                            {"ledsCount", 30}, {"transform", {{"flipHorizontal", false}, {"flipVertical", false}}}});
      }
      outputs.push_back({{"id", "out-" + std::to_string(o)}, {"name", "Output"}, {"outputType", "Linear"},
                         {"ledsCount", 60}, {"editable", true}, {"minTotalLeds", 1}, {"maxTotalLeds", 300},
                         {"segments", segments}});
    }
    devices.push_back({{"port", "port-" + std::to_string(d)}, {"id", "device-" + std::to_string(d)},
                       {"manufacturer", "Maker"}, {"model", "Strip"}, {"serialId", "S" + std::to_string(d)},
                       {"deviceType", "LedStrip"}, {"brightness", 80}, {"power", {{"off", false}}},
                       {"outputs", outputs}});
  }
  return devices;
}

// An extension that takes its events as fast as it can until it is stopped.
void drain(ExtensionThreadContext context) {
  // The loop ends when recv yields an empty result or when a Stop event arrives; every other event
  // is dropped unread, so the extension's own work per event stays small.
  while (auto event = context.event_rx.recv()) {
    if (std::holds_alternative<plugin::extension::ExtensionEvent::Stop>(event->item)) return;
  }
}

// This is the baseline. The payload is built once before the loop, so only the copy is timed.
void BM_DeepCopyOnce(benchmark::State& state) {
  const auto payload = devices_payload();
  for (auto _ : state) {
    // Copying an nlohmann::json value copies the whole tree: 100 devices, 300 outputs and 600
    // segments.
    nlohmann::json copy = payload;
    // This keeps the copy from being removed as unused.
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyOnce);

// This has one extension per argument, each running drain, fed the same payload that
// BM_DeepCopyOnce copies.
void BM_FanOutDevicesChanged(benchmark::State& state) {
  plugin::runtime::ScopedRuntimes runtimes;
  // drain is registered for the Lua runtime, the runtime that every entry below names.
  runtimes.extension(plugin::catalog::PluginRuntime::Lua, &drain);
  std::vector<plugin::catalog::ExtensionPluginMetadata> entries;
  // Ids run bench-0 to bench-(N-1), so the 32-extension case registers 32 distinct entries.
  for (int i = 0; i < state.range(0); ++i) {
    plugin::catalog::ExtensionPluginMetadata entry;
    entry.common.id = "bench-" + std::to_string(i);
    entry.common.runtime = plugin::catalog::PluginRuntime::Lua;
    entries.push_back(std::move(entry));
  }
  plugin::registry::replace_extension_plugins(std::move(entries));
  auto manager = plugin::extension::ExtensionManager::create(nullptr, nullptr, nullptr, nullptr, nullptr, false);
  // Extensions start before the timed loop, so thread start-up is not measured; stop_all and
  // clear_registries run after it, so the next argument starts from an empty registry.
  manager->start_all();
  const auto payload = devices_payload();
  for (auto _ : state) manager->forward_broadcast_event("devices-changed", payload);
  manager->stop_all();
  plugin::registry::clear_registries();
  state.counters["extensions"] = static_cast<double>(state.range(0));
}
// Real time is used because the draining runs on other threads, which the timing thread's CPU time
// would not show.
BENCHMARK(BM_FanOutDevicesChanged)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
