#pragma once

// Standard Base64 (RFC 4648 alphabet with "=" padding) through OpenSSL's EVP encoder: the one
// Base64 helper of the service (LED previews, byte values in plug-in JSON calls).

#include <expected>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, no white space, length a multiple of four and
// canonical padding (the unused bits of the last group must be zero). The error says what is wrong.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace base64
