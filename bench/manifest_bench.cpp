// Reading an effect plug-in's manifest as the registry does (the common manifest and the validated
// effect section) against nlohmann::json::parse of the same text, in the same run. The counter
// "ratio" is strict time over parse time; the goal is at most 2.
#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>

#include "catalog/effect_manifest.h"
#include "catalog/manifest.h"

namespace {

// Thirty parameters cycle through six kinds by i % 6. The toggle case depends on parameter i - 1,
// which is always a select; for example mirror9 depends on mode8. The label pairs are appended
// after the "x":"y" entry in both locales, which is why each starts with a comma. Doubled braces
// are literal braces for fmt.
std::string effect_manifest() {
  std::string params;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) params += ",\n    ";
    switch (i % 6) {
      case 0: params += fmt::format(R"({{"key":"speed{0}","label":"params.speed{0}","group":"motion","min":0,"max":10,"step":0.5,"default":{0}}})", i); break;
      case 1: params += fmt::format(R"({{"key":"range{0}","label":"params.range{0}","kind":"range-slider","min":0,"max":100,"default":[20,80]}})", i); break;
      case 2: params += fmt::format(R"({{"key":"mode{0}","label":"params.mode{0}","kind":"select","default":1,"options":[{{"label":"One","value":1}},{{"label":"Two","value":2}},{{"label":"Three","value":3}}]}})", i); break;
      case 3: params += fmt::format(R"({{"key":"mirror{0}","label":"params.mirror{0}","kind":"toggle","default":true,"dependency":{{"key":"mode{1}","equals":2,"behavior":"hide"}}}})", i, i - 1); break;
      case 4: params += fmt::format(R"({{"key":"color{0}","label":"params.color{0}","kind":"color","default":"#FF8800"}})", i); break;
      default: params += fmt::format(R"({{"key":"palette{0}","label":"params.palette{0}","kind":"multi-color","default":["#FF0000","#00FF00","#0000FF"],"minCount":1,"maxCount":8}})", i); break;
    }
  }
  std::string labels;
  for (int i = 0; i < 30; ++i) labels += fmt::format(R"(,"speed{0}":"Label {0}","range{0}":"Range {0}")", i);
  return fmt::format(R"({{
  "id": "bench.stars", "version": "1.2.3", "name": "plugin.name", "publisher": "Corvane",
  "description": "plugin.description", "type": "effect", "language": "lua", "entry": "main.lua",
  "permissions": ["audio:capture"], "category": "ambient", "icon": "stars.svg",
  "locales": {{
    "en-US": {{"plugin": {{"name": "Stars", "description": "Falling stars"}}, "params": {{"x":"y"{0}}}}},
    "de-DE": {{"plugin": {{"name": "Sterne", "description": "Fallende Sterne"}}, "params": {{"x":"y"{0}}}}}
  }},
  "params": [
    {1}
  ]
}})", labels, params);
}

void BM_EffectManifestVersusParse(benchmark::State& state) {
  const std::string text = effect_manifest();
  // The text is checked once before timing, so the loop never times a rejected manifest.
  if (!plugin::catalog::read_plugin_manifest(text) || !plugin::catalog::read_effect_section(text)) {
    state.SkipWithError("the benchmark manifest does not read");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration strict{};
  Clock::duration parse{};
  // Each iteration times both strict readers together and then one plain parse of the same text.
  for (auto _ : state) {
    const auto a = Clock::now();
    auto manifest = plugin::catalog::read_plugin_manifest(text);
    auto section = plugin::catalog::read_effect_section(text);
    benchmark::DoNotOptimize(manifest);
    benchmark::DoNotOptimize(section);
    const auto b = Clock::now();
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
    const auto c = Clock::now();
    strict += b - a;
    parse += c - b;
  }
  // Converts an accumulated duration to microseconds per iteration; for example 300 µs strict
  // against 150 µs parse gives a ratio of 2.
  const auto per = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["strict_us"] = per(strict);
  state.counters["parse_us"] = per(parse);
  state.counters["ratio"] = per(strict) / per(parse);
  // The manifest size in bytes, which scales the two times.
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EffectManifestVersusParse);

}  // namespace
