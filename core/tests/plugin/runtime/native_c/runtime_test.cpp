/*
 * Checks that the native C effect runtime, once registered through the runtime test seam, is what
 * create_effect_from_plugin reaches for a NativeC manifest. A copy of the "good" test library is
 * installed in the dev plug-ins folder of a private profile, turned into an effect and ticked
 * twice. The same metadata is then refused once its abi names a controller interface.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plugin/runtime/dispatch.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/native_c/register.h"
#include "plugin/runtime/native_c/support.h"

namespace native_c {
namespace {

using plugin::catalog::PluginRuntime;

TEST(NativeEffectRuntime, ReachedThroughDispatch) {
  // The record that program entry registers, through the test seam.
  plugin::runtime::ScopedRuntimes runtimes;
  // effect_runtime gives the runtime kind and factory that registration uses; handing them to the
  // scoped runtimes lets dispatch find them.
  const auto record = effect_runtime();
  ASSERT_EQ(record.runtime, PluginRuntime::NativeC);
  runtimes.effect(record.runtime, record.factory);

  testing_support::NativePluginFixture fixture;
  const NativePluginSource installed = fixture.install_dev("good");
  plugin::catalog::EffectPluginMetadata metadata;
  metadata.common.id = "demo.native_effect";
  metadata.common.name = "Demo";
  metadata.common.runtime = PluginRuntime::NativeC;
  metadata.common.language = "c";
  metadata.common.abi = "corvane-effect-c-v3";
  metadata.common.dir = installed.dir;
  metadata.common.entry = installed.entry;

  auto effect = plugin::effect::create_effect_from_plugin(metadata);
  ASSERT_TRUE(effect.has_value()) << effect.error();
  EXPECT_EQ((*effect)->id(), "demo.native_effect");
  EXPECT_EQ((*effect)->name(), "Demo");
  // The test effect writes tick number + byte index.
  std::vector<std::uint8_t> frame(6, 0xff);
  (*effect)->tick({0, 0}, frame);
  // The 0xff fill shows that all six bytes are overwritten; the effect ignores the elapsed time,
  // so only its tick count, 0 here and 1 next, moves the pattern.
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  (*effect)->tick({0, 16'000'000}, frame);
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

  // A manifest that declares another kind's interface is refused by the loader.
  metadata.common.abi = "corvane-controller-c-v2";
  // Only the abi string changed; library and folder are the same, yet the load is refused, and the
  // error has to name the controller kind.
  auto refused = plugin::effect::create_effect_from_plugin(metadata);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("controller"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace native_c
