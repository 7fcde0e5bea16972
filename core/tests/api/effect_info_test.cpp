/*
 * Tests how declared effect parameters become effect info records, with labels and groups resolved
 * through per-locale translation tables. EffectParamInfo::from_param converts one declared
 * parameter and runs a select parameter's option resolver at that moment, while from_params
 * converts a list. to_value writes sorted keys and leaves absent optional keys out, whereas
 * to_ordered keeps the declared field order. A golden text covers every parameter kind.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/dto/effect_info.h"
#include "logging/logging.h"

namespace api::dto {
namespace {

namespace catalog = plugin::catalog;

// A German table: a label or group whose raw text names a path in it, such as params.speed, gets
// that entry under byLocale beside the raw text.
std::vector<LocaleTranslations> german() {
  return {{"de", nlohmann::json::parse(R"({"params": {"speed": "Tempo", "look": "Aussehen", "fast": "Schnell"}})")}};
}

// A parameter with label Label, no group and no dependency, so only its key and kind vary.
catalog::EffectParam param(std::string key, catalog::EffectParamKind kind) {
  return catalog::EffectParam{std::move(key), "Label", std::nullopt, std::move(kind), std::nullopt};
}

// A select parameter from its declared default and either fixed options or a resolver.
catalog::SelectParam select(double default_value, catalog::SelectOptions options) {
  return catalog::SelectParam{default_value, std::move(options)};
}

// The "default" and "options" a select parameter reports.
SelectInfo converted_select(const catalog::SelectParam& declared) {
  // Converted without translations; std::get throws unless the result is of the select kind.
  const auto info = EffectParamInfo::from_param(param("mode", declared), {});
  return std::get<SelectInfo>(info.kind);
}

// Texts with no matching translation, such as Band and Slow, keep only raw; a dependency writes
// equals or notEquals only when declared, and the range slider reports its two defaults as a pair.
TEST(EffectInfo, GoldenWithEveryParameterKind) {
  std::vector<catalog::EffectParam> params{
      {"speed", "params.speed", "params.look", catalog::SliderParam{0.0, 10.0, 0.5, 2.5},
       catalog::ParamDependency{"mode", 1.0, std::nullopt, catalog::DependencyBehavior::Hide}},
      {"band", "Band", std::nullopt, catalog::RangeSliderParam{20.0, 20000.0, 1.0, 60.0, 8000.0}, std::nullopt},
      {"mode", "Mode", std::nullopt,
       catalog::SelectParam{1.0, std::vector<catalog::SelectOption>{{"params.fast", 1.0}, {"Slow", 2.0}}},
       std::nullopt},
      {"mirror", "Mirror", std::nullopt, catalog::ToggleParam{true},
       catalog::ParamDependency{"mode", std::nullopt, 2.0, catalog::DependencyBehavior::Disable}},
      {"tint", "Tint", std::nullopt, catalog::ColorParam{"#FF8800"},
       catalog::ParamDependency{std::nullopt, std::nullopt, std::nullopt, catalog::DependencyBehavior::Hide}},
      {"palette", "Palette", std::nullopt, catalog::MultiColorParam{{"#FF0000", "#0000FF"}, std::nullopt, 2, std::nullopt},
       std::nullopt},
  };
  const EffectInfo effect{
      "stardust", LocalizedText::plain("Stardust"), std::nullopt, LocalizedText::plain("Ambient"), std::nullopt, {},
      EffectParamInfo::from_params(params, german())};

  EXPECT_EQ(record::to_value(effect).dump(2), R"({
  "group": {
    "raw": "Ambient"
  },
  "icon": null,
  "id": "stardust",
  "name": {
    "raw": "Stardust"
  },
  "params": [
    {
      "default": 2.5,
      "dependency": {
        "behavior": "hide",
        "equals": 1.0,
        "key": "mode"
      },
      "group": {
        "byLocale": {
          "de": "Aussehen"
        },
        "raw": "params.look"
      },
      "key": "speed",
      "label": {
        "byLocale": {
          "de": "Tempo"
        },
        "raw": "params.speed"
      },
      "max": 10.0,
      "min": 0.0,
      "step": 0.5,
      "type": "slider"
    },
    {
      "default": [
        60.0,
        8000.0
      ],
      "key": "band",
      "label": {
        "raw": "Band"
      },
      "max": 20000.0,
      "min": 20.0,
      "step": 1.0,
      "type": "range-slider"
    },
    {
      "default": 1.0,
      "key": "mode",
      "label": {
        "raw": "Mode"
      },
      "options": [
        {
          "label": {
            "byLocale": {
              "de": "Schnell"
            },
            "raw": "params.fast"
          },
          "value": 1.0
        },
        {
          "label": {
            "raw": "Slow"
          },
          "value": 2.0
        }
      ],
      "type": "select"
    },
    {
      "default": true,
      "dependency": {
        "behavior": "disable",
        "key": "mode",
        "notEquals": 2.0
      },
      "key": "mirror",
      "label": {
        "raw": "Mirror"
      },
      "type": "toggle"
    },
    {
      "default": "#FF8800",
      "dependency": {
        "behavior": "hide"
      },
      "key": "tint",
      "label": {
        "raw": "Tint"
      },
      "type": "color"
    },
    {
      "default": [
        "#FF0000",
        "#0000FF"
      ],
      "key": "palette",
      "label": {
        "raw": "Palette"
      },
      "minCount": 2,
      "type": "multi-color"
    }
  ]
})");
}

// to_ordered keeps the declared order, with type first and the dependency last, whereas to_value
// sorts the keys.
TEST(EffectInfo, TextFormPutsTheTypeFirstAndTheDependencyLast) {
  const auto info = EffectParamInfo::from_param(
      {"mirror", "Mirror", "Look", catalog::ToggleParam{false},
       catalog::ParamDependency{"mode", 1.0, std::nullopt, catalog::DependencyBehavior::Disable}},
      {});
  EXPECT_EQ(record::to_ordered(info).dump(),
            R"({"type":"toggle","key":"mirror","label":{"raw":"Mirror"},"group":{"raw":"Look"},"default":false,)"
            R"("dependency":{"key":"mode","equals":1.0,"behavior":"disable"}})");
}

TEST(EffectInfo, DependencyWithoutKeyKeepsOnlyItsBehaviour) {
  const auto info = EffectParamInfo::from_param(
      {"tint", "Tint", std::nullopt, catalog::ColorParam{"#FFFFFF"},
       catalog::ParamDependency{std::nullopt, 1.0, 0.0, catalog::DependencyBehavior::Hide}},
      {});
  ASSERT_TRUE(info.dependency.has_value());
  EXPECT_EQ(record::to_value(*info.dependency).dump(), R"({"behavior":"hide"})");
}

// The declared default is reported as given when it lies within about one double epsilon of an
// option, else the first option's value; with no options it stays as declared. 0.1 + 0.2 is about
// 5.6e-17 from 0.3, under the epsilon of 2.2e-16, so it is kept unsnapped; 1 + 4ε is about 8.9e-16
// from 1.0, so the first option, 1.0, is reported; NaN matches nothing.
TEST(EffectInfo, SelectDefaultFollowsTheOptions) {
  const std::vector<catalog::SelectOption> options{{"One", 1.0}, {"Tenths", 0.3}, {"Two", 2.0}};
  struct Case {
    const char* name;
    double declared;
    std::vector<catalog::SelectOption> options;
    double reported;
  };
  const Case cases[] = {
      {"declared value is an option", 2.0, options, 2.0},
      {"within the double epsilon of an option", 0.1 + 0.2, options, 0.1 + 0.2},
      {"not among the options", 5.0, options, 1.0},
      {"just beyond the epsilon", 1.0 + 4 * std::numeric_limits<double>::epsilon(), options, 1.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), options, 1.0},
      {"no options at all", 5.0, {}, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = converted_select(select(c.declared, c.options));
    EXPECT_EQ(info.default_value, c.reported);
    EXPECT_EQ(info.options.size(), c.options.size());
  }
}

// The resolver runs once, during conversion; the declared 7.0 is not among its options, so the
// default becomes the first option, 0.0.
TEST(EffectInfo, ResolvedOptionsAreAskedForAtConversion) {
  int calls = 0;
  const auto declared = select(7.0, catalog::SelectOptionResolver([&calls]() {
    ++calls;
    return std::expected<std::vector<catalog::SelectOption>, std::string>(
        std::vector<catalog::SelectOption>{{"Display 1", 0.0}, {"Display 2", 1.0}});
  }));
  const auto info = converted_select(declared);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(info.options.size(), 2u);
  EXPECT_EQ(info.options[1].label.raw, "Display 2");
  EXPECT_EQ(info.default_value, 0.0);
}

// A resolver error leaves an empty option list and keeps the declared default, since no option
// exists to match, and writes one warning naming the parameter and the error.
TEST(EffectInfo, FailingOptionResolverLeavesNoOptionsAndIsLogged) {
  logging::CaptureSink sink(logging::Level::Warn);
  const auto declared = select(3.0, catalog::SelectOptionResolver([] {
    return std::expected<std::vector<catalog::SelectOption>, std::string>(std::unexpected("no displays"));
  }));
  const auto info = EffectParamInfo::from_param(param("screen", declared), {});
  EXPECT_EQ(record::to_value(info).dump(), R"({"default":3.0,"key":"screen","label":{"raw":"Label"},"options":[],"type":"select"})");

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message, "failed to resolve select options");
  EXPECT_EQ(records[0].field_text("param"), "screen");
  EXPECT_EQ(records[0].field_text("err"), "no displays");

  // A select parameter without any resolver behaves the same and does not crash.
  const auto unresolved = converted_select(select(3.0, catalog::SelectOptionResolver{}));
  EXPECT_TRUE(unresolved.options.empty());
  EXPECT_EQ(unresolved.default_value, 3.0);
}

TEST(EffectInfo, OptionalKeysAreLeftOutOrNull) {
  // An absent icon is written as null, while an absent description or group and empty permissions
  // are left out.
  const EffectInfo bare{"wave", LocalizedText::plain("Wave"), std::nullopt, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(record::to_value(bare).dump(), R"({"icon":null,"id":"wave","name":{"raw":"Wave"},"params":[]})");

  const EffectInfo full{"glow", LocalizedText::plain("Glow"), LocalizedText::plain("Mirrors the screen"),
                        std::nullopt, "icon.svg", {"screen:capture"}, {}};
  EXPECT_EQ(record::to_value(full).dump(),
            R"({"description":{"raw":"Mirrors the screen"},"icon":"icon.svg","id":"glow","name":{"raw":"Glow"},)"
            R"("params":[],"permissions":["screen:capture"]})");

  // Unset optional multi-color limits are left out, while minCount is written.
  const auto multi = EffectParamInfo::from_param(
      param("palette", catalog::MultiColorParam{{"#FFFFFF"}, std::nullopt, 1, std::nullopt}), {});
  EXPECT_EQ(record::to_value(multi).dump(),
            R"({"default":["#FFFFFF"],"key":"palette","label":{"raw":"Label"},"minCount":1,"type":"multi-color"})");
}

}  // namespace
}  // namespace api::dto
