/*
 * Reads typed values out of the argument JSON of native calls, giving either the value or an error
 * text that names the key. Every reader goes through member, so an argument that is not an object
 * behaves as if every key were absent. The required multi-key readers let the first present key
 * decide and always name the first key when none is present; the optional ones skip keys without a
 * usable value.
 */
#include "extension/native/dispatch/args.h"

#include <fmt/format.h>

#include "interface/identity.h"

namespace plugin::extension::native::args {

namespace {

std::string missing_string(std::string_view key) { return fmt::format("missing string field '{}'", key); }
std::string missing_number(std::string_view key) { return fmt::format("missing numeric field '{}'", key); }

}  // namespace

const json* member(const json& args, std::string_view key) {
  // Checking for an object first means arrays, strings and null are never searched and simply have
  // no members.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Presence decides, not type: with keys a then b and the arguments {"a": null, "b": 1}, the result
// is the null under a.
const json* first_member(const json& args, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const json* value = member(args, key)) return value;
  }
  return nullptr;
}

bool is_non_negative_integer(const json& value) { return value.is_number_unsigned(); }

std::expected<std::string, std::string> string_field(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(missing_string(key));
  return value->get<std::string>();
}

std::expected<std::string, std::string> string_field_any(const json& args, std::string_view key1,
                                                         std::string_view key2) {
  // A present key1 of the wrong type ends the search: {"k1": 3, "k2": "x"} fails with "missing
  // string field 'k1'" although k2 holds a string.
  if (member(args, key1) != nullptr) return string_field(args, key1);
  if (member(args, key2) != nullptr) return string_field(args, key2);
  return std::unexpected(missing_string(key1));
}

std::optional<std::string> optional_string_any(const json& args, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const json* value = member(args, key);
    // Non-strings and blank strings are skipped: with keys a then b, {"a": "  ", "b": " x "} gives
    // "x".
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view trimmed = interface::trim_white_space(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::expected<bool, std::string> bool_field(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::unexpected(fmt::format("missing boolean field '{}'", key));
  }
  return value->get<bool>();
}

std::expected<std::size_t, std::string> usize_field(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !is_non_negative_integer(*value)) return std::unexpected(missing_number(key));
  return static_cast<std::size_t>(value->get<std::uint64_t>());
}

std::optional<std::uint64_t> optional_u64_any(const json& args, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const json* value = member(args, key);
    // Unusable values are passed over: with keys a then b, {"a": -1, "b": 7} gives 7.
    if (value != nullptr && is_non_negative_integer(*value)) return value->get<std::uint64_t>();
  }
  return std::nullopt;
}

std::expected<std::uint16_t, std::string> u16_field(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !is_non_negative_integer(*value)) return std::unexpected(missing_number(key));
  const std::uint64_t number = value->get<std::uint64_t>();
  // 65535 is accepted and 65536 is an error, so the cast below never truncates.
  if (number > 65535) return std::unexpected(fmt::format("field '{}' must be between 0 and 65535", key));
  return static_cast<std::uint16_t>(number);
}

std::expected<std::uint16_t, std::string> u16_field_any(const json& args, std::string_view key1,
                                                        std::string_view key2, std::string_view key3) {
  for (const std::string_view key : {key1, key2, key3}) {
    // As in string_field_any, the first present key decides alone: key1 holding 70000 gives the
    // range error even if key2 holds 5.
    if (member(args, key) != nullptr) return u16_field(args, key);
  }
  return std::unexpected(missing_number(key1));
}

std::optional<std::uint16_t> optional_u16_any(const json& args, std::string_view key1, std::string_view key2,
                                              std::string_view key3) {
  for (const std::string_view key : {key1, key2, key3}) {
    const json* value = member(args, key);
    if (value == nullptr || !is_non_negative_integer(*value)) continue;
    const std::uint64_t number = value->get<std::uint64_t>();
    // An out-of-range first usable value ends the search: key1 holding 70000 and key2 holding 5
    // gives no value, not 5.
    if (number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> scalar_to_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Null reads as the empty string rather than an error.
  if (value.is_null()) return std::string();
  if (value.is_array() || value.is_object()) return std::unexpected(std::string("expected a scalar value"));
  // For example, 3 gives "3" and 1.5 gives "1.5".
  return value.dump();  // numbers as their JSON text, booleans as "true" and "false"
}

}  // namespace plugin::extension::native::args
