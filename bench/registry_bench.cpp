// The render path asks the effect catalogue about its effect every frame: a registry snapshot and
// a search by id. Measured over 200 entries against an unordered_map find of the same ids, in the
// same run; the look-up must not copy translation tables or parameter lists.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/registry.h"

namespace {

constexpr int ENTRIES = 200;

std::vector<std::string> make_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < ENTRIES; ++i) ids.push_back("com.example.effect-" + std::to_string(i));
  return ids;
}

void fill_registry(const std::vector<std::string>& ids) {
  std::vector<plugin::catalog::EffectPluginMetadata> entries;
  auto params = std::make_shared<const std::vector<plugin::catalog::EffectParam>>(
      std::vector<plugin::catalog::EffectParam>(12, plugin::catalog::EffectParam{"speed", "Speed", "Motion",
                                                                                  plugin::catalog::SliderParam{}, {}}));
  for (const auto& id : ids) {
    plugin::catalog::EffectPluginMetadata entry;
    entry.common.id = id;
    entry.common.name = id + ".name";
    entry.common.permissions = {"audio:capture"};
    entry.params = params;
    entries.push_back(std::move(entry));
  }
  plugin::registry::replace_effect_plugins(std::move(entries));
}

// Ids spread over the list, so the linear search pays its average cost.
std::vector<std::string> probe_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (int i = 0; i < ENTRIES; i += 7) out.push_back(ids[static_cast<std::size_t>(i)]);
  return out;
}

void BM_FindEffectPlugin(benchmark::State& state) {
  const auto ids = make_ids();
  fill_registry(ids);
  const auto probes = probe_ids(ids);
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = plugin::registry::find_effect_plugin(probes[i++ % probes.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindEffectPlugin);

void BM_UnorderedMapFind(benchmark::State& state) {
  const auto ids = make_ids();
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < ENTRIES; ++i) map.emplace(ids[static_cast<std::size_t>(i)], i);
  const auto probes = probe_ids(ids);
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = map.find(probes[i++ % probes.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace
