#pragma once

// How values travel between C++ and JSON. Each type has a Codec with
//   static Status read(NodeRef node, T& out);       strict: exact type, range and shape
//   static nlohmann::ordered_json write(const T&);  the text form (declaration order)
//   static std::string expecting();                 how reader messages name the type
// A record declares its fields once (record::Record<T>, see record.h) and both directions follow.

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/document.h"
#include "record/error.h"

namespace record {

using Status = std::expected<void, std::string>;

template <class T>
struct Codec;

template <class T>
concept Readable = requires(NodeRef node, T& out) {
  { Codec<T>::read(node, out) } -> std::same_as<Status>;
};

template <class T>
concept Writable = requires(const T& value) {
  { Codec<T>::write(value) } -> std::same_as<nlohmann::ordered_json>;
};

// ---- booleans, numbers and text ------------------------------------------------------------

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Status read(NodeRef node, bool& out) {
    if (node.kind() != Kind::Bool) return std::unexpected(invalid_type(node, expecting()));
    out = node.boolean();
    return {};
  }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static std::string expecting() { return std::string(integer_name<T>()); }
  static Status read(NodeRef node, T& out) {
    if (node.kind() != Kind::Number) return std::unexpected(invalid_type(node, expecting()));
    const auto value = number_to_json(node.text());
    if (value.is_number_float()) return std::unexpected(invalid_type(node, expecting()));
    if (value.is_number_unsigned()) {
      const auto wide = value.get<std::uint64_t>();
      if (wide > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(node, value);
      out = static_cast<T>(wide);
    } else {
      const auto wide = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return out_of_range(node, value);  // only negative literals land here
      } else {
        if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
          return out_of_range(node, value);
        }
        out = static_cast<T>(wide);
      }
    }
    return {};
  }
  static nlohmann::ordered_json write(T value) { return value; }

 private:
  static std::unexpected<std::string> out_of_range(NodeRef node, const nlohmann::json& value) {
    return std::unexpected(
        with_position(fmt::format("invalid value: integer `{}`, expected {}", value.dump(), expecting()), node.end()));
  }
};

// The shortest decimal text that reads back as the same 32-bit float ("0.04", not
// "0.03999999910593033"), as a double that prints that way.
double shortest_float(float value);

template <std::floating_point T>
struct Codec<T> {
  static std::string expecting() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static Status read(NodeRef node, T& out) {
    if (node.kind() != Kind::Number) return std::unexpected(invalid_type(node, expecting()));
    const double value = number_to_json(node.text()).template get<double>();
    if constexpr (sizeof(T) < sizeof(double)) {
      // A finite number beyond the type's range becomes infinity on purpose (a plain cast would be
      // undefined); the records that cannot hold it normalise it away.
      if (std::abs(value) > std::numeric_limits<T>::max()) {
        // Less than half a unit in the last place above the maximum still rounds down to it.
        constexpr T max = std::numeric_limits<T>::max();
        const double half_ulp = (static_cast<double>(max) - static_cast<double>(std::nextafter(max, T(0)))) / 2;
        const T magnitude =
            std::abs(value) < static_cast<double>(max) + half_ulp ? max : std::numeric_limits<T>::infinity();
        out = value > 0 ? magnitude : -magnitude;
        return {};
      }
    }
    out = static_cast<T>(value);
    return {};
  }
  // Non-finite numbers have no JSON form and are written as null.
  static nlohmann::ordered_json write(T value) {
    if (!std::isfinite(value)) return nullptr;
    if constexpr (sizeof(T) == 4) {
      return shortest_float(value);
    } else {
      return value;
    }
  }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Status read(NodeRef node, std::string& out) {
    if (node.kind() != Kind::String) return std::unexpected(invalid_type(node, expecting()));
    out.assign(node.text());
    return {};
  }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
};

// A free-form value; a key given twice in any of its objects is refused. Written with its object
// keys in sorted order.
template <>
struct Codec<nlohmann::json> {
  static std::string expecting() { return "any valid JSON value"; }
  static Status read(NodeRef node, nlohmann::json& out) {
    auto value = node.to_json();
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  }
  static nlohmann::ordered_json write(const nlohmann::json& value) { return nlohmann::ordered_json(value); }
};

// ---- containers ------------------------------------------------------------------------------

// null means none; when a record field of this type is missing, it is none as well.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  static Status read(NodeRef node, std::optional<T>& out) {
    if (node.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = Codec<T>::read(node, value); !r) return r;
    out = std::move(value);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Codec<T>::write(*value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Status read(NodeRef node, std::vector<T>& out) {
    if (node.kind() != Kind::Array) return std::unexpected(invalid_type(node, expecting()));
    out.clear();
    out.reserve(node.size());
    for (NodeRef element : node.elements()) {
      if (auto r = Codec<T>::read(element, out.emplace_back()); !r) return r;
    }
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values) out.push_back(Codec<T>::write(value));
    return out;
  }
};

// A map with text keys; written in key order. A key given twice is refused.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static Status read(NodeRef node, std::map<std::string, T>& out) {
    if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expecting()));
    out.clear();
    for (const auto& member : node.members()) {
      auto [it, inserted] = out.try_emplace(std::string(member.key));
      if (!inserted) {
        return std::unexpected(with_position(fmt::format("duplicate key `{}`", member.key), member.key_end));
      }
      if (auto r = Codec<T>::read(member.value, it->second); !r) return r;
    }
    return {};
  }
  static nlohmann::ordered_json write(const std::map<std::string, T>& values) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) out[key] = Codec<T>::write(value);
    return out;
  }
};

// ---- enumerations ----------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names` listing the JSON name
// of every value; the enumeration's values must be 0 to N-1 in that order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < EnumNames<E>::names.size() ? EnumNames<E>::names[index] : std::string_view("?");
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "`A`, `B`, `C`": how reader messages list accepted names.
std::string quoted_list(const std::string_view* names, std::size_t count);

template <NamedEnum E>
struct Codec<E> {
  static std::string expecting() { return "variant identifier"; }
  static Status read(NodeRef node, E& out) {
    if (node.kind() != Kind::String) return std::unexpected(invalid_type(node, expecting()));
    if (auto value = enum_from_name<E>(node.text())) {
      out = *value;
      return {};
    }
    constexpr auto& names = EnumNames<E>::names;
    return std::unexpected(with_position(
        fmt::format("unknown variant `{}`, expected one of {}", node.text(), quoted_list(names.data(), names.size())),
        node.end()));
  }
  static nlohmann::ordered_json write(E value) { return std::string(enum_name(value)); }
};

}  // namespace record
