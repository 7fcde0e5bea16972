#pragma once

// Shared by the Lua effect tests: effect plug-in directories in a temp dir, capture services and a
// clock of the test kit, and the records that scripts print.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/fake_capture_services.h"
#include "kit/files.h"
#include "logging/logging.h"
#include "plugin/runtime/lua/effect/lua_effect.h"

namespace lua_effect::test {

// An effect whose "on_params" takes Lua code: "code" becomes the body of every later "on_tick"
// (with t, buf, w, h as `...`), "now" runs at once.
inline constexpr std::string_view probe_script = R"(
local M = {}
local action = nil
function M.on_params(p)
  if p.code then action = assert(load(p.code)) end
  if p.now then assert(load(p.now))() end
end
function M.on_tick(...)
  if action then action(...) end
end
return M
)";

class LuaEffectTest : public ::testing::Test {
 protected:
  std::expected<std::unique_ptr<LuaEffect>, std::string> make(std::string_view script,
                                                              std::vector<std::string> permissions = {}) {
    test_support::write_file(dir_ / "effect.lua", script);
    return LuaEffect::create({"demo.effect", "Demo", std::move(permissions), dir_.path(), dir_ / "effect.lua"},
                             {capture_, clock_.function()});
  }

  std::unique_ptr<LuaEffect> probe(std::vector<std::string> permissions = {}) {
    auto effect = make(probe_script, std::move(permissions));
    EXPECT_TRUE(effect.has_value()) << effect.error();
    return effect ? std::move(*effect) : nullptr;
  }

  // Runs `code` inside "on_params" of a probe effect.
  static void now(LuaEffect& effect, const std::string& code) { effect.update_params({{"now", code}}); }

  // The texts of "lua print" records, in order.
  std::vector<std::string> prints() const {
    std::vector<std::string> out;
    for (const auto& record : sink_.records()) {
      if (record.message == "lua print") out.push_back(record.field_text("msg").value_or(""));
    }
    return out;
  }
  std::vector<logging::CapturedRecord> records_named(std::string_view message) const {
    std::vector<logging::CapturedRecord> out;
    for (const auto& record : sink_.records()) {
      if (record.message == message) out.push_back(record);
    }
    return out;
  }

  std::shared_ptr<kit::FakeCaptureServices> capture_ = std::make_shared<kit::FakeCaptureServices>();
  kit::FakeClock clock_;
  test_support::TempDir dir_;
  logging::CaptureSink sink_;
};

}  // namespace lua_effect::test
