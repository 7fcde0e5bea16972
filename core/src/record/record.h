#pragma once

// Records: a record's fields are declared once, and reading and writing follow from that list.
//
//   template <> struct record::Record<Color> {
//     static constexpr std::string_view name = "Color";
//     static constexpr auto fields = std::tuple{
//         record::field("r", &Color::r), record::field("g", &Color::g), record::field("b", &Color::b)};
//   };
//
// Reading (from JSON text with positions, or from a JSON value):
//   - an object with exact keys; a key given twice is "duplicate field `k`"; a required field that is
//     missing is "missing field `k`"; members the record does not declare are skipped, refused or
//     kept, as the record's `unknown` says;
//   - or the positional form: an array of the field values in declaration order, at least
//     `min_length` and at most all fields long; fields left off keep their defaults;
//   - null only for std::optional fields; integers are range checked; enums by exact name.
// Values of several shapes and objects whose repeated keys keep the later value: untagged.h.
// Writing: the text form (`to_text`: fields in declaration order, two-space indentation, no
// trailing newline, free-form objects with sorted keys) and the value form (`to_value`: every
// object's keys in byte order). A field's `omit` rule leaves it out of both.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/codec.h"
#include "record/document.h"
#include "record/error.h"

namespace record {

// What a record does with members it does not declare.
enum class Unknown {
  Skip,    // ignored with their value
  Refuse,  // "unknown field `k`, expected one of ..."
  Keep,    // collected into the record's `extra` member (a JSON object) and written back after the fields
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Owner, class M>
struct Field {
  using Type = M;
  std::string_view key;
  M Owner::*member;
  // A required field that is missing fails the read; other fields keep the record's default.
  bool required = !is_optional_v<M>;
  // Other keys accepted when reading (never written); a second occurrence under any of the names
  // is a duplicate of the field.
  std::array<std::string_view, 2> aliases{};
  // Leaves the field out of the written JSON when it answers yes.
  bool (*omit)(const M&) = nullptr;

