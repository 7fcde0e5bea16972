/*
 * Converts byte payloads between the JSON of native plug-in calls and byte vectors.
 * bytes_from_json branches on the JSON type and recurses into an object's "bytes" or "data"
 * member. bytes_response writes the same bytes both as Base64 and as an integer array, so the
 * reader accepts its own reply back.
 */
#include "plugin/runtime/native_c/json_bytes.h"

#include <string_view>

#include <fmt/format.h>

#include "util/base64.h"

namespace native_c::json_bytes {

using nlohmann::json;

namespace {

const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// A string yields its raw UTF-8 bytes as they are, so "AB" gives {65, 66}. In an object a string
// "base64" member wins over "bytes", which wins over "data". A "base64" member that is not a
// string is skipped, and the other two are tried.
std::expected<Bytes, std::string> bytes_from_json(const json* value) {
  if (value == nullptr) return std::unexpected(std::string("missing bytes"));
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    return Bytes(text.begin(), text.end());
  }
  if (value->is_array()) {
    Bytes bytes;
    bytes.reserve(value->size());
    for (const json& element : *value) {
      // Negative and fractional numbers fail is_number_unsigned, so [-1] and [1.5] are rejected
      // just like [256].
      if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
        return std::unexpected(std::string("byte arrays must contain integers in 0..=255"));
      }
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return bytes;
  }
  if (value->is_object()) {
    if (const json* encoded = member(*value, "base64"); encoded != nullptr && encoded->is_string()) {
      auto decoded = base64::decode(encoded->get_ref<const std::string&>());
      if (!decoded) return std::unexpected(fmt::format("invalid base64 bytes: {}", decoded.error()));
      return Bytes(decoded->begin(), decoded->end());
    }
    // Because this recurses, nested forms such as {"data": {"base64": "..."}} are accepted as
    // well.
    if (const json* bytes = member(*value, "bytes")) return bytes_from_json(bytes);
    if (const json* data = member(*value, "data")) return bytes_from_json(data);
    return std::unexpected(std::string("missing bytes"));
  }
  return std::unexpected(std::string("bytes must be a string, byte array, or {base64}"));
}

json bytes_response(std::span<const std::uint8_t> bytes) {
  json list = json::array();
  for (const std::uint8_t byte : bytes) list.push_back(byte);
  return json{{"base64", base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))},
              {"bytes", std::move(list)},
              {"len", bytes.size()}};
}

}  // namespace native_c::json_bytes
