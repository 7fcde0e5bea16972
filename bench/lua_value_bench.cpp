// Lua <-> JSON value conversion against nlohmann's own parse (for Lua -> JSON) and dump (for
// JSON -> Lua) of the same document: a 20-key settings object and a 10,000-element array. Each
// benchmark reports its time per conversion and "ratio", that time over the baseline's, measured
// in the same run.
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "plugin/runtime/lua/state.h"
#include "plugin/runtime/lua/value.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The 20 keys cycle through five value kinds by i % 5: an integer, a float, a string, a bool and a
// three-element mixed array. The bool case is reached at i = 3, 8, 13 and 18, giving false, true,
// false and true.
Json settings_document() {
  Json settings = Json::object();
  for (int i = 0; i < 20; ++i) {
    const std::string key = "setting_" + std::to_string(i);
    switch (i % 5) {
      case 0: settings[key] = i * 7; break;
      case 1: settings[key] = 0.25 * i; break;
      case 2: settings[key] = "value number " + std::to_string(i); break;
      case 3: settings[key] = (i % 2) == 0; break;
      default: settings[key] = Json::array({i, i + 1, "#ff8800"}); break;
    }
  }
  return settings;
}

// Every third element is an integer and the rest are halves; for example i = 3 gives 3 and i = 1
// gives 0.5.
Json array_document() {
  Json array = Json::array();
  for (int i = 0; i < 10000; ++i) array.push_back(i % 3 == 0 ? Json(i) : Json(i * 0.5));
  return array;
}

// Seconds per call of `fn`, over enough calls to take about 50 ms.
template <class F>
double seconds_per_call(F&& fn) {
  // The clock is read only after each batch of 16 calls, which keeps its cost out of the average.
  // At least 16 calls are made even when one call exceeds 50 ms.
  std::size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(50)) {
    for (int i = 0; i < 16; ++i) fn();
    calls += 16;
    now = Clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / static_cast<double>(calls);
}

void lua_to_json(benchmark::State& state, const Json& document) {
  lua::State lua_state = lua::new_state();
  lua_State* L = lua_state.get();
  // The table is built once and left on top of the stack; each iteration converts the same value
  // at index -1.
  if (!value::json_value_to_lua(L, document)) state.SkipWithError("could not build the table");
  const std::string text = document.dump();
  // The baseline parses the dump of the same document before the timed loop. The loop is timed by
  // hand with the same clock, so for example 20 µs ours against 10 µs baseline reports a ratio of
  // 2.
  const double baseline = seconds_per_call([&] { benchmark::DoNotOptimize(Json::parse(text)); });
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(value::lua_value_to_json(L, -1));
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / baseline;
}

void json_to_lua(benchmark::State& state, const Json& document) {
  lua::State lua_state = lua::new_state();
  lua_State* L = lua_state.get();
  const double baseline = seconds_per_call([&] { benchmark::DoNotOptimize(document.dump()); });
  const auto start = Clock::now();
  // Each converted value is popped, so the stack keeps the same depth across iterations.
  for (auto _ : state) {
    benchmark::DoNotOptimize(value::json_value_to_lua(L, document));
    lua_pop(L, 1);
  }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / baseline;
}

void BM_LuaToJsonSettings(benchmark::State& state) { lua_to_json(state, settings_document()); }
void BM_LuaToJsonArray(benchmark::State& state) { lua_to_json(state, array_document()); }
void BM_JsonToLuaSettings(benchmark::State& state) { json_to_lua(state, settings_document()); }
void BM_JsonToLuaArray(benchmark::State& state) { json_to_lua(state, array_document()); }
BENCHMARK(BM_LuaToJsonSettings);
BENCHMARK(BM_LuaToJsonArray);
BENCHMARK(BM_JsonToLuaSettings);
BENCHMARK(BM_JsonToLuaArray);

}  // namespace