  // Missing means the record's default value.
  constexpr Field defaulted() const {
    Field copy = *this;
    copy.required = false;
    return copy;
  }
  constexpr Field also_accepts(std::string_view other_key, std::string_view another_key = {}) const {
    Field copy = *this;
    copy.aliases = {other_key, another_key};
    return copy;
  }
  constexpr bool accepts(std::string_view name) const {
    return name == key || (!aliases[0].empty() && name == aliases[0]) || (!aliases[1].empty() && name == aliases[1]);
  }
  constexpr Field omit_if(bool (*rule)(const M&)) const {
    Field copy = *this;
    copy.omit = rule;
    return copy;
  }
  // For optional fields: written only when present.
  constexpr Field omit_if_none() const {
    return omit_if([](const M& value) { return !value.has_value(); });
  }
  // Written only when it differs from the type's default value.
  constexpr Field omit_if_default() const {
    return omit_if([](const M& value) { return value == M{}; });
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  return Field<Owner, M>{key, member};
}

// Specialise for every record type; see the top of this file.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

namespace detail {

template <class T>
constexpr Unknown unknown_policy() {
  if constexpr (requires { Record<T>::unknown; }) {
    return Record<T>::unknown;
  } else {
    return Unknown::Skip;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// A record may refuse the positional form (`static constexpr bool positional = false`), where a
// value of another shape must not be mistaken for it.
template <class T>
constexpr bool accepts_positional() {
  if constexpr (requires { Record<T>::positional; }) {
    return Record<T>::positional;
  } else {
    return true;
  }
}

template <class T>
constexpr std::size_t min_length() {
  if constexpr (requires { Record<T>::min_length; }) {
    return Record<T>::min_length;
  } else {
    return field_count<T>();
  }
}

template <class T>
constexpr auto field_keys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record<T>::fields);
}

template <class T>
constexpr std::size_t find_field(std::string_view key) {
  std::size_t index = 0;
  std::size_t found = field_count<T>();
  std::apply(
      [&](const auto&... f) {
        ((found == field_count<T>() && f.accepts(key) ? (found = index) : 0,
          ++index),
         ...);
      },
      Record<T>::fields);
  return found;
}

template <class T, std::size_t I>
Status read_field(NodeRef node, T& out) {
  const auto& f = std::get<I>(Record<T>::fields);
  using M = typename std::remove_cvref_t<decltype(f)>::Type;
  return Codec<M>::read(node, out.*(f.member));
}

template <class T, std::size_t... I>
Status read_field_at(std::size_t index, NodeRef node, T& out, std::index_sequence<I...>) {
  Status status;
  ((index == I ? (status = read_field<T, I>(node, out), 0) : 0), ...);
  return status;
}

template <class T>
Status read_object(NodeRef node, T& out) {
  constexpr std::size_t count = field_count<T>();
  std::array<bool, count> seen{};
  for (const auto& member : node.members()) {
    const std::size_t index = find_field<T>(member.key);
    if (index == count) {
      if constexpr (unknown_policy<T>() == Unknown::Refuse) {
        constexpr auto keys = field_keys<T>();
        return std::unexpected(with_position(
            fmt::format("unknown field `{}`, expected one of {}", member.key, quoted_list(keys.data(), keys.size())),
            member.key_end));
      } else if constexpr (unknown_policy<T>() == Unknown::Keep) {
        auto& extra = out.*(Record<T>::extra);
        if (!extra.is_object()) extra = nlohmann::json::object();
        if (extra.contains(member.key)) {
          return std::unexpected(with_position(fmt::format("duplicate field `{}`", member.key), member.key_end));
        }
        auto value = member.value.to_json();
        if (!value) return std::unexpected(value.error());
        extra.emplace(std::string(member.key), std::move(*value));
      }
      continue;
    }
    if (seen[index]) {
      return std::unexpected(with_position(fmt::format("duplicate field `{}`", field_keys<T>()[index]), member.key_end));
    }
    seen[index] = true;
    if (auto r = read_field_at(index, member.value, out, std::make_index_sequence<count>{}); !r) return r;
  }
  std::size_t index = 0;
  Status status;
  std::apply(
      [&](const auto&... f) {
        ((status && f.required && !seen[index]
              ? (status = std::unexpected(with_position(fmt::format("missing field `{}`", f.key), node.end())), 0)
              : 0,
          ++index),
         ...);
      },
      Record<T>::fields);
  return status;
}

template <class T>
Status read_array(NodeRef node, T& out) {
  constexpr std::size_t count = field_count<T>();
  constexpr std::size_t minimum = min_length<T>();
  const std::size_t length = node.size();
  if (length < minimum || length > count) {
    const std::string expected =
        length > count ? std::string("fewer elements in array")
                       : (minimum == count ? fmt::format("struct {} with {} elements", Record<T>::name, count)
                                           : fmt::format("struct {} with {} to {} elements", Record<T>::name, minimum, count));
    return std::unexpected(with_position(fmt::format("invalid length {}, expected {}", length, expected), node.end()));
  }
  std::size_t index = 0;
  for (NodeRef element : node.elements()) {
    if (auto r = read_field_at(index, element, out, std::make_index_sequence<count>{}); !r) return r;
    ++index;
  }
  return {};
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static std::string expecting() { return fmt::format("struct {}", Record<T>::name); }

  static Status read(NodeRef node, T& out) {
    if (node.kind() == Kind::Object) return detail::read_object(node, out);
    if constexpr (detail::accepts_positional<T>()) {
      if (node.kind() == Kind::Array) return detail::read_array(node, out);
    }
    return std::unexpected(invalid_type(node, expecting()));
  }

  static nlohmann::ordered_json write(const T& value) {
    auto out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omit != nullptr && f.omit(value.*(f.member))
                ? void()
                : void(out[std::string(f.key)] =
                           Codec<typename std::remove_cvref_t<decltype(f)>::Type>::write(value.*(f.member)))),
           ...);
        },
        Record<T>::fields);
    if constexpr (detail::unknown_policy<T>() == Unknown::Keep) {
      const auto& extra = value.*(Record<T>::extra);
      if (extra.is_object()) {
        for (const auto& [key, member] : extra.items()) {
          if (!out.contains(key)) out[key] = nlohmann::ordered_json(member);
        }
      }
    }
    return out;
  }
};

// ---- entry points ----------------------------------------------------------------------------

template <Readable T>
std::expected<T, std::string> from_node(NodeRef node) {
  T out{};
  if (auto r = Codec<T>::read(node, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Strict reading of a whole JSON text; errors end with " at line L column C".
template <Readable T>
std::expected<T, std::string> from_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return from_node<T>(doc->root());
}

// Strict reading of an already parsed value (API parameters); errors carry no position.
template <Readable T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
  const auto doc = Document::from_json(value);
  return from_node<T>(doc.root());
}

template <Writable T>
nlohmann::ordered_json to_ordered(const T& value) {
  return Codec<T>::write(value);
}

// The value form: every object's keys in byte order.
template <Writable T>
nlohmann::json to_value(const T& value) {
  return nlohmann::json(Codec<T>::write(value));
}

// Pretty text with two-space indentation and no trailing newline; text that is not valid UTF-8
// (strings from hardware) is an error, never an exception.
std::expected<std::string, std::string> dump_pretty(const nlohmann::ordered_json& value);
// Compact text, as sent on the API and in log lines.
std::expected<std::string, std::string> dump_compact(const nlohmann::json& value);

// The text form of a record, as files hold it.
template <Writable T>
std::expected<std::string, std::string> to_text(const T& value) {
  return dump_pretty(Codec<T>::write(value));
}

}  // namespace record
