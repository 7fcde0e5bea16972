// What the device files cost at 1,000 stored devices: the preload at start-up (list, read, parse and
// normalise every file, then index them) and the binding of one connected device (a pass over the
// whole index, then the merged file written and synced to disk), against the save alone.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "manager/store/device_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int DEVICE_COUNT = 1000;

interface::DeviceIdentity identity_of(int n) { return {"Acme", "Strip", fmt::format("{:06}", n)}; }

// A device file as the service writes it: one identity, a path history, one layout with segments
// and an effect setup on the device, two outputs and their segments.
persisted::PersistedDeviceConfig device_file(int n) {
  persisted::PersistedDeviceConfig config;
  config.device.nickname = fmt::format("Strip {}", n);
  config.device.identity_aliases.push_back(persisted::PersistedIdentityAlias::from_identity(identity_of(n)));
  config.device.device_path_history = {fmt::format("/dev/ttyACM{}", n), fmt::format("/dev/ttyUSB{}", n)};
  config.device.last_seen_device_path = fmt::format("/dev/ttyACM{}", n);
  config.device.last_seen_controller_id = "acme.serial";
  persisted::PersistedOutputLayout layout;
  for (int s = 0; s < 3; ++s) {
    interface::SegmentDefinition segment;
    segment.id = fmt::format("s{}", s);
    segment.name = fmt::format("Segment {}", s);
    segment.segment_type = interface::SegmentType::Linear;
    segment.leds_count = 20;
    layout.segments.push_back(segment);
  }
  config.device.layout["main"] = layout;
  config.effects.selected = "Rainbow";
  config.effects.params["Rainbow"] = {{"speed", 5}, {"scale", 1.5}, {"reverse", false}};
  for (const char* id : {"main", "side"}) {
    persisted::PersistedOutputEffectsConfig output;
    output.id = id;
    output.selected = "monochrome";
    output.params["monochrome"] = {{"color", "#ffaa00"}};
    for (int s = 0; s < 3; ++s) {
      persisted::PersistedSegmentEffectsConfig segment;
      segment.id = fmt::format("s{}", s);
      output.segments.push_back(segment);
    }
    config.effects.outputs.push_back(output);
  }
  return config;
}

class Profile {
 public:
  Profile() {
    std::string pattern = (fs::temp_directory_path() / "corvane-devbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    store::DeviceConfigIndex index;
    for (int n = 0; n < DEVICE_COUNT; ++n) {
      const auto& id = identity_of(n);
      const auto key = interface::build_device_identity(id.manufacturer, id.model, id.serial_id);
      if (!store::save_device_config_indexed(root, index, key, device_file(n))) throw std::runtime_error("save failed");
    }
  }
  ~Profile() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
};

void BM_PreloadDeviceFiles(benchmark::State& state) {
  Profile profile;
  for (auto _ : state) {
    auto configs = store::load_all_device_configs(profile.root);
    if (!configs || configs->size() != DEVICE_COUNT) state.SkipWithError("preload failed");
    auto index = store::index_device_configs(std::move(*configs));
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * DEVICE_COUNT);
}
BENCHMARK(BM_PreloadDeviceFiles)->Unit(benchmark::kMillisecond);

// A device that comes back under a new port: matched by identity among 1,000 files, saved again.
void BM_ResolveAmongDeviceFiles(benchmark::State& state) {
  Profile profile;
  auto index = store::index_device_configs(store::load_all_device_configs(profile.root).value());
  const int n = DEVICE_COUNT / 2;
  const store::LiveDeviceBinding binding{
      .identities = {identity_of(n)},
      .device_path = "/dev/ttyACM900",
      .controller_id = "acme.serial",
      .preferred_controller_id = std::nullopt,
  };
  const auto fallback = device_file(n);
  for (auto _ : state) {
    auto resolved = store::resolve_device_config(profile.root, index, binding, "fallback", fallback);
    if (!resolved || !resolved->persisted) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveAmongDeviceFiles)->Unit(benchmark::kMicrosecond);

// The save alone, to tell the matching pass from the write and sync inside the resolution.
void BM_SaveIndexedDeviceFile(benchmark::State& state) {
  Profile profile;
  auto index = store::index_device_configs(store::load_all_device_configs(profile.root).value());
  const auto& id = identity_of(DEVICE_COUNT / 2);
  const auto key = interface::build_device_identity(id.manufacturer, id.model, id.serial_id);
  const auto config = index.at(key).config;
  for (auto _ : state) {
    if (!store::save_device_config_indexed(profile.root, index, key, config)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveIndexedDeviceFile)->Unit(benchmark::kMicrosecond);

}  // namespace
