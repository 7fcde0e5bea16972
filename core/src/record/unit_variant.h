#pragma once

// Enumerations that are read from their name or from an object whose only member is the name with
// null as its value ({"hann": null}), the object form some writers give a variant without data.
// Written as the name. Opt in per enumeration, next to its EnumNames:
//   template <> struct record::Codec<E> : record::UnitVariantCodec<E> {};

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/codec.h"

namespace record {

template <NamedEnum E>
struct UnitVariantCodec {
  static std::string expecting() { return "variant identifier"; }

  static Status read(NodeRef node, E& out) {
    if (node.kind() == Kind::String) return read_name(node.text(), node.end(), out);
    if (node.kind() == Kind::Object && node.size() == 1) {
      const Member member = *node.members().begin();
      if (auto named = read_name(member.key, member.key_end, out); !named) return named;
      if (!member.value.is_null()) return std::unexpected(invalid_type(member.value, "unit variant"));
      return {};
    }
    return std::unexpected(invalid_type(node, expecting()));
  }

  static nlohmann::ordered_json write(E value) { return std::string(enum_name(value)); }

 private:
  static Status read_name(std::string_view name, Position where, E& out) {
    if (auto value = enum_from_name<E>(name)) {
      out = *value;
      return {};
    }
    constexpr auto& names = EnumNames<E>::names;
    return std::unexpected(with_position(
        fmt::format("unknown variant `{}`, expected one of {}", name, quoted_list(names.data(), names.size())), where));
  }
};

}  // namespace record
