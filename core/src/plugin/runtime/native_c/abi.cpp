/*
 * Handles the naming and parsing of native C plug-in ABIs. NativeAbi::parse trims ASCII
 * whitespace, tries the four ABI prefixes in order and reads the remainder as a decimal 32-bit
 * version. kind_name, capability_bit, abi_fits and example_abi map plug-in kinds and ABI kinds to
 * names, capability bits, compatibility and sample ABI strings. ffi_str_to_string_default and
 * bytes_view turn pointer and length pairs from the C side into C++ strings and views.
 */
#include "plugin/runtime/native_c/abi.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

namespace native_c::abi {

namespace {

// Tried in this order; a prefix whose remainder is not a number does not end the search, so a
// later prefix can still match.
constexpr std::array<std::pair<std::string_view, AbiKind>, 4> PREFIXES = {{
    {CORVANE_ABI_PREFIX_GENERIC, AbiKind::Generic},
    {CORVANE_ABI_PREFIX_EFFECT, AbiKind::Effect},
    {CORVANE_ABI_PREFIX_CONTROLLER, AbiKind::Controller},
    {CORVANE_ABI_PREFIX_EXTENSION, AbiKind::Extension},
}};

// The same six characters as isspace in the C locale, with no dependence on the current locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Digits only, with no sign, spaces or empty text; the 64-bit accumulator is checked after each
// digit, so "4294967295" parses and "4294967296" gives nothing.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view kind_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::Effect: return "effect";
    case PluginKind::Controller: return "controller";
    case PluginKind::Extension: return "extension";
  }
  // Reached only for a value outside the named enumerators.
  return "effect";
}

std::string_view kind_name(AbiKind kind) {
  switch (kind) {
    case AbiKind::Generic: return "native";
    case AbiKind::Effect: return "effect";
    case AbiKind::Controller: return "controller";
    case AbiKind::Extension: return "extension";
  }
  return "native";
}

std::uint32_t capability_bit(PluginKind kind) {
  switch (kind) {
    case PluginKind::Effect: return CORVANE_CAPABILITY_EFFECT;
    case PluginKind::Controller: return CORVANE_CAPABILITY_CONTROLLER;
    case PluginKind::Extension: return CORVANE_CAPABILITY_EXTENSION;
  }
  return 0;
}

bool abi_fits(AbiKind abi, PluginKind kind) {
  switch (abi) {
    // The generic ABI fits every plug-in kind.
    case AbiKind::Generic: return true;
    case AbiKind::Effect: return kind == PluginKind::Effect;
    case AbiKind::Controller: return kind == PluginKind::Controller;
    case AbiKind::Extension: return kind == PluginKind::Extension;
  }
  return false;
}

std::string_view example_abi(PluginKind kind) {
  switch (kind) {
    case PluginKind::Effect: return "corvane-effect-c-v3";
    case PluginKind::Controller: return "corvane-controller-c-v3";
    case PluginKind::Extension: return "corvane-extension-c-v3";
  }
  return GENERIC_EXAMPLE_ABI;
}

// Formatted as "v<min>..v<max>" from the two version limits.
std::string supported_range() { return fmt::format("v{}..v{}", MIN_ABI_VERSION, MAX_ABI_VERSION); }

std::optional<NativeAbi> NativeAbi::parse(std::string_view text) {
  text = trim_ascii(text);
  for (const auto& [prefix, kind] : PREFIXES) {
    if (!text.starts_with(prefix)) continue;
    if (const auto version = parse_u32(text.substr(prefix.size()))) return NativeAbi{kind, *version};
  }
  return std::nullopt;
}

std::string ffi_str_to_string_default(CorvaneStr text, std::string_view fallback) {
  // A null pointer or zero length gives the fallback, so an empty C string never yields empty
  // text.
  if (text.data == nullptr || text.len == 0) return std::string(fallback);
  // Any other pointer and length are read as exactly `len` bytes through util::utf8_lossy.
  return util::utf8_lossy(std::string_view(text.data, text.len));
}

std::string_view bytes_view(const char* data, std::size_t len) {
  // A null pointer gives an empty view whatever `len` says.
  return data == nullptr ? std::string_view() : std::string_view(data, len);
}

}  // namespace native_c::abi
