#pragma once

// Byte data in the JSON calls of native plug-ins, both ways: the reader that accepts a string's own
// bytes, an array of integers 0..255, or an object with "base64", "bytes" or "data"; and the byte
// reply {"base64", "bytes", "len"}, which the reader takes back unchanged.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_c::json_bytes {

using Bytes = std::vector<std::uint8_t>;

// The bytes of `value`; "missing bytes" for null (an absent member) and for an object without one
// of the three members.
std::expected<Bytes, std::string> bytes_from_json(const nlohmann::json* value);

// {"base64": standard padded Base64, "bytes": [..], "len": count}.
nlohmann::json bytes_response(std::span<const std::uint8_t> bytes);

}  // namespace native_c::json_bytes
