#pragma once

// The argument readers of native JSON calls. Arguments are one JSON value (null when the extension
// passed none); members are looked up by name, and on a value that is not an object every member
// is absent. Two key rules are kept apart:
//  - "first present key decides alone" (`string_field_any`, `u16_field_any`): the first key that
//    is present, whatever its type, is read and its error is the call's error;
//  - "first key of the right kind wins" (`optional_string_any`, `optional_u64_any`,
//    `optional_u16_any`): keys that do not hold a usable value are passed over.
// A non-negative integer is a JSON number written as an unsigned integer: -1, 5.0 and 5e0 are not.
// Byte data is read and replied by the native interface's byte helpers, re-exported here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugin/runtime/native_c/json_bytes.h"

namespace plugin::extension::native::args {

using nlohmann::json;

// The member, or null when absent (or `args` is not an object).
const json* member(const json& args, std::string_view key);
// The member of the first key that is present, whatever it holds; null when none is.
const json* first_member(const json& args, std::initializer_list<std::string_view> keys);

// An unsigned integer literal that fits in 64 bits.
bool is_non_negative_integer(const json& value);

// "missing string field '<key>'" when absent or not a string.
std::expected<std::string, std::string> string_field(const json& args, std::string_view key);
std::expected<std::string, std::string> string_field_any(const json& args, std::string_view key1,
                                                         std::string_view key2);
// The first member that is a string not blank after trimming Unicode white space, trimmed.
std::optional<std::string> optional_string_any(const json& args, std::initializer_list<std::string_view> keys);

// "missing boolean field '<key>'" when absent or not true/false.
std::expected<bool, std::string> bool_field(const json& args, std::string_view key);
// "missing numeric field '<key>'" when absent or not a non-negative integer.
std::expected<std::size_t, std::string> usize_field(const json& args, std::string_view key);

// The first member that is a non-negative integer.
std::optional<std::uint64_t> optional_u64_any(const json& args, std::initializer_list<std::string_view> keys);

// As usize_field, and "field '<key>' must be between 0 and 65535" above 65535.
std::expected<std::uint16_t, std::string> u16_field(const json& args, std::string_view key);
std::expected<std::uint16_t, std::string> u16_field_any(const json& args, std::string_view key1,
                                                        std::string_view key2, std::string_view key3);
// The first member that is a non-negative integer: that number when it fits, else absent (the
// later keys are not consulted then).
std::optional<std::uint16_t> optional_u16_any(const json& args, std::string_view key1, std::string_view key2,
                                              std::string_view key3);

// A string as itself, a number as its JSON text, true/false, null as ""; "expected a scalar value"
// for arrays and objects.
std::expected<std::string, std::string> scalar_to_string(const json& value);

using native_c::json_bytes::bytes_from_json;
using native_c::json_bytes::bytes_response;

}  // namespace plugin::extension::native::args
