#include "record/error.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace record {

namespace {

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
    if (literal.starts_with('-')) {
      std::int64_t value;
      if (auto [p, ec] = std::from_chars(first, last, value); ec == std::errc() && p == last) return value;
    } else {
      std::uint64_t value;
      if (auto [p, ec] = std::from_chars(first, last, value); ec == std::errc() && p == last) return value;
    }
  }
  double value = 0;
  if (const auto [p, ec] = std::from_chars(first, last, value); ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large (refused by the parser, possible from other sources) as infinity.
    const auto exponent = literal.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && literal.substr(exponent + 1).starts_with('-');
    const bool negative = literal.starts_with('-');
    value = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return value;
}

}  // namespace record
