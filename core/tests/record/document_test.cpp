/*
 * Tests for record::Document. Each case feeds text to Document::parse and then checks one of two
 * things: the exact error message, including its line and column, or the parsed tree as read
 * through root(), members(), elements(), text() and to_json(). The cases cover malformed input,
 * the range of numbers, the nesting limit, repeated keys both kept in order and refused or merged
 * by to_json, moving a parsed document, and building a document from an already parsed
 * nlohmann::json value.
 */
#include <gtest/gtest.h>

#include "record/document.h"

namespace record {
namespace {

TEST(Document, RefusesMalformedTextWithItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1e400]", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error(), c.error);
  }
}

// Underflow rounds to zero in any spelling, while overflow is refused. "0.0e99999" is zero
// whatever its exponent. The ten-zero fraction is 1e-11, and scaling it by e400 gives 1e389, which
// is past the range of a double.
TEST(Document, ReadsTinyNumbersAsZeroWhateverTheirForm) {
  const std::string long_fraction = "0." + std::string(400, '0') + "1";
  const std::string tiny[] = {"1e-400", long_fraction, "-" + long_fraction, long_fraction + "e5", "0.0e99999"};
  for (const auto& text : tiny) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->root().to_json()->get<double>(), 0.0);
  }
  const std::string huge[] = {"1" + std::string(400, '0'), "0." + std::string(10, '0') + "1e400", "-1e309"};
  for (const auto& text : huge) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().starts_with("number out of range")) << doc.error();
  }
}

// Exactly 128 nested arrays parse, and one more level trips the limit.
TEST(Document, RefusesNestingBeyondTheLimit) {
  std::string deep(129, '[');
  deep.append(129, ']');
  auto doc = Document::parse(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().starts_with("recursion limit exceeded")) << doc.error();
  std::string ok(128, '[');
  ok.append(128, ']');
  EXPECT_TRUE(Document::parse(ok).has_value());
}

TEST(Document, DecodesEscapesAndKeepsMembersInWrittenOrder) {
  auto doc = Document::parse(R"({"b":"caf\u00e9 \ud83d\ude00","a":[1,-2.5e3,true,null],"b":{}})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  std::vector<std::string> keys;
  for (const auto& member : doc->root().members()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  auto first = *doc->root().members().begin();
  EXPECT_EQ(first.value.text(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(first.key_end.column, 4u);
}

TEST(Document, FreeFormValueRefusesDuplicateKeysAtAnyDepth) {
  for (std::string_view text : {R"({"a":null,"a":1})", R"([{"x":{"k":1,"k":2}}])"}) {
    SCOPED_TRACE(text);
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value());
    auto value = doc->root().to_json();
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(value.error().starts_with("duplicate key `")) << value.error();
  }
}

// KeepLater replaces the earlier value wholesale, even when its type changes: 1 becomes an object,
// and 1 becomes [2].
TEST(Document, FreeFormValueCanKeepTheLaterOfRepeatedKeys) {
  auto doc = Document::parse(R"({"a":1,"b":{"k":1,"k":[2]},"a":{"x":true}})");
  ASSERT_TRUE(doc.has_value());
  auto value = doc->root().to_json(DuplicateKeys::KeepLater);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{"x":true},"b":{"k":[2]}})"));
}

TEST(Document, SurvivesBeingMovedWithShortStrings) {
  // Strings without escapes point into the document's copy of the text; a move must not break them.
  auto parsed = Document::parse(R"(["ab"])");
  ASSERT_TRUE(parsed.has_value());
  Document moved = std::move(*parsed);
  EXPECT_EQ((*moved.root().elements().begin()).text(), "ab");
}

// A document built this way has no source text, so its positions are 0. The unsigned 64-bit
// maximum survives the round trip unchanged.
TEST(Document, BuildsFromAParsedValueWithoutPositions) {
  const auto value = nlohmann::json::parse(R"({"n":18446744073709551615,"f":0.5,"s":"x","l":[-1]})");
  const auto doc = Document::from_json(value);
  EXPECT_EQ(doc.root().end().line, 0u);
  auto back = doc.root().to_json();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace record
