#pragma once

// Two reading shapes that files written by hand need:
//
// - `LaterWinsMap<V>`: a free-form object with its keys held sorted, in which a key given twice
//   keeps its later value (at any depth for JSON values), where the plain map and
//   `nlohmann::json` refuse the repetition.
// - Untagged values: a value with several forms, tried in order. When none fits, the error is the
//   fixed "data did not match any variant of untagged enum <Name>", without the reason why each
//   form failed. Opt in by deriving the type from a std::variant of its forms and declaring:
//     template <> struct record::Untagged<Entry> {
//       static constexpr std::string_view name = "Entry";
//       using Forms = std::variant<std::string, Entry::Object>;
//     };

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/codec.h"

namespace record {

template <class V>
struct LaterWinsMap : std::map<std::string, V, std::less<>> {
  using std::map<std::string, V, std::less<>>::map;
};

template <class V>
struct Codec<LaterWinsMap<V>> {
  static std::string expecting() { return "a map"; }
  static Status read(NodeRef node, LaterWinsMap<V>& out) {
    if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expecting()));
    out.clear();
    for (const auto& member : node.members()) {
      V value{};
      if constexpr (std::is_same_v<V, nlohmann::json>) {
        auto read = member.value.to_json(DuplicateKeys::KeepLater);
        if (!read) return std::unexpected(std::move(read).error());
        value = std::move(*read);
      } else {
        if (auto r = Codec<V>::read(member.value, value); !r) return r;
      }
      out.insert_or_assign(std::string(member.key), std::move(value));
    }
    return {};
  }
  static nlohmann::ordered_json write(const LaterWinsMap<V>& values) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) out[key] = Codec<V>::write(value);
    return out;
  }
};

template <class T>
struct Untagged;

template <class T>
concept IsUntagged = requires {
  Untagged<T>::name;
  typename Untagged<T>::Forms;
} && std::is_base_of_v<typename Untagged<T>::Forms, T>;

template <IsUntagged T>
struct Codec<T> {
  using Forms = typename Untagged<T>::Forms;

  static std::string expecting() { return fmt::format("untagged enum {}", Untagged<T>::name); }

  static Status read(NodeRef node, T& out) { return read_form<0>(node, out); }

  static nlohmann::ordered_json write(const T& value) {
    return std::visit(
        [](const auto& form) { return Codec<std::remove_cvref_t<decltype(form)>>::write(form); },
        static_cast<const Forms&>(value));
  }

 private:
  template <std::size_t I>
  static Status read_form(NodeRef node, T& out) {
    if constexpr (I == std::variant_size_v<Forms>) {
      return std::unexpected(with_position(
          fmt::format("data did not match any variant of untagged enum {}", Untagged<T>::name), node.end()));
    } else {
      std::variant_alternative_t<I, Forms> form{};
      if (Codec<decltype(form)>::read(node, form)) {
        static_cast<Forms&>(out) = std::move(form);
        return {};
      }
      return read_form<I + 1>(node, out);
    }
  }
};

}  // namespace record
