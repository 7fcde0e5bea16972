/*
 * Tests the inventory effect catalogue's free functions and its EffectCatalog object against a
 * plugin registry built fresh for each test. The fixture writes five effect manifests into a
 * temporary profile and registers a fake Lua runtime that records every id it is asked to build.
 * It then scans the profile with plugin::init and sets an enabled map that switches "off" off and
 * "plain" on. Each test queries listing, lookup, defaults, schema, patch sanitising, parameter
 * description or creation, and checks that a disabled plugin looks unknown while the enabled map
 * is read again on every call. The last test checks that a LightingManager built from the same
 * profile answers through the same catalogue.
 */
#include "manager/inventory/effect_catalog.h"

#include <gtest/gtest.h>

#include "catalog/enabled.h"
#include "kit/fake_effect.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"
#include "manager/lighting_manager.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"
#include "record/record.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugin::catalog::PluginRuntime;
using test_support::plugin_manifest;
using test_support::write_plugin;

// A registry loaded from small manifests in a temp profile, with a fake lua effect runtime.
class EffectCatalogTest : public ::testing::Test {
 protected:
  // The order of steps matters: the runtime is registered before anything can be created, the
  // manifests exist before plugin::init scans the profile, and the enabled map is set last so it
  // applies to what was scanned.
  EffectCatalogTest() {
    // The factory appends each id it receives to created_, so a test can tell whether a call
    // reached the runtime at all. For "broken" it returns the script error, and otherwise a
    // FakeEffect that shares record_.
    runtimes_.effect(PluginRuntime::Lua, [this](plugin::catalog::EffectPluginMetadata plugin)
                                             -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
      created_.push_back(plugin.common.id);
      if (plugin.common.id == "broken") return std::unexpected(std::string("script failed"));
      return std::make_unique<test_support::FakeEffect>(plugin.common.id, record_);
    });
    // "kinds" declares one parameter of each kind. Its "de" locale translates the name and speed
    // label keys, which the schema and API tests read back. "backwards" declares min 10 above max
    // 0.
    write_plugin(profile_ / "plugins" / "kinds",
                 plugin_manifest("kinds", "effect", "lua",
                                 {{"name", "fx.name"},
                                  {"category", "Ambient"},
                                  {"permissions", {"audio:capture"}},
                                  {"locales", {{"de", {{"fx", {{"name", "Arten"}, {"speed", "Tempo"}}}}}}},
                                  {"params", json::parse(R"([
      {"key": "speed", "label": "fx.speed", "min": 0, "max": 100, "default": 50, "group": "Motion"},
      {"key": "band", "label": "Band", "kind": "range-slider", "min": 10, "max": 20},
      {"key": "mode", "label": "Mode", "kind": "select", "default": 1,
       "options": [{"label": "One", "value": 1}, {"label": "Two", "value": 2}],
       "dependency": {"behavior": "hide"}},
      {"key": "free", "label": "Free", "kind": "select"},
      {"key": "on", "label": "On", "kind": "toggle", "default": true,
       "dependency": {"key": "mode", "equals": 2, "not_equals": 3}},
      {"key": "tint", "label": "Tint", "kind": "color", "default": "#102030"},
      {"key": "palette", "label": "Palette", "kind": "multi-color", "default": ["#000000", "#FFFFFF", "#FF0000"],
       "fixedCount": 3},
      {"key": "backwards", "label": "Backwards", "min": 10, "max": 0}
    ])")}}));
    // "off" is the only manifest the enabled map turns off. "turn_off" stays in the catalogue but
    // is left out of the API list.
    write_plugin(profile_ / "plugins" / "off", plugin_manifest("off", "effect"));
    write_plugin(profile_ / "plugins" / "plain", plugin_manifest("plain", "effect"));
    write_plugin(profile_ / "plugins" / "turn_off", plugin_manifest("turn_off", "effect"));
    write_plugin(profile_ / "plugins" / "broken", plugin_manifest("broken", "effect"));
    // Every lookup in the tests reads the registry filled by this scan of the profile's plugins
    // folder.
    EXPECT_TRUE(plugin::init(plugin::resolve_scan_sources(profile_.path(), false, std::nullopt)));
    // Only "off" is false here. "plain" is true, and "kinds", "broken" and "turn_off" have no
    // entry, which the first test shows counts as enabled.
    plugin::effect::set_effect_plugin_enabled_map({{"off", false}, {"plain", true}});
  }

  // Declared first, so it is constructed before and destroyed after the profile, the runtimes and
  // the record.
  test_support::CleanPluginState clean_;
  test_support::TempDir profile_;
  // The registered lambda captures this, and as a member the registration cannot outlive the
  // fixture it points into.
  plugin::runtime::ScopedRuntimes runtimes_;
  // Shared by every FakeEffect the factory creates, so all of them write to one record.
  std::shared_ptr<test_support::FakeEffectRecord> record_ = std::make_shared<test_support::FakeEffectRecord>();
  std::vector<std::string> created_;
};

// Keeps the catalogue's order, so comparing with a vector also checks the ordering, which is by id
// in the listing below.
std::vector<std::string> ids(const std::vector<inventory::EffectCatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// "off" is missing from the list, and every lookup on it answers as for an unknown id. Only
// create_effect names the disabled state, and created_ stays empty, so none of these calls reached
// the runtime.
TEST_F(EffectCatalogTest, EnabledAndUnswitchedPluginsAreListedDisabledOnesAreUnknown) {
  EXPECT_EQ(ids(inventory::list_effects()), (std::vector<std::string>{"broken", "kinds", "plain", "turn_off"}));
  EXPECT_FALSE(inventory::get_effect_entry("off"));
  EXPECT_FALSE(inventory::knows_effect("off"));
  EXPECT_FALSE(inventory::default_params_for_effect("off"));
  EXPECT_FALSE(inventory::effect_params_schema("off"));
  EXPECT_FALSE(inventory::describe_effect_param("off", "speed"));
  // The sanitiser uses the same not-found text for a disabled id as for an unknown one.
  EXPECT_EQ(inventory::sanitize_effect_param_patch("off", json::object()).error(), "Effect 'off' not found");
  // Creation uses different texts: "disabled" for a known but switched-off plugin, "not found" for
  // an id that was never scanned.
  EXPECT_EQ(inventory::create_effect("off").error(), "Effect plugin 'off' is disabled");
  EXPECT_EQ(inventory::create_effect("nope").error(), "Effect 'nope' not found");
  EXPECT_TRUE(created_.empty());

  // The next call sees a change of the enabled map.
  plugin::effect::set_effect_plugin_enabled_map({});
  // An empty map leaves "off" without an entry, so it counts as enabled at once, with no rescan.
  EXPECT_TRUE(inventory::knows_effect("off"));
  auto effect = inventory::create_effect("off");
  ASSERT_TRUE(effect);
  EXPECT_EQ((*effect)->id(), "off");
  // The runtime's own error text comes back unchanged, and created_ shows that both ids reached
  // the factory in call order.
  EXPECT_EQ(inventory::create_effect("broken").error(), "script failed");
  EXPECT_EQ(created_, (std::vector<std::string>{"off", "broken"}));
}

// The entry's group comes from the manifest's "category", and its permissions are copied as
// listed.
TEST_F(EffectCatalogTest, EntriesShareTheRegistrysDeclarationsAndTranslations) {
  const auto entry = inventory::get_effect_entry("kinds");
  ASSERT_TRUE(entry);
  const auto registered = plugin::registry::find_effect_plugin("kinds");
  // Equal pointers show that the entry holds the registry's own parameter list and locale table,
  // not copies.
  EXPECT_EQ(entry->params.get(), registered->params.get());
  EXPECT_EQ(entry->locales.get(), registered->common.locales.get());
  EXPECT_EQ(entry->group, "Ambient");
  EXPECT_EQ(entry->permissions, (std::vector<std::string>{"audio:capture"}));
}

TEST_F(EffectCatalogTest, DefaultsOfEveryKind) {
  // Every number comes back as a double. "band" has no default, so it takes [min, max] = [10, 20].
  // The select "free" has neither options nor a default and gets 0.0. "backwards" has no default
  // and takes its declared min 10, not the lower bound 0.
  EXPECT_EQ(inventory::default_params_for_effect("kinds"),
            json::parse(R"({"speed": 50.0, "band": [10.0, 20.0], "mode": 1.0, "free": 0.0, "on": true,
                            "tint": "#102030", "palette": ["#000000", "#FFFFFF", "#FF0000"], "backwards": 10.0})"));
  // An effect with no parameters gets an empty object, not an empty optional.
  EXPECT_EQ(inventory::default_params_for_effect("plain"), json::object());
  // "speed" is a parameter key, not an effect id, so there are no defaults.
  EXPECT_FALSE(inventory::default_params_for_effect("speed"));
}

TEST_F(EffectCatalogTest, SchemaOfEveryKind) {
  const auto schema = inventory::effect_params_schema("kinds");
  ASSERT_TRUE(schema);
  // One entry per declared parameter, in manifest order, so index 2 is "mode", 4 is "on" and 6 is
  // "palette".
  ASSERT_EQ(schema->size(), 8u);
  // A parameter with no kind is a slider with step 1.0 added. The label keeps its raw key and gets
  // the "de" text looked up under fx.speed. The group is wrapped as {"raw": ...}.
  EXPECT_EQ((*schema)[0], json::parse(R"({"key": "speed", "type": "slider", "min": 0.0, "max": 100.0, "step": 1.0,
      "default": 50.0, "label": {"raw": "fx.speed", "byLocale": {"de": "Tempo"}}, "group": {"raw": "Motion"}})"));
  EXPECT_EQ((*schema)[1]["default"], json::parse("[10.0, 20.0]"));
  EXPECT_EQ((*schema)[2]["options"], json::parse(R"([{"label": {"raw": "One"}, "value": 1.0},
                                                     {"label": {"raw": "Two"}, "value": 2.0}])"));
  // A dependency with only a behavior is passed through as declared.
  EXPECT_EQ((*schema)[2]["dependency"], json::parse(R"({"behavior": "hide"})"));
  // A dependency without a behavior gets "disable", and its compared values become doubles like
  // every other number.
  EXPECT_EQ((*schema)[4]["dependency"],
            json::parse(R"({"behavior": "disable", "key": "mode", "equals": 2.0, "not_equals": 3.0})"));
  EXPECT_EQ((*schema)[6], json::parse(R"({"key": "palette", "type": "multi-color", "label": {"raw": "Palette"},
      "default": ["#000000", "#FFFFFF", "#FF0000"], "fixedCount": 3})"));
  // fixedCount is the one number that stays an unsigned integer and is not turned into a double.
  EXPECT_TRUE((*schema)[6]["fixedCount"].is_number_unsigned());
}

// Each row is a patch for "kinds" and either the sanitised patch or the exact error text. Numbers
// come back as doubles and are clamped to their bounds: speed 150 becomes the max 100. The band
// [80, 12] comes back ascending inside 10..20 as [12, 20]. A select with no options takes any
// number, a color takes any string, and the unknown key 'a' is named even though 'speed' is also
// bad. "backwards" is clamped to 0..10, so 50 gives 10 and -5 gives 0.
TEST_F(EffectCatalogTest, SanitiserTable) {
  struct Case {
    const char* patch;
    std::optional<const char*> result;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "{}", ""},
      {R"({"speed": 150})", R"({"speed": 100.0})", ""},
      {R"({"speed": 7})", R"({"speed": 7.0})", ""},
      {R"({"speed": "7"})", std::nullopt, "Param 'speed' must be a number"},
      {R"({"band": [80, 12]})", R"({"band": [12.0, 20.0]})", ""},
      {R"({"band": [1, 2, 3]})", std::nullopt, "Param 'band' must contain exactly two numbers"},
      {R"({"band": [1, "x"]})", std::nullopt, "Param 'band' value at index 1 must be a number"},
      {R"({"band": 5})", std::nullopt, "Param 'band' must be an array of two numbers"},
      {R"({"mode": 2})", R"({"mode": 2.0})", ""},
      {R"({"mode": 2.5})", std::nullopt, "Param 'mode' must match one of the declared select options"},
      {R"({"free": 2.5})", R"({"free": 2.5})", ""},
      {R"({"on": 1})", std::nullopt, "Param 'on' must be a boolean"},
      {R"({"tint": "anything"})", R"({"tint": "anything"})", ""},
      {R"({"palette": ["a", "b"]})", std::nullopt, "Param 'palette' must contain exactly 3 colors"},
      {R"({"palette": ["a", 1, "c"]})", std::nullopt, "Param 'palette' color at index 1 must be a string"},
      {R"({"a": 1, "speed": "bad"})", std::nullopt, "Effect 'kinds' has no parameter 'a'"},
      // Declared with min above max: clamped into the ordered bounds.
      {R"({"backwards": 50})", R"({"backwards": 10.0})", ""},
      {R"({"backwards": -5})", R"({"backwards": 0.0})", ""},
  };
  // SCOPED_TRACE tags each failure with its patch. An ASSERT failure ends the whole test, so the
  // rows after it are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const auto result = inventory::sanitize_effect_param_patch("kinds", json::parse(c.patch));
    if (c.result) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, json::parse(*c.result));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A compiled-in effect is added for this test only, so its parameters can use keys and kinds that
// no manifest here declares.
TEST_F(EffectCatalogTest, DescribeParamCategories) {
  inventory::ScopedCompiledEffects compiled;
  // Only the key and the kind vary; the other fields are left empty.
  std::vector<plugin::catalog::EffectParam> params = {
      {"Speed", "S", std::nullopt, plugin::catalog::SliderParam{}, std::nullopt},
      {"waveSpeed", "W", std::nullopt, plugin::catalog::SliderParam{}, std::nullopt},
      {"BRIGHTNESS", "B", std::nullopt, plugin::catalog::SliderParam{}, std::nullopt},
      {"brightnessLevel", "L", std::nullopt, plugin::catalog::SliderParam{}, std::nullopt},
      {"tint", "T", std::nullopt, plugin::catalog::ColorParam{}, std::nullopt},
      {"bgColor", "C", std::nullopt, plugin::catalog::ToggleParam{}, std::nullopt},
      {"span", "R", std::nullopt, plugin::catalog::RangeSliderParam{}, std::nullopt},
  };
  inventory::EffectMetadata built;
  built.id = "built";
  built.name = "Built";
  built.params = std::make_shared<const std::vector<plugin::catalog::EffectParam>>(params);
  // The effect is visible through the inventory functions while compiled is in scope.
  compiled.add(std::move(built));
  // Each row is a key, its kind name and its category. "waveSpeed" still maps to speed,
  // "BRIGHTNESS" maps to brightness but "brightnessLevel" falls to other, and a toggle named
  // "bgColor" is filed under color. The range slider's kind is spelled "range_slider" here, not
  // "range-slider" as in the schema.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Speed", "slider", "speed"},         {"waveSpeed", "slider", "speed"},  {"BRIGHTNESS", "slider", "brightness"},
      {"brightnessLevel", "slider", "other"}, {"tint", "color", "color"},      {"bgColor", "toggle", "color"},
      {"span", "range_slider", "other"},
  };
  for (const auto& [key, kind, category] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(inventory::describe_effect_param("built", key), (std::pair<std::string, std::string>{kind, category}));
  }
  // A key the effect does not declare gives an empty optional.
  EXPECT_FALSE(inventory::describe_effect_param("built", "missing"));
  // Compiled-in effects come first.
  EXPECT_EQ(inventory::list_effects().front().id, "built");
}

TEST_F(EffectCatalogTest, ApiListLeavesOutTurnOffAndLocalises) {
  // The list is converted into API infos, which leave out "turn_off", so index 1 is "kinds".
  const auto infos = inventory::catalog_effect_infos(inventory::list_effects());
  std::vector<std::string> listed;
  for (const auto& info : infos) listed.push_back(info.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"broken", "kinds", "plain"}));
  // The localised name comes from the "de" locale's fx.name, and only locales that translate the
  // key are listed.
  EXPECT_EQ(infos[1].name.by_locale, (std::map<std::string, std::string>{{"de", "Arten"}}));
  ASSERT_TRUE(infos[1].group);
  EXPECT_EQ(infos[1].group->raw, "Ambient");
  // All eight declared parameters reach the API info.
  EXPECT_EQ(infos[1].params.size(), 8u);
  EXPECT_EQ(infos[1].permissions, (std::vector<std::string>{"audio:capture"}));
}

