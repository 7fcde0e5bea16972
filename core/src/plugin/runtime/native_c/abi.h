#pragma once

// The host side of the native interface's identifiers and texts: the ABI id a manifest declares,
// the plug-in kinds a load asks for, and reading a CorvaneStr.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/corvane_plugin.h"

namespace native_c::abi {

inline constexpr std::uint32_t MIN_ABI_VERSION = CORVANE_ABI_VERSION_MIN;
inline constexpr std::uint32_t MAX_ABI_VERSION = CORVANE_ABI_VERSION_MAX;

// The kind an ABI id names; Generic fits every plug-in kind.
enum class AbiKind { Generic, Effect, Controller, Extension };

// What a caller loads.
enum class PluginKind { Effect, Controller, Extension };

// "effect", "controller" or "extension".
std::string_view kind_name(PluginKind kind);
std::string_view kind_name(AbiKind kind);  // "native" for Generic
std::uint32_t capability_bit(PluginKind kind);
// Whether an ABI id of this kind may be loaded as `kind`.
bool abi_fits(AbiKind abi, PluginKind kind);
// The id the messages quote for the kind: "corvane-effect-c-v3" and so on.
std::string_view example_abi(PluginKind kind);
inline constexpr std::string_view GENERIC_EXAMPLE_ABI = "corvane-native-c-v3";
// "v2..v3".
std::string supported_range();

struct NativeAbi {
  AbiKind kind = AbiKind::Generic;
  std::uint32_t version = 0;
  bool operator==(const NativeAbi&) const = default;

  // Surrounding white space is ignored; the first prefix that matches and is followed by nothing
  // but ASCII digits forming a 32-bit number wins. None for a malformed id.
  static std::optional<NativeAbi> parse(std::string_view text);
};

// The text of a CorvaneStr, invalid UTF-8 replaced by U+FFFD; `fallback` when it is absent.
std::string ffi_str_to_string_default(CorvaneStr text, std::string_view fallback);

// The bytes a plug-in passed as pointer and length; none for a null pointer, whatever the length.
std::string_view bytes_view(const char* data, std::size_t len);

}  // namespace native_c::abi
