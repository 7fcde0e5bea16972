/*
 * Tests a Lua-scripted effect through the LuaEffectTest fixture: `make` builds a LuaEffect from
 * script text (with optional permissions), `tick` passes a time and a byte frame, and `prints()`
 * and `records_named` read back what the script printed or logged. The cases cover the tick
 * arguments and partial writes, zeroed frames when on_tick is absent or throws, construction
 * errors returned as text, the order of init, params and shutdown, host.log and print, and the
 * removal of reserved keys before parameters reach the script.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/runtime/lua/effect_support.h"

namespace {

using lua_effect::LuaEffect;
using lua_effect::test::LuaEffectTest;
using Frame = std::vector<std::uint8_t>;

// Prints the parameters it receives as sorted "key=value" pairs; reports each frame's arguments.
constexpr std::string_view dump_script = R"(
return {
  on_params = function(p)
    local keys = {}
    for k, v in pairs(p) do keys[#keys + 1] = k .. '=' .. tostring(v) end
    table.sort(keys)
    print(table.concat(keys, ','))
  end,
  on_tick = function(t, buf, w, h) print(t, w, h, buf:len()) buf:set(1, 1, 2, 3) end,
}
)";

using LuaEffectLifecycle = LuaEffectTest;

// The effect comes from `make` with id "demo.effect", name "Demo" and a starting size of 4x1,
// which the first printed line shows.
TEST_F(LuaEffectLifecycle, TickPassesTimeAndSizeAndKeepsUnwrittenBytes) {
  auto made = make(dump_script);
  ASSERT_TRUE(made.has_value()) << made.error();
  LuaEffect& effect = **made;
  EXPECT_EQ(effect.id(), "demo.effect");
  EXPECT_EQ(effect.name(), "Demo");
  EXPECT_TRUE(effect.is_ready());

  Frame frame(12, 9);
  // The time pair reads as seconds and nanoseconds, so the script prints t=1.5. The 12-byte frame
  // holds four 3-byte pixels, so buf:len() is 4, and buf:set(1, 1, 2, 3) writes bytes 0 to 2.
  effect.tick({1, 500'000'000}, frame);
  EXPECT_EQ(frame, (Frame{1, 2, 3, 9, 9, 9, 9, 9, 9, 9, 9, 9}));  // not cleared first
  // The second printed line still shows 4 and 1 after resize(0, 0), so this call leaves the size
  // the script sees unchanged.
  effect.resize(0, 0);
  effect.tick({0, 0}, frame);
  effect.resize(16, 9);
  effect.tick({2, 0}, frame);
  Frame empty;
  effect.resize(0, 0);
  effect.tick({0, 0}, empty);
  // There is one printed line per tick, in order. After 16x9 was set, the empty frame with
  // resize(0, 0) reports width 0, height 1 and len 0.
  EXPECT_EQ(prints(), (std::vector<std::string>{"1.5\t4\t1\t4", "0\t4\t1\t4", "2\t16\t9\t4", "0\t0\t1\t0"}));
}

// Each case ticks twice into a 6-byte frame filled with 7 and expects all zeros. In the last case,
// the pixel the script wrote before failing is zeroed too. A missing or non-function on_tick gives
// black frames silently, while a thrown error logs one "lua effect tick failed" record per frame,
// carrying "plugin" and "err" fields.
TEST_F(LuaEffectLifecycle, FramesWithoutAWorkingOnTickAreBlack) {
  struct Case {
    const char* script;
    bool warns;
  };
  const Case cases[] = {
      {"return {}", false},
      {"return { on_tick = 5 }", false},
      {"return { on_tick = function() error('boom', 0) end }", true},
      {"return { on_tick = function(t, buf) buf:set(1, 255, 255, 255) error('late', 0) end }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Clears the log sink so records from the previous case are not counted.
    sink_.clear();
    auto made = make(c.script);
    ASSERT_TRUE(made.has_value()) << made.error();
    for (int frame_number = 0; frame_number < 2; ++frame_number) {
      Frame frame(6, 7);
      (*made)->tick({0, 0}, frame);
      EXPECT_EQ(frame, Frame(6, 0));
    }
    const auto failed = records_named("lua effect tick failed");
    EXPECT_EQ(failed.size(), c.warns ? 2u : 0u);  // one per failing frame
    if (c.warns) {
      EXPECT_EQ(failed[0].field_text("plugin"), "demo.effect");
      EXPECT_TRUE(failed[0].field_text("err").has_value());
    }
  }
}

// The chunk must return a table, and on_init, if present, must be a function. Errors raised by
// on_init come back with their own text, and a syntax error is prefixed with the chunk name
// "effect.lua:1:".
TEST_F(LuaEffectLifecycle, ConstructionFailuresComeBackAsText) {
  struct Case {
    const char* script;
    std::string error;
  };
  const Case cases[] = {
      {"local x = 1", "error converting Lua nil to table"},
      {"return 'text'", "error converting Lua string to table"},
      {"return { on_init = function() error('init failed', 0) end }", "init failed"},
      {"return { on_init = 3 }", "error converting Lua integer to function"},
      {"return {", "effect.lua:1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto made = make(c.script);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
  }
  // Calls create directly with an entry file that does not exist. The error is the system text for
  // a missing file.
  auto missing = LuaEffect::create({"x", "X", {}, dir_.path(), dir_ / "missing.lua"}, {capture_, clock_.function()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The top-level chunk runs first and sees host.log and host.hsv_to_rgb as functions. With no
// permissions granted, screen, audio and media are nil. Then on_init runs, then on_params, and
// destroying the effect through made->reset() runs on_shutdown. Its error does not reach the test.
TEST_F(LuaEffectLifecycle, InitRunsOnceBeforeAnythingElseAndShutdownLast) {
  auto made = make(R"(
    print('entry', type(host.log), type(host.hsv_to_rgb), screen, audio, media)
    return {
      on_init = function() print('init') end,
      on_params = function() print('params') end,
      on_shutdown = function() print('shutdown') error('ignored') end,
    })");
  ASSERT_TRUE(made.has_value()) << made.error();
  (*made)->update_params(nlohmann::json::object());
  made->reset();
  EXPECT_EQ(prints(), (std::vector<std::string>{"entry\tfunction\tfunction\tnil\tnil\tnil", "init", "params",
                                                "shutdown"}));
}

// host.log takes a string or number, turns 2.5 into the text "2.5" and ignores extra arguments.
// Calling it with nil or a table raises "bad argument #1", which pcall catches and select(2, ...)
// prints. print joins its arguments with tabs and logs a "lua print" record tagged with the plugin
// id.
TEST_F(LuaEffectLifecycle, HostLogAndPrintRecords) {
  auto effect = probe();
  ASSERT_TRUE(effect);
  now(*effect, "host.log('hello') host.log(2.5, 'ignored') print(1, 2.0, nil, true, 'x')"
               " print(select(2, pcall(host.log))) print(select(2, pcall(host.log, {})))");
  const auto logged = records_named("plugin log");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, logging::Level::Info);
  EXPECT_EQ(logged[0].field_text("plugin"), "demo.effect");
  EXPECT_EQ(logged[0].field_text("msg"), "hello");
  EXPECT_EQ(logged[1].field_text("msg"), "2.5");
  EXPECT_EQ(prints(), (std::vector<std::string>{
                          "1\t2\tnil\ttrue\tx",
                          "bad argument #1: error converting Lua nil to String (expected string or number)",
                          "bad argument #1: error converting Lua table to String (expected string or number)"}));
  EXPECT_EQ(records_named("lua print")[0].field_text("plugin"), "demo.effect");
}

// For both permission sets, the null and array updates call on_params not at all, since only one
// line is printed. The object update reaches the script with "gone" and every "__"-prefixed key
// absent. The sorted keys put "list", shown as a Lua table, first.
TEST_F(LuaEffectLifecycle, ParametersReachTheScriptWithoutReservedKeys) {
  const std::vector<std::vector<std::string>> permission_sets = {
      {}, {"screen:capture", "audio:capture", "media:album_art"}};
  for (const auto& permissions : permission_sets) {
    SCOPED_TRACE(permissions.size());
    sink_.clear();
    auto made = make(dump_script, permissions);
    ASSERT_TRUE(made.has_value()) << made.error();
    LuaEffect& effect = **made;
    effect.update_params(nullptr);
    effect.update_params(nlohmann::json::array({1, 2}));
    effect.update_params({{"speed", 3},
                          {"name", "x"},
                          {"gone", nullptr},
                          {"list", {1, 2}},
                          {"__screen_index", 0},
                          {"__screen_region", {{"kind", "top"}}},
                          {"__audio_device_index", "1"},
                          {"__audio_settings", 7}});
    ASSERT_EQ(prints().size(), 1u);
    EXPECT_TRUE(prints()[0].starts_with("list=table: ")) << prints()[0];
    EXPECT_TRUE(prints()[0].ends_with(",name=x,speed=3")) << prints()[0];
  }
  // No audio event is produced, even with audio:capture granted and "__audio_*" keys supplied.
  EXPECT_TRUE(capture_->audio_events.empty());
}

}  // namespace
