/*
 * Checks read_effect_section, which reads an effect manifest's category, icon and "params" list
 * into EffectParam values, and the functions that turn those values into default JSON. Most cases
 * go through read_params, which wraps declarations in a minimal manifest, and only_param, which
 * expects exactly one parameter back. The tests cover each kind's fallbacks for missing or
 * mistyped fields, dependency reading, the section's own check texts, the reader's "Invalid
 * manifest JSON" faults, and how repeated keys fold into one defaults object.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/effect_manifest.h"

namespace plugin::catalog {
namespace {

// The section of a manifest whose "params" holds the given declarations.
std::expected<EffectSection, std::string> read_params(std::string_view params) {
  // Doubled braces are fmt escapes for literal braces. The declarations are pasted between the
  // list's brackets, so several comma-separated objects become several parameters.
  return read_effect_section(fmt::format(R"({{"id":"e","params":[{}]}})", params));
}

// The checks are EXPECTs so the calling test carries on. at() throws std::out_of_range when
// nothing was read, which gtest reports as a failure instead of reading past the end.
EffectParam only_param(std::string_view declaration) {
  auto section = read_params(declaration);
  EXPECT_TRUE(section.has_value()) << section.error();
  EXPECT_EQ(section->params.size(), 1u);
  return section->params.at(0);
}

// An absent or null "params" both give an empty list. Null category and icon give empty optionals,
// and a section without an id still reads.
TEST(EffectParams, ReadsCategoryIconAndNoParams) {
  for (std::string_view text : {R"({"id":"e","category":"ambient","icon":"star.svg"})",
                                R"({"id":"e","category":"ambient","icon":"star.svg","params":null})"}) {
    SCOPED_TRACE(text);
    auto section = read_effect_section(text);
    ASSERT_TRUE(section.has_value()) << section.error();
    EXPECT_EQ(section->category, "ambient");
    EXPECT_EQ(section->icon, "star.svg");
    EXPECT_TRUE(section->params.empty());
  }
  auto nulls = read_effect_section(R"({"category":null,"icon":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->category.has_value());
}

TEST(EffectParams, BuildsEachKindWithItsFallbacks) {
  // With neither kind nor type, a declaration is a slider with min 0, max 100, step 1, default 0
  // and no group.
  const auto slider = only_param(R"({"key":"speed","label":"Speed"})");
  EXPECT_EQ(slider.key, "speed");
  EXPECT_FALSE(slider.group.has_value());
  const auto& s = std::get<SliderParam>(slider.kind);
  EXPECT_EQ((std::array{s.min, s.max, s.step, s.default_value}), (std::array{0.0, 100.0, 1.0, 0.0}));

  // A default of the wrong type falls back to min, so the string "50" with min 5 gives 5. A null
  // default gets the min fallback of 0.
  const auto string_default = std::get<SliderParam>(only_param(R"({"key":"a","label":"A","min":5,"default":"50"})").kind);
  EXPECT_EQ(string_default.default_value, 5.0);
  EXPECT_EQ(std::get<SliderParam>(only_param(R"({"key":"a","label":"A","default":null})").kind).default_value, 0.0);

  // "type" and "kind" both name the kind. A toggle default that is not a boolean, such as 1, reads
  // as false.
  const auto toggle = only_param(R"({"key":"on","label":"On","type":"toggle","default":true,"group":"g"})");
  EXPECT_TRUE(std::get<ToggleParam>(toggle.kind).default_value);
  EXPECT_EQ(toggle.group, "g");
  EXPECT_FALSE(std::get<ToggleParam>(only_param(R"({"key":"on","label":"On","kind":"toggle","default":1})").kind).default_value);

  // Range defaults are sorted, so [80,20] gives low 20 and high 80. With no default the range
  // spans min to max, and kinds are accepted with an underscore or a hyphen.
  const auto range = std::get<RangeSliderParam>(only_param(R"({"key":"r","label":"R","kind":"range_slider","default":[80,20]})").kind);
  EXPECT_EQ(range.default_low, 20.0);
  EXPECT_EQ(range.default_high, 80.0);
  const auto full_range = std::get<RangeSliderParam>(only_param(R"({"key":"r","label":"R","kind":"range-slider","min":-5,"max":5})").kind);
  EXPECT_EQ(full_range.default_low, -5.0);
  EXPECT_EQ(full_range.default_high, 5.0);

  // A select keeps a numeric default even below min, reads option values as doubles, and has an
  // empty option list when none are given.
  const auto select = std::get<SelectParam>(only_param(
      R"({"key":"m","label":"M","kind":"select","default":7,"options":[{"label":"One","value":1},{"label":"Half","value":0.5}],"min":3})").kind);
  EXPECT_EQ(select.default_value, 7.0);
  EXPECT_EQ(std::get<std::vector<SelectOption>>(select.options), (std::vector<SelectOption>{{"One", 1.0}, {"Half", 0.5}}));
  EXPECT_TRUE(std::get<std::vector<SelectOption>>(
      std::get<SelectParam>(only_param(R"({"key":"m","label":"M","kind":"select","default":"2"})").kind).options).empty());

  // A color default must be a string: a missing or numeric default gives "#FFFFFF", but an empty
  // string is kept.
  EXPECT_EQ(std::get<ColorParam>(only_param(R"({"key":"c","label":"C","kind":"color"})").kind).default_value, "#FFFFFF");
  EXPECT_EQ(std::get<ColorParam>(only_param(R"({"key":"c","label":"C","kind":"color","default":5})").kind).default_value, "#FFFFFF");
  EXPECT_EQ(std::get<ColorParam>(only_param(R"({"key":"c","label":"C","kind":"color","default":""})").kind).default_value, "");

  // Both camelCase and snake_case count spellings are read, fixed_count stays empty when not
  // given, and colors are kept without a hex check.
  const auto colors = std::get<MultiColorParam>(only_param(
      R"({"key":"p","label":"P","kind":"multi_color","default":["#f00","x"],"minCount":1,"max_count":4})").kind);
  EXPECT_EQ(colors.default_value, (std::vector<std::string>{"#f00", "x"}));
  EXPECT_EQ(colors.min_count, 1u);
  EXPECT_EQ(colors.max_count, 4u);
  EXPECT_FALSE(colors.fixed_count.has_value());
  // Without a default a multi-color gets one white entry, the length that the count checks
  // measure.
  EXPECT_EQ(std::get<MultiColorParam>(only_param(R"({"key":"p","label":"P","kind":"multi-color"})").kind).default_value,
            (std::vector<std::string>{"#FFFFFF"}));
}

TEST(EffectParams, ReadsDependencies) {
  // equals and not_equals are read as doubles, with true as 1.0. notEquals is the other spelling,
  // and behavior falls back to Disable.
  const auto keyed = only_param(R"({"key":"a","label":"A","dependency":{"key":"mode","equals":true,"notEquals":2.5}})");
  ASSERT_TRUE(keyed.dependency.has_value());
  EXPECT_EQ(keyed.dependency->key, "mode");
  EXPECT_EQ(keyed.dependency->equals, 1.0);
  EXPECT_EQ(keyed.dependency->not_equals, 2.5);
  EXPECT_EQ(keyed.dependency->behavior, DependencyBehavior::Disable);

  // Without a key the test expects equals to be dropped although it was given, while behavior is
  // still read.
  const auto keyless = only_param(R"({"key":"a","label":"A","dependency":{"equals":1,"behavior":"hide"}})");
  ASSERT_TRUE(keyless.dependency.has_value());
  EXPECT_FALSE(keyless.dependency->key.has_value());
  EXPECT_FALSE(keyless.dependency->equals.has_value());
  EXPECT_EQ(keyless.dependency->behavior, DependencyBehavior::Hide);

  EXPECT_FALSE(only_param(R"({"key":"a","label":"A","dependency":null})").dependency.has_value());
}

// The section's own check texts carry no "Invalid manifest JSON" prefix. Behavior names are
// matched with case, and the dependency is checked before the kind. Non-numeric comparison values
// are quoted in a debug form that shows nested types. Range-slider and multi-color messages name
// the hyphenated kind even when the manifest used an underscore.
TEST(EffectParams, EveryCheckHasItsMessage) {
  struct Case {
    std::string_view params;
    std::string_view error;
  };
  // Multi-color counts are checked in this order: fixedCount against minCount, then against
  // maxCount, then maxCount against minCount, then the default length. The one-color fallback
  // means fixedCount 2 alone fails on length 1.
  const Case cases[] = {
      {R"({"key":"a","label":"A","dependency":{"behavior":"hidden"}})", "Unknown dependency behavior 'hidden'"},
      {R"({"key":"a","label":"A","dependency":{"behavior":"Hide"}})", "Unknown dependency behavior 'Hide'"},
      {R"({"key":"a","label":"A","dependency":{"key":"b","equals":"on"}})",
       R"(Dependency field 'equals' must be a number or boolean, got String("on"))"},
      {R"({"key":"a","label":"A","dependency":{"key":"b","not_equals":[1,"x"]}})",
       R"(Dependency field 'not_equals' must be a number or boolean, got Array [Number(1), String("x")])"},
      {R"({"key":"a","label":"A","dependency":{"equals":{"v":false}}})",
       R"(Dependency field 'equals' must be a number or boolean, got Object {"v": Bool(false)})"},
      {R"({"key":"a","label":"A","kind":"Slider"})", "Unsupported param kind 'Slider'"},
      {R"({"key":"a","label":"A","kind":"Slider","dependency":{"behavior":"x"}})", "Unknown dependency behavior 'x'"},
      {R"({"key":"r","label":"R","kind":"range-slider","default":5})",
       "Param 'r' default must be an array of two numbers for kind 'range-slider'"},
      {R"({"key":"r","label":"R","kind":"range_slider","default":[1,2,3]})",
       "Param 'r' default must contain exactly two numbers for kind 'range-slider'"},
      {R"({"key":"r","label":"R","kind":"range-slider","default":["1","2"]})",
       "Param 'r' default value at index 0 must be a number for kind 'range-slider'"},
      {R"({"key":"r","label":"R","kind":"range-slider","default":[1,null]})",
       "Param 'r' default value at index 1 must be a number for kind 'range-slider'"},
      {R"({"key":"p","label":"P","kind":"multi-color","default":"#fff"})",
       "Param 'p' default must be an array of hex color strings for kind 'multi-color'"},
      {R"({"key":"p","label":"P","kind":"multi_color","default":[]})",
       "Param 'p' default must contain at least one color for kind 'multi-color'"},
      {R"({"key":"p","label":"P","kind":"multi-color","default":["#FF0000",7]})",
       "Param 'p' default color at index 1 must be a string"},
      {R"({"key":"p","label":"P","kind":"multi-color","fixedCount":2,"minCount":1})",
       "Param 'p' fixedCount (2) must match minCount (1) when both are set"},
      {R"({"key":"p","label":"P","kind":"multi-color","fixedCount":2,"minCount":2,"maxCount":3})",
       "Param 'p' fixedCount (2) must match maxCount (3) when both are set"},
      {R"({"key":"p","label":"P","kind":"multi-color","fixedCount":2})", "Param 'p' default length (1) must equal fixedCount (2)"},
      {R"({"key":"p","label":"P","kind":"multi-color","minCount":3,"maxCount":2})",
       "Param 'p' maxCount (2) must be greater than or equal to minCount (3)"},
      {R"({"key":"p","label":"P","kind":"multi-color","min_count":2})", "Param 'p' default length (1) must be at least minCount (2)"},
      {R"({"key":"p","label":"P","kind":"multi-color","default":["a","b"],"maxCount":1})",
       "Param 'p' default length (2) must not exceed maxCount (1)"},
      // The first failing parameter decides.
      {R"({"key":"ok","label":"A"},{"key":"b","label":"B","kind":"dial"},{"key":"c","label":"C","kind":"knob"})",
       "Unsupported param kind 'dial'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto section = read_params(c.params);
    // ASSERT_FALSE ends the row before error() is read from a result that holds none.
    ASSERT_FALSE(section.has_value());
    EXPECT_EQ(section.error(), c.error);
  }
}

// Structural faults come from the reader with a line and column. key and label are required, kind
// and type collide as `kind`, and counts collide under camelCase names while not_equals collides
// under snake_case. Option values, min and counts must have the exact type, unlike default, which
// falls back. A parameter in array form needs 13 elements.
TEST(EffectParams, ReaderFaultsAreInvalidManifestJson) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"params":[{"label":"A"}]})", "Invalid manifest JSON: missing field `key` at line 1 column 24"},
      {R"({"params":[{"key":"a"}]})", "Invalid manifest JSON: missing field `label` at line 1 column 22"},
      {R"({"params":[{"key":"a","label":"A","kind":"toggle","type":"toggle"}]})",
       "Invalid manifest JSON: duplicate field `kind` at line 1 column 56"},
      {R"({"params":[{"key":"a","label":"A","fixed_count":1,"fixedCount":1}]})",
       "Invalid manifest JSON: duplicate field `fixedCount` at line 1 column 62"},
      {R"({"params":[{"key":"a","label":"A","minCount":1,"min_count":1}]})",
       "Invalid manifest JSON: duplicate field `minCount` at line 1 column 58"},
      {R"({"params":[{"key":"a","label":"A","max_count":1,"maxCount":1}]})",
       "Invalid manifest JSON: duplicate field `maxCount` at line 1 column 58"},
      {R"({"params":[{"key":"a","label":"A","dependency":{"notEquals":1,"not_equals":1}}]})",
       "Invalid manifest JSON: duplicate field `not_equals` at line 1 column 74"},
      {R"({"params":[{"key":"a","label":"A","kind":"select","options":[{"label":"x","value":"1"}]}]})",
       "Invalid manifest JSON: invalid type: string \"1\", expected f64 at line 1 column 85"},
      {R"({"params":[{"key":"a","label":"A","minCount":-1}]})",
       "Invalid manifest JSON: invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {R"({"params":[{"key":"a","label":"A","maxCount":1.5}]})",
       "Invalid manifest JSON: invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"({"params":[{"key":"a","label":"A","min":"0"}]})",
       "Invalid manifest JSON: invalid type: string \"0\", expected f64 at line 1 column 43"},
      {R"({"params":[{"key":null,"label":"A"}]})",
       "Invalid manifest JSON: invalid type: null, expected a string at line 1 column 22"},
      {R"({"params":{}})", "Invalid manifest JSON: invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"params":[["a"]]})", "Invalid manifest JSON: invalid length 1, expected struct ManifestParam with 13 elements at line 1 column 16"},
      {R"({"params":[]} x)", "Invalid manifest JSON: trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto section = read_effect_section(c.text);
    ASSERT_FALSE(section.has_value());
    EXPECT_EQ(section.error(), c.error);
  }
}

// default_params_json folds the list into one object by key, so of the two "speed" entries the
// later 75 wins. Numbers come out as doubles (50 is 50.0) and a range as its sorted pair ([9,3] is
// [3.0,9.0]). nlohmann's ordered map prints the keys sorted.
TEST(EffectParams, DefaultsAsJsonWithTheLaterKeyWinning) {
  auto section = read_params(
      R"({"key":"speed","label":"S","default":50},{"key":"r","label":"R","kind":"range-slider","default":[9,3]},)"
      R"({"key":"on","label":"O","kind":"toggle","default":true},{"key":"c","label":"C","kind":"color","default":"#00FF00"},)"
      R"({"key":"p","label":"P","kind":"multi-color","default":["#1","#2"]},{"key":"m","label":"M","kind":"select","default":2},)"
      R"({"key":"speed","label":"S2","default":75})");
  ASSERT_TRUE(section.has_value()) << section.error();
  EXPECT_EQ(section->params.size(), 7u);  // both "speed" declarations are kept
  const auto defaults = default_params_json(section->params);
  EXPECT_EQ(defaults.dump(), R"({"c":"#00FF00","m":2.0,"on":true,"p":["#1","#2"],"r":[3.0,9.0],"speed":75.0})");
  EXPECT_EQ(default_value_json(section->params[0]).dump(), "50.0");
}

}  // namespace
}  // namespace plugin::catalog