TEST_F(EffectCatalogTest, TheProbeAgreesWithTheFunctions) {
  // The catalogue object is checked against itself for an enabled id, one without parameters, a
  // disabled id and an unknown id.
  const inventory::EffectCatalog catalog;
  for (const char* id : {"kinds", "plain", "off", "nope"}) {
    SCOPED_TRACE(id);
    // knows_effect is true exactly when defaults can be produced, so both calls agree on "off" and
    // on "nope".
    EXPECT_EQ(catalog.knows_effect(id), catalog.default_params_for_effect(id).has_value());
  }
  EXPECT_TRUE(catalog.create_effect("plain"));
}

}  // namespace

namespace {

TEST_F(EffectCatalogTest, TheManagerMadeWithPathsAsksTheRealCatalogue) {
  // The manager is built from the fixture's profile with a "shared" subfolder beside it, and it
  // must carry a catalogue.
  const auto manager = manager::LightingManager::new_with_paths(profile_.path(), profile_.path() / "shared");
  ASSERT_TRUE(manager->catalog);
  EXPECT_TRUE(manager->catalog->knows_effect("plain"));
  // The manager's catalogue sees the same enabled map, so "off" is hidden there as well.
  EXPECT_FALSE(manager->catalog->knows_effect("off"));
  // The defaults match those of the free function, value for value.
  EXPECT_EQ(manager->catalog->default_params_for_effect("kinds"), inventory::default_params_for_effect("kinds"));
}

}  // namespace
