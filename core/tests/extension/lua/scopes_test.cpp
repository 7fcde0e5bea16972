// The scope group of `ext`: where each change lands with linked control off and on, which files
// it rewrites and how often the devices are announced; the argument rules of the Lua binding; the
// failure paths that still save what the manager changed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/scope_devices.h"
#include "resource/audio/processing.h"

namespace lua_extension::test {
namespace {

using Observed = ::test_support::ScopeDevices::Observed;

// Two kit devices, "A" and "B" (globals A and B hold their ports), and `ext`.
class ExtScopes : public ExtTest {
 protected:
  void prepare(bool linked) {
    install_ok();
    devices.emplace(profile, broadcaster, linked);
    ASSERT_TRUE(run("A = '" + devices->port_a + "' B = '" + devices->port_b + "'").has_value());
    devices->mark();
  }
  ~ExtScopes() override { profile.release_devices(); }

  std::optional<::test_support::ScopeDevices> devices;
};

struct PersistRow {
  const char* call;
  Observed off;  // with linked control off
  Observed on;   // with linked control on, seeded from A
};

// Files written, "devices-changed" sent, then whether A, B and the linked-control root changed.
Observed obs(std::set<std::string> written, std::size_t events, bool a, bool b, bool root) {
  return {std::move(written), events, a, b, root};
}

const Observed SCOPE_A = obs({"A"}, 1, true, false, false);
const Observed RESEED_FROM_A = obs({"A", "core.json"}, 1, true, true, true);
const Observed ROOT = obs({"core.json"}, 1, true, true, true);

const std::vector<PersistRow> PERSIST_ROWS = {
    {"ext.set_scope_effect({port = A}, 'monochrome')", SCOPE_A, RESEED_FROM_A},
    {"ext.set_effect(A, nil, 'monochrome')", SCOPE_A, RESEED_FROM_A},
    {"ext.update_scope_effect_params({port = A}, {speed = 5})", SCOPE_A, ROOT},
    {"ext.update_effect_params(A, {speed = 5})", SCOPE_A, ROOT},
    {"ext.reset_scope_effect_params({port = A})", SCOPE_A, ROOT},
    {"ext.set_scope_mode_paused({port = A}, true)", SCOPE_A, ROOT},
    {"ext.set_scope_power({port = A}, true)", SCOPE_A, SCOPE_A},
    {"ext.set_all_devices_power(true)", obs({"A", "B"}, 1, true, true, false), obs({"A", "B"}, 1, true, true, false)},
    {"ext.set_scope_brightness({port = A}, 40)", SCOPE_A, ROOT},
    {"ext.set_brightness(A, 40)", SCOPE_A, ROOT},
    {"ext.flip_scope_layout({port = A}, 'horizontal')", SCOPE_A, SCOPE_A},
    {"ext.set_scope_screen_index({port = A}, 1)", SCOPE_A, ROOT},
    {"ext.set_scope_screen_region({port = A}, {kind = 'top'})", SCOPE_A, ROOT},
    {"ext.set_scope_audio_device_index({port = A}, 2)", SCOPE_A, ROOT},
    {"ext.set_scope_audio_processing_settings({port = A}, {amplitude = 60, averageMode = 'binning', averageSize = 8,"
     " windowMode = 'none', decay = 80, filterConstant = 1, normalizationOffset = 0.04, normalizationScale = 0.5})",
     SCOPE_A, ROOT},
    {"ext.reset_scope_audio_processing_settings({port = A})", SCOPE_A, ROOT},
    // Switching: on from B with linked control off, off with it on.
    {"ext.set_linked_control(not ext.get_linked_control().enabled, {port = B})", obs({"core.json"}, 1, true, true, true),
     obs({"core.json"}, 1, false, false, false)},
};

class ExtScopesPersist : public ExtScopes, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(ExtScopesPersist, EachChangeLandsWhereTheTableSays) {
  const auto& [index, linked] = GetParam();
  const auto& row = PERSIST_ROWS[index];
  prepare(linked);
  auto ran = run(row.call);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const auto expected = linked ? row.on : row.off;
  const auto seen = devices->observed();
  EXPECT_EQ(seen.written, expected.written);
  EXPECT_EQ(seen.devices_changed, expected.devices_changed);
  EXPECT_EQ(seen.a_changed, expected.a_changed);
  EXPECT_EQ(seen.b_changed, expected.b_changed);
  EXPECT_EQ(seen.root_changed, expected.root_changed);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ExtScopesPersist,
                         ::testing::Combine(::testing::Range<std::size_t>(0, PERSIST_ROWS.size()), ::testing::Bool()),
                         [](const auto& info) {
                           std::string call = PERSIST_ROWS[std::get<0>(info.param)].call;
                           std::string name = call.substr(4, call.find('(') - 4);
                           return std::to_string(std::get<0>(info.param)) + "_" + name +
                                  (std::get<1>(info.param) ? "_linked" : "_unlinked");
                         });

}  // namespace
}  // namespace lua_extension::test
