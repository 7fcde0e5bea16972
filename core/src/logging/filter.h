#pragma once

// The level filter: which records, by level and target, are logged at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace logging::detail {

struct ParsedFilter;

class Filter {
 public:
  // Parses a comma-separated list of directives: "level" for every target, "prefix=level", or a
  // bare "prefix" (trace). Levels are trace, debug, info, warn, error and off, in any ASCII case.
  // Empty directives are ignored; unparsable ones are skipped and described in `warnings`. When
  // no directive parses, info applies to every target.
  static ParsedFilter parse(std::string_view expression);

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target_prefix;  // empty: every target
    std::optional<Level> level;  // none: off
  };

  std::vector<Directive> directives_;
};

struct ParsedFilter {
  Filter filter;
  std::vector<std::string> warnings;  // one per skipped directive, without line feed
};

// The filter expression: the environment's value when present, valid UTF-8 and not blank, else
// `fallback`.
std::string_view select_filter_expression(std::optional<std::string_view> env,
                                          std::string_view fallback) noexcept;

}  // namespace logging::detail
