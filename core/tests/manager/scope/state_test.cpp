/*
 * Tests ModeConfig and PowerConfig. ModeConfig holds an effect selection checked against a
 * catalogue, per-effect params keyed by effect id, a paused flag, a retained id and a revision
 * that changes bump. PowerConfig holds an off flag with the instant it went off. The fixture
 * registers "rainbow" {speed: 5, scale: 1} and "solid", and fixes t0 so that selection timestamps
 * can be compared exactly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kit/fake_effect_catalog.h"
#include "manager/scope/state.h"

namespace state {
namespace {

using nlohmann::json;
using test_support::FakeEffectCatalog;

class ModeConfigTest : public ::testing::Test {
 protected:
  ModeConfigTest() { catalog.add("rainbow", {{"speed", 5}, {"scale", 1}}).add("solid", {{"color", "#ffffff"}}); }

  FakeEffectCatalog catalog;
  ModeConfig mode;
  Instant t0 = Clock::now();
};

// Re-selecting the current effect is not a no-op. It bumps the revision again (0 → 1 → 2), clears
// paused and retained_effect_id, and stamps the new instant.
TEST_F(ModeConfigTest, SelectingTheSameEffectTwiceBumpsTwiceAndUnpausesEachTime) {
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  mode.paused = true;
  mode.retained_effect_id = "gone";
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0 + std::chrono::seconds(1)));
  EXPECT_EQ(mode.revision, 2u);
  EXPECT_FALSE(mode.paused);
  EXPECT_FALSE(mode.retained_effect_id);
  EXPECT_EQ(mode.selected_effect, (SelectedEffect{"rainbow", t0 + std::chrono::seconds(1)}));
}

// A stored params entry is kept as is on selection, without "scale" being filled in. An effect
// without an entry gets its catalogue defaults stored.
TEST_F(ModeConfigTest, SelectingKeepsStoredParamsAndStoresDefaultsOtherwise) {
  mode.params["rainbow"] = {{"speed", 9}};
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  ASSERT_TRUE(mode.set_effect(catalog, "solid", t0));
  EXPECT_EQ(mode.params.at("rainbow"), (json{{"speed", 9}}));
  EXPECT_EQ(mode.params.at("solid"), (json{{"color", "#ffffff"}}));
}

TEST_F(ModeConfigTest, UnknownEffectIsRefusedAndChangesNothing) {
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  mode.paused = true;
  const ModeConfig before = mode;
  struct Case {
    const char* operation;
    std::expected<void, std::string> result;
  };
  // The array initialiser runs the four calls in order on the same mode. All fail, so the equality
  // check after the loop shows none of them changed it.
  const Case cases[] = {
      {"set_effect", mode.set_effect(catalog, "missing", t0)},
      {"merge_params", mode.merge_params(catalog, "missing", json::object())},
      {"ensure_params_entry", mode.ensure_params_entry(catalog, "missing")},
      {"reset_params_for_effect", mode.reset_params_for_effect(catalog, "missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), "Effect 'missing' not found");
  }
  EXPECT_EQ(mode, before);
}

// Merging into an effect without an entry starts from its defaults. Even an empty patch bumps the
// revision.
TEST_F(ModeConfigTest, MergingAnEmptyPatchBumpsAndCreatesTheEntryFromDefaults) {
  ASSERT_TRUE(mode.merge_params(catalog, "rainbow", json::object()));
  EXPECT_EQ(mode.revision, 1u);
  EXPECT_EQ(mode.params.at("rainbow"), (json{{"speed", 5}, {"scale", 1}}));
  EXPECT_FALSE(mode.selected_effect);  // the merged effect need not be the selected one
}

// Only top-level keys are replaced: "palette" is overwritten whole, so "a" and "b" are gone, while
// "speed" stays.
TEST_F(ModeConfigTest, MergeIsShallow) {
  mode.params["rainbow"] = {{"palette", {{"a", 1}, {"b", 2}}}, {"speed", 3}};
  ASSERT_TRUE(mode.merge_params(catalog, "rainbow", {{"palette", {{"c", 3}}}}));
  EXPECT_EQ(mode.params.at("rainbow"), (json{{"palette", {{"c", 3}}}, {"speed", 3}}));
}

TEST_F(ModeConfigTest, MergeRefusesAPatchThatIsNotAnObject) {
  const ModeConfig before = mode;
  const auto merged = mode.merge_params(catalog, "rainbow", json::array({1}));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "Effect params must be a JSON object");
  EXPECT_EQ(mode, before);
}

// params_for_effect returns the stored entry unmerged and falls back to the defaults without
// storing them. It returns nullopt for an effect the catalogue does not know.
TEST_F(ModeConfigTest, ParamsForEffect) {
  mode.params["rainbow"] = {{"speed", 9}};  // lacks "scale": not filled in
  EXPECT_EQ(mode.params_for_effect(catalog, "rainbow"), (json{{"speed", 9}}));
  EXPECT_EQ(mode.params_for_effect(catalog, "solid"), (json{{"color", "#ffffff"}}));
  EXPECT_FALSE(mode.params.contains("solid"));
  EXPECT_EQ(mode.params_for_effect(catalog, "missing"), std::nullopt);
}

// has_explicit_effect also asks the catalogue. Once "rainbow" is removed it reports false, even
// though the selection and its stored params are still there.
TEST_F(ModeConfigTest, AnEffectThatLeftTheCatalogueIsNoLongerExplicit) {
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  EXPECT_TRUE(mode.has_explicit_effect(catalog));
  catalog.remove("rainbow");
  EXPECT_EQ(mode.params_for_effect(catalog, "rainbow"), std::nullopt);
  EXPECT_TRUE(mode.params.contains("rainbow"));
  EXPECT_FALSE(mode.has_explicit_effect(catalog));
  EXPECT_TRUE(mode.selected_effect);
}

// Cleanup reports unknown param keys sorted by byte value, so "Zeta" comes before "alpha". It
// drops an unknown selection along with paused, but keeps all params and the revision (7).
TEST_F(ModeConfigTest, CleanupListsUnknownParamsInByteOrderAndDropsAnUnknownSelection) {
  mode.params["zeta"] = json::object();
  mode.params["Zeta"] = json::object();
  mode.params["alpha"] = json::object();
  mode.params["rainbow"] = json::object();
  mode.selected_effect = SelectedEffect{"alpha", t0};
  mode.paused = true;
  mode.revision = 7;
  const auto found = mode.cleanup_unknown_effects(catalog);
  EXPECT_EQ(found.unknown_params, (std::vector<std::string>{"Zeta", "alpha", "zeta"}));
  EXPECT_EQ(found.cleared_selection, "alpha");
  EXPECT_FALSE(mode.selected_effect);
  EXPECT_FALSE(mode.paused);
  EXPECT_EQ(mode.revision, 7u);
  EXPECT_EQ(mode.params.size(), 4u);
}

// A selection the catalogue knows survives cleanup untouched, including paused, and nothing is
// reported.
TEST_F(ModeConfigTest, CleanupKeepsAKnownSelection) {
  ASSERT_TRUE(mode.set_effect(catalog, "solid", t0));
  mode.paused = true;
  EXPECT_EQ(mode.cleanup_unknown_effects(catalog), UnknownEffects{});
  EXPECT_TRUE(mode.selected_effect);
  EXPECT_TRUE(mode.paused);
}

// Resetting only bumps when a stored entry is removed. It also removes entries of effects no
// longer in the catalogue.
TEST_F(ModeConfigTest, ResetParams) {
  // Known effect without a stored entry: succeeds, no bump.
  ASSERT_TRUE(mode.reset_params_for_effect(catalog, "rainbow"));
  EXPECT_EQ(mode.revision, 0u);
  // Stored entry of an effect the catalogue no longer offers: removed, bump.
  mode.params["gone"] = {{"x", 1}};
  ASSERT_TRUE(mode.reset_params_for_effect(catalog, "gone"));
  EXPECT_FALSE(mode.params.contains("gone"));
  EXPECT_EQ(mode.revision, 1u);
  // Stored entry of a known effect: removed, the defaults show again.
  ASSERT_TRUE(mode.merge_params(catalog, "rainbow", {{"speed", 1}}));
  ASSERT_TRUE(mode.reset_params_for_effect(catalog, "rainbow"));
  // Revision 3: one bump from removing "gone", one from the merge and one from this reset.
  EXPECT_EQ(mode.revision, 3u);
  EXPECT_EQ(mode.params_for_effect(catalog, "rainbow"), (json{{"speed", 5}, {"scale", 1}}));
}

// Revision counters use unsigned arithmetic, so a bump from the maximum wraps to 0 for both mode
// and power.
TEST_F(ModeConfigTest, RevisionWrapsAtTwoToTheSixtyFour) {
  mode.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  EXPECT_EQ(mode.revision, 0u);
  PowerConfig power;
  power.revision = std::numeric_limits<std::uint64_t>::max();
  power.set_off(true);
  EXPECT_EQ(power.revision, 0u);
}

// clear_selection always clears paused but bumps only when a selection or retained id was present.
TEST_F(ModeConfigTest, ClearSelectionBumpsOnlyWhenSomethingWasSelectedOrRetained) {
  mode.paused = true;
  mode.clear_selection();
  EXPECT_EQ(mode.revision, 0u);
  EXPECT_FALSE(mode.paused);
  mode.retained_effect_id = "stored";
  mode.clear_selection();
  EXPECT_EQ(mode.revision, 1u);
  EXPECT_FALSE(mode.retained_effect_id);
  ASSERT_TRUE(mode.set_effect(catalog, "rainbow", t0));
  mode.clear_selection();
  // Revision 3: 1 from clearing the retained id, 2 from set_effect, 3 from this clear. The params
  // entry survives.
  EXPECT_EQ(mode.revision, 3u);
  EXPECT_TRUE(mode.params.contains("rainbow"));
}

// set_off bumps and records off_since only on an actual change. A repeated call keeps the first
// instant and the revision, and switching on clears off_since.
TEST(PowerConfig, SwitchingOffTwiceKeepsTheFirstInstant) {
  PowerConfig power;
  power.set_off(true);
  ASSERT_TRUE(power.off_since);
  const Instant first = *power.off_since;
  power.set_off(true);
  EXPECT_EQ(power.off_since, first);
  EXPECT_EQ(power.revision, 1u);
  power.set_off(false);
  EXPECT_FALSE(power.off);
  EXPECT_FALSE(power.off_since);
  EXPECT_EQ(power.revision, 2u);
  power.set_off(false);
  EXPECT_EQ(power.revision, 2u);
}

}  // namespace
}  // namespace state
