/*
 * Builds the reader's error messages and turns number literals into JSON values. invalid_type
 * describes a node through describe_value and adds the node's end position through with_position.
 * describe_value calls number_to_json, so a literal is named an integer or a floating point number
 * by the JSON type it converts to. number_to_json tries a 64-bit integer first and then a double.
 * When the double is out of range, is_below_double_range decides between zero and infinity.
 */
#include "record/error.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace record {

namespace {

// Any point or exponent marks a literal as not an integer, so "1e3" takes the double path even
// though its value is whole.
bool is_integer_literal(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

std::string describe_value(NodeRef node) {
  switch (node.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean());
    case Kind::Number: {
      const auto value = number_to_json(node.text());
      // A literal with a fraction or exponent, or an integer beyond 64 bits, is named floating
      // point; for example "18446744073709551616" becomes a double.
      if (value.is_number_float()) return fmt::format("floating point `{}`", value.dump());
      return fmt::format("integer `{}`", value.dump());
    }
    case Kind::String:
      return fmt::format("string {}", nlohmann::json(std::string(node.text())).dump());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace

std::string with_position(std::string_view message, Position where) {
  // A line of 0 means the value has no position, so the message is returned unchanged.
  if (where.line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, where.line, where.column);
}

std::string invalid_type(NodeRef node, std::string_view expecting) {
  return with_position(fmt::format("invalid type: {}, expected {}", describe_value(node), expecting), node.end());
}

nlohmann::json number_to_json(std::string_view literal) {
  const char* first = literal.data();
  const char* last = literal.data() + literal.size();
  if (is_integer_literal(literal)) {
    // Negative literals are read as int64 and all others as uint64, so the whole unsigned range
    // stays an integer. A literal that does not parse to its end falls through to the double path.
    if (literal.starts_with('-')) {
      std::int64_t value;
      if (auto [p, ec] = std::from_chars(first, last, value); ec == std::errc() && p == last) return value;
    } else {
      std::uint64_t value;
      if (auto [p, ec] = std::from_chars(first, last, value); ec == std::errc() && p == last) return value;
    }
  }
  double value = 0;
  // On an out-of-range result, from_chars leaves value unchanged, so it is set explicitly below.
  // Other failures keep the initial 0.
  if (const auto [p, ec] = std::from_chars(first, last, value); ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large (refused by the parser, possible from other sources) as infinity.
    const bool negative = literal.starts_with('-');
    value = is_below_double_range(literal) ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return value;
}

bool is_below_double_range(std::string_view literal) {
  if (literal.starts_with('-') || literal.starts_with('+')) literal.remove_prefix(1);
  const auto exponent_at = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, exponent_at);
  // The explicit exponent, saturated far beyond any double's range.
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = literal.substr(exponent_at + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) {
      // Digits after the bound is reached are dropped instead of shifted in, so a very long
      // exponent cannot overflow int64.
      if (c >= '0' && c <= '9' && exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Position of the first significant digit relative to the decimal point: 1 for "5", 0 for
  // "0.5", -2 for "0.005".
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  std::int64_t magnitude = 0;
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    // Counts whole digits from the first non-zero one: "00123" gives 3.
    magnitude = static_cast<std::int64_t>(whole.size() - first);
  } else if (const auto first_fraction = fraction.find_first_not_of('0'); first_fraction != std::string_view::npos) {
    magnitude = -static_cast<std::int64_t>(first_fraction);
  } else {
    return true;  // zero
  }
  // Below range when the first significant digit ends at or to the right of the point after
  // scaling. "0.5e-400" gives 0 - 400, so true; "5e400" gives 1 + 400, so false.
  return magnitude + exponent <= 0;
}

}  // namespace record
