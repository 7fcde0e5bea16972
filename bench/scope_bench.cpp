// What one frame of a device costs the render thread in scope resolution: for every render target
// the render instruction and the brightness, on a three-level tree whose effect has fifteen
// parameters. Set against the bare copy of that parameter object, which every instruction needs.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "manager/scope/config.h"

namespace {

// Fifteen keys mixing integers, floats, strings, booleans and a four-colour array. A new object is
// built on each call.
nlohmann::json fifteen_params() {
  return {{"speed", 5},          {"scale", 1.5},      {"brightness", 0.8},
          {"direction", "left"}, {"reverse", false},  {"palette", {"#ff0000", "#00ff00", "#0000ff", "#ffffff"}},
          {"density", 12},       {"fade", 0.25},      {"mirror", true},
          {"color", "#ffaa00"},  {"saturation", 1.0}, {"hue_shift", 30},
          {"smoothing", 0.5},    {"mode", 2},         {"label", "Aurora borealis"}};
}

// Knows only "aurora". create_effect always fails, since these benchmarks resolve scopes and never
// run an effect.
class Catalog : public state::EffectCatalogProbe {
 public:
  Catalog() { effects_.emplace("aurora", fifteen_params()); }
  std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) const override {
    const auto found = effects_.find(effect_id);
    if (found == effects_.end()) return std::nullopt;
    // Building the returned optional from the stored json copies it, so every lookup pays for a
    // copy of the fifteen-key object.
    return found->second;
  }
  bool knows_effect(std::string_view effect_id) const override { return effects_.find(effect_id) != effects_.end(); }
  std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view) const override {
    return std::unexpected(std::string("not rendered here"));
  }

 private:
  // std::less<> makes lookups transparent, so find takes the string_view directly without building
  // a std::string.
  std::map<std::string, nlohmann::json, std::less<>> effects_;
};

// `targets` segments spread over outputs of at most eight; the device and every output select the
// effect with stored params, the segments follow their output.
struct Device {
  config::DeviceConfig config;
  std::vector<config::CanonicalScope> targets;
};

// per_output is min(targets, 8), and outputs are added while o × per_output < targets. For
// example, 64 targets give 8 outputs of 8, while 1 and 8 targets each give a single output.
Device build_device(const Catalog& catalog, std::size_t targets) {
  const std::size_t per_output = std::min<std::size_t>(targets, 8);
  std::vector<interface::OutputPortDefinition> defs;
  for (std::size_t o = 0; o * per_output < targets; ++o) {
    interface::OutputPortDefinition def;
    def.id = "output-" + std::to_string(o);
    def.name = def.id;
    def.output_type = interface::SegmentType::Linear;
    // Ten LEDs per segment, which matches the 10-LED segments added below.
    def.leds_count = per_output * 10;
    def.capabilities = {true, 0, 1000, std::nullopt};
    defs.push_back(std::move(def));
  }
  Device device{config::DeviceConfig::from_output_defs(catalog, std::move(defs)), {}};
  const auto now = state::Clock::now();
  (void)device.config.mode.set_effect(catalog, "aurora", now);
  device.config.screen_index = 1;
  device.config.screen_region = api::dto::ScreenRegion{api::dto::ScreenRegion::Kind::Top, {}};
  for (auto& output : device.config.outputs) {
    std::vector<interface::SegmentDefinition> segments;
    for (std::size_t s = 0; s < per_output; ++s) {
      segments.push_back({"segment-" + std::to_string(s), "Segment", interface::SegmentType::Linear, 10, {}, {}, {}});
      device.targets.push_back(config::CanonicalScope::segment(output.id, segments.back().id));
    }
    (void)config::replace_segments_for_output(catalog, output, std::move(segments));
    (void)output.mode.set_effect(catalog, "aurora", now);
    (void)output.mode.merge_params(catalog, "aurora", {{"speed", 7}});
    // Output brightness 60 gives the brightness resolution a value at output level to find for
    // each segment.
    output.brightness = 60;
    output.audio_device_index = 0;
  }
  return device;
}

void BM_ResolveDeviceFrame(benchmark::State& state) {
  const Catalog catalog;
  // range(0) is the requested number of segment targets.
  const Device device = build_device(catalog, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& target : device.targets) {
      auto effect = config::resolve_effect_for_rendering(catalog, device.config, "/dev/ttyACM0", target);
      auto brightness = config::resolve_brightness_for_scope(catalog, device.config, "/dev/ttyACM0", target);
      benchmark::DoNotOptimize(effect);
      benchmark::DoNotOptimize(brightness);
    }
  }
  // "targets" shows the actual count built. "per_target" inverts the rate so the time per target
  // can be read directly.
  state.counters["targets"] = static_cast<double>(device.targets.size());
  state.counters["per_target"] =
      benchmark::Counter(static_cast<double>(device.targets.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveDeviceFrame)->Arg(1)->Arg(8)->Arg(64);

// The effect walk alone (no reserved parameters, no change number), to see what rendering adds.
void BM_ResolveDeviceEffectsOnly(benchmark::State& state) {
  const Catalog catalog;
  const Device device = build_device(catalog, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& target : device.targets) {
      // Calls resolve_effect_for_scope instead of resolve_effect_for_rendering, and makes no
      // brightness call.
      auto effect = config::resolve_effect_for_scope(catalog, device.config, "/dev/ttyACM0", target);
      benchmark::DoNotOptimize(effect);
    }
  }
}
BENCHMARK(BM_ResolveDeviceEffectsOnly)->Arg(64);

void BM_CopyParamsObject(benchmark::State& state) {
  const nlohmann::json params = fifteen_params();
  for (auto _ : state) {
    // Copying a JSON object copies all fifteen entries, including the palette array, on every
    // iteration.
    nlohmann::json copy = params;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyParamsObject);

}  // namespace
