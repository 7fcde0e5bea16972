/*
 * Tests for the record framework. Each small struct gets a Record, EnumNames or Untagged
 * specialization that lists its fields and options: defaults, omission rules, alternative names,
 * the policy for unknown members, and whether it may be read positionally. The tests read values
 * with from_text and from_value, and they write with to_text, to_value and dump_compact. They
 * compare exact error messages, whose positions point into the input, and exact output text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "record/record.h"
#include "record/untagged.h"

// Small records that exercise every rule of the framework.
namespace {

// Read and written through the EnumNames list below. Matching is exact, so "grid" is refused.
enum class Shape { Dot, Strip, Grid };

struct Inner {
  bool flag = false;
  std::optional<std::uint8_t> level;
  bool operator==(const Inner&) const = default;
};

// Because of min_length 3 in its Record, the positional array form needs at least id, count and
// note, and it may hold at most all eight fields.
struct Sample {
  std::string id;
  std::uint8_t count = 0;
  std::optional<std::string> note;
  float ratio = 0;
  std::vector<std::int64_t> values;
  Shape shape = Shape::Dot;
  Inner inner;
  nlohmann::json params = nlohmann::json::object();
};

// Its Record refuses unknown members. "bytes" is an alternative name for size, and giving both
// names counts as a duplicate of size.
struct Strict {
  std::string id;
  std::uint64_t size = 0;
};

// Its Record sets positional to false, so an array never reads as Named. That is why ["b"] fails
// as a Target.
struct Named {
  std::string path;
};

// A text, or an object naming the text.
struct Target : std::variant<std::string, Named> {
  using variant::variant;
};

// tables also accepts "i18n" and "translations". Any two of those spellings together are reported
// as a duplicate of "tables".
struct Holder {
  std::optional<Target> target;
  record::LaterWinsMap<nlohmann::json> tables;
  record::LaterWinsMap<std::string> paths;
  std::optional<std::string> label;
};

// Unknown members are kept in extra. On writing they follow the declared fields, sorted by key.
struct Keeper {
  bool on = false;
  nlohmann::json extra = nlohmann::json::object();
};

}  // namespace

template <>
struct record::EnumNames<Shape> {
  static constexpr std::array<std::string_view, 3> names = {"Dot", "Strip", "Grid"};
};

// Both fields are omitted on writing when false or none, so a default Inner writes as {}.
template <>
struct record::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      field("flag", &Inner::flag).defaulted().omit_if([](const bool& v) { return !v; }),
      field("level", &Inner::level).omit_if_none(),
  };
};

template <>
struct record::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // Together with the eight fields, this gives the "3 to 8 elements" message for arrays that are
  // too short.
  static constexpr std::size_t min_length = 3;
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id),
      field("count", &Sample::count),
      field("note", &Sample::note),
      field("ratio", &Sample::ratio).defaulted(),
      field("values", &Sample::values).defaulted(),
      field("shape", &Sample::shape).defaulted(),
      field("inner", &Sample::inner).defaulted(),
      field("params", &Sample::params).defaulted(),
  };
};

template <>
struct record::Record<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field("id", &Strict::id), field("size", &Strict::size).also_accepts("bytes")};
};

template <>
struct record::Record<Named> {
  static constexpr std::string_view name = "Named";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{field("path", &Named::path)};
};

template <>
struct record::Untagged<Target> {
  static constexpr std::string_view name = "Target";
  using Forms = std::variant<std::string, Named>;
};

template <>
struct record::Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{
      field("target", &Holder::target),
      field("tables", &Holder::tables).defaulted().also_accepts("i18n", "translations"),
      field("paths", &Holder::paths).defaulted(),
      field("label", &Holder::label).also_accepts("title"),
  };
};

template <>
struct record::Record<Keeper> {
  static constexpr std::string_view name = "Keeper";
  static constexpr Unknown unknown = Unknown::Keep;
  static constexpr auto extra = &Keeper::extra;
  static constexpr auto fields = std::tuple{field("on", &Keeper::on)};
};

namespace record {
namespace {

// Both 255 and INT64_MIN sit at the edge of their types' ranges and are read exactly. Sample sets
// no unknown policy, and "ignored" is skipped. params is compared as JSON, so key order does not
// matter.
TEST(RecordRead, ReadsEveryFieldKind) {
  auto sample = from_text<Sample>(R"({
    "id": "dev", "count": 255, "note": null, "ratio": 0.25, "values": [-9223372036854775808, 7],
    "shape": "Grid", "inner": {"flag": true, "level": 3}, "params": {"z": 1, "a": [true]}, "ignored": {"x": 1}
  })");
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->id, "dev");
  EXPECT_EQ(sample->count, 255);
  EXPECT_FALSE(sample->note.has_value());
  EXPECT_FLOAT_EQ(sample->ratio, 0.25f);
  EXPECT_EQ(sample->values, (std::vector<std::int64_t>{INT64_MIN, 7}));
  EXPECT_EQ(sample->shape, Shape::Grid);
  EXPECT_EQ(sample->inner, (Inner{true, 3}));
  EXPECT_EQ(sample->params, nlohmann::json::parse(R"({"a":[true],"z":1})"));
}

// Positions point at the last character of what went wrong. In {"id":"a","count":256} the value
// 256 occupies columns 19 to 21, so the error reads column 21. A duplicate points at the end of
// the repeated key, and a missing field points at the closing brace. The nine-element array is
// refused at its closing bracket, column 31.
TEST(RecordRead, RefusesBadInputWithTheReadersMessage) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"id":"a","id":"b","count":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"note":null,"id":"a","count":1,"note":"x"})", "duplicate field `note` at line 1 column 38"},
      {R"({"id":"a","count":1,"params":{"k":1,"k":2}})", "duplicate key `k` at line 1 column 39"},
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 21"},
      {R"({"id":"a","count":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 21"},
      {R"({"id":null,"count":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","count":1,"shape":"grid"})",
       "unknown variant `grid`, expected one of `Dot`, `Strip`, `Grid` at line 1 column 34"},
      {R"({"id":"a","count":1,"inner":{"flag":null}})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"id":"a","count":1,"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 29"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 3 to 8 elements at line 1 column 7"},
      {R"(["a",1,null,0,[],"Dot",{},{},9])", "invalid length 9, expected fewer elements in array at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sample = from_text<Sample>(c.text);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error(), c.error);
  }
}

// Array elements follow the order in which the fields are declared, and missing trailing elements
// take their defaults. The nested Inner is itself read positionally, as [true, 4].
TEST(RecordRead, ReadsThePositionalForm) {
  auto shortest = from_text<Sample>(R"(["a", 2, "n"])");
  ASSERT_TRUE(shortest.has_value()) << shortest.error();
  EXPECT_EQ(shortest->note, "n");
  EXPECT_EQ(shortest->shape, Shape::Dot);
  auto full = from_text<Sample>(R"(["a", 2, null, 1.5, [1], "Strip", [true, 4], {}])");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->inner, (Inner{true, 4}));
  EXPECT_EQ(full->shape, Shape::Strip);
}

// The refused key "colour" ends at column 27. Keeper writes its declared "on" first and then the
// kept members sorted, with nested keys sorted too.
TEST(RecordRead, UnknownMembersAreSkippedRefusedOrKept) {
  auto refused = from_text<Strict>(R"({"id":"a","size":1,"colour":2})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "unknown field `colour`, expected one of `id`, `size` at line 1 column 27");

  auto aliased = from_text<Strict>(R"({"id":"a","bytes":4})");
  ASSERT_TRUE(aliased.has_value()) << aliased.error();
  EXPECT_EQ(aliased->size, 4u);
  auto twice = from_text<Strict>(R"({"id":"a","bytes":4,"size":5})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "duplicate field `size` at line 1 column 26");

  auto kept = from_text<Keeper>(R"({"zeta":{"b":1,"a":2},"on":true,"alpha":null})");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*to_text(*kept), "{\n  \"on\": true,\n  \"alpha\": null,\n  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
}

// Named skips unknown members, so the object form accepts "extra". Writing then drops it, because
// only declared fields are stored.
TEST(RecordRead, UntaggedValuesTryEachFormAndHideTheInnerReason) {
  auto text = from_text<Holder>(R"({"target":"a"})");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(std::get<std::string>(*text->target), "a");
  auto object = from_text<Holder>(R"({"target":{"path":"b","extra":1}})");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(std::get<Named>(*object->target).path, "b");
  EXPECT_EQ(to_value(*object)["target"], nlohmann::json({{"path", "b"}}));

  // An array never passes for the object form, a wrong member type is not reported.
  for (std::string_view bad : {R"({"target":5})", R"({"target":["b"]})", R"({"target":{"path":1}})", R"({"target":{}})"}) {
    SCOPED_TRACE(bad);
    auto holder = from_text<Holder>(bad);
    ASSERT_FALSE(holder.has_value());
    EXPECT_TRUE(holder.error().starts_with("data did not match any variant of untagged enum Target at line 1 column "))
        << holder.error();
  }
}

// Repeated keys keep the later value at every depth and across types: "de" goes from 1 to an
// object, and "fr".k ends up as "b". A duplicate given through an alternative name is reported
// under the field's own name.
TEST(RecordRead, LaterWinsMapsKeepTheLaterValueAtAnyDepth) {
  auto holder = from_text<Holder>(
      R"({"i18n":{"fr":{"k":"a","k":"b"},"de":1,"de":{"x":"y"}},"paths":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  EXPECT_EQ(nlohmann::json(holder->tables), nlohmann::json::parse(R"({"de":{"x":"y"},"fr":{"k":"b"}})"));
  EXPECT_EQ(holder->paths, (LaterWinsMap<std::string>{{"a", "2"}, {"b", "3"}}));

  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"paths":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"tables":null})", "invalid type: null, expected a map at line 1 column 14"},
      {R"({"tables":{},"translations":{}})", "duplicate field `tables` at line 1 column 27"},
      {R"({"i18n":{},"translations":{}})", "duplicate field `tables` at line 1 column 25"},
      {R"({"title":"a","label":"b"})", "duplicate field `label` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = from_text<Holder>(c.text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), c.error);
  }
}

// Floats out of range saturate to infinity of matching sign instead of failing, and 1e-50
// underflows to 0.
TEST(RecordRead, FloatsBeyondTheirRangeBecomeInfinity) {
  struct Case {
    std::string_view text;
    float value;
  };
  const Case cases[] = {{"1e39", INFINITY}, {"-1e39", -INFINITY}, {"3.4028235e38", 3.4028235e38f}, {"1e-50", 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = from_text<float>(c.text);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, c.value);
  }
}

// A parsed value carries no positions, so the message has no "at line" suffix.
TEST(RecordRead, ReadsFromAParsedValueWithoutPositions) {
  auto bad = from_value<Sample>(nlohmann::json{{"id", "a"}, {"count", 300}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid value: integer `300`, expected u8");
}

// The default Inner writes as {} because both of its fields are omitted. A note of none writes as
// null, and free-form params are sorted while record fields keep their declaration order.
TEST(RecordWrite, TextFormKeepsDeclarationOrderAndSortsFreeFormObjects) {
  Sample sample;
  sample.id = "dev";
  sample.count = 3;
  sample.ratio = 0.04f;
  sample.values = {1, -2};
  sample.params = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(*to_text(sample), R"({
  "id": "dev",
  "count": 3,
  "note": null,
  "ratio": 0.04,
  "values": [
    1,
    -2
  ],
  "shape": "Dot",
  "inner": {},
  "params": {
    "alpha": {
      "b": null,
      "y": true
    },
    "zeta": 1
  }
})");
}

// Unlike the text form, the value form also sorts record fields, so "count" precedes "id". A zero
// ratio prints as 0.0.
TEST(RecordWrite, ValueFormSortsKeysAtEveryDepth) {
  Sample sample;
  sample.inner = {true, 7};
  sample.params = {{"b", {{"y", 1}, {"x", 2}}}};
  EXPECT_EQ(*dump_compact(to_value(sample)),
            R"({"count":0,"id":"","inner":{"flag":true,"level":7},"note":null,"params":{"b":{"x":2,"y":1}},)"
            R"("ratio":0.0,"shape":"Dot","values":[]})");
}

// A float prints in the fewest digits that read back to the same float, so 0.04f gives "0.04"
// rather than its double expansion. Integral values keep ".0". NaN and infinity become null.
TEST(RecordWrite, FloatsPrintInTheirShortestForm) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {{0.04f, "0.04"}, {100.0f, "100.0"}, {0.5f, "0.5"}, {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Codec<float>::write(c.value).dump(), c.text);
  }
  EXPECT_TRUE(Codec<float>::write(NAN).is_null());
  EXPECT_TRUE(Codec<double>::write(INFINITY).is_null());
}

// to_text reports the bad byte as an error. to_value produces a value, and it is dump_compact that
// fails on it.
TEST(RecordWrite, InvalidUtf8IsAnErrorValue) {
  Sample sample;
  sample.id = "bad\xff";
  auto text = to_text(sample);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("invalid UTF-8"), std::string::npos) << text.error();
  EXPECT_FALSE(dump_compact(to_value(sample)).has_value());
}

// Reading written text and writing it again reproduces the same text byte for byte, including the
// float 0.1f and the omitted inner flag.
TEST(RecordWrite, RoundTripsThroughText) {
  Sample sample;
  sample.id = "x";
  sample.note = "n";
  sample.ratio = 0.1f;
  sample.shape = Shape::Strip;
  sample.inner.level = 9;
  auto text = to_text(sample);
  ASSERT_TRUE(text.has_value());
  auto back = from_text<Sample>(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*to_text(*back), *text);
}

}  // namespace
}  // namespace record
