#pragma once

// The structured arguments that many native methods share: the scope object, the matrix map and
// the transition options.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/geometry.h"
#include "manager/dto/dto.h"

namespace plugin::extension::native {

struct NativeScopeRef {
  std::string port;
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;
  bool operator==(const NativeScopeRef&) const = default;

  manager::dto::ScopeRef to_scope_ref() const { return {port, output_id, segment_id}; }
};

struct TransitionOptions {
  bool skip_transition = false;
  bool operator==(const TransitionOptions&) const = default;
};

// The args' "scope" member when the args have one, else the args: "port" (required string),
// "output_id" else "outputId", "segment_id" else "segmentId". An id counts only as a string not
// blank after trimming and is kept trimmed; a present snake_case key that fails does not fall back.
// "segment_id requires output_id" for a segment without an output.
std::expected<NativeScopeRef, std::string> scope_from_json(const nlohmann::json& args);

// {"width", "height", "map"}: both sizes non-negative integers of at least 1 with at most 2^20
// cells, a map of at least width x height elements, all of which are kept; an integer element is
// kept as it is (negative too), any other becomes -1. None for anything else.
std::optional<interface::MatrixMap> matrix_from_json(const nlohmann::json& value);

// The args' "options" member when present, else the args: the first of "skip_transition",
// "skipTransition", "no_transition", "immediate" that is present decides, and skips only when it is
// true.
TransitionOptions transition_options(const nlohmann::json& args);

}  // namespace plugin::extension::native
