/*
 * Parses a filter expression into an ordered list of directives, each pairing a target prefix with
 * a level or with off. It answers whether a record of a given level and target is logged. parse
 * splits the expression on commas and trims each directive. It then treats the directive as a bare
 * level, a bare target or "target=level", and records a warning for any it cannot read. enabled
 * applies the directive with the longest matching prefix, and select_filter_expression chooses the
 * text that gets parsed.
 */
#include "logging/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "logging/text.h"
#include "util/utf8.h"

namespace logging::detail {
namespace {

struct LevelName {
  std::string_view name;
  std::optional<Level> level;
};

// "off" maps to no level, so parse_level's outer optional can tell it apart from an unknown word.
constexpr std::array<LevelName, 6> level_names{{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
    {"off", std::nullopt},
}};

// The outer optional says whether `word` names a level; the inner one is none for "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const auto& entry : level_names) {
    if (entry.name == lower) return entry.level;
  }
  return std::nullopt;
}

// Targets are module-like paths; anything else (spaces, brackets, quotes) is a typo rather than a
// target that could ever match.
bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '.' || c == '-';
  });
}

}  // namespace

ParsedFilter Filter::parse(std::string_view expression) {
  ParsedFilter parsed;
  auto& directives = parsed.filter.directives_;
  std::size_t start = 0;
  // Using "<=" lets empty text or a trailing comma yield one last empty directive, which is
  // skipped; start reaches size + 1 and the loop ends.
  while (start <= expression.size()) {
    const std::size_t comma = std::min(expression.find(',', start), expression.size());
    const std::string_view directive = trim(expression.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Levels are checked first because "info" would also pass is_target; a bare level word is
      // always read as a level.
      if (auto level = parse_level(directive)) {
        directives.push_back({"", *level});
      } else if (is_target(directive)) {
        directives.push_back({std::string(directive), Level::Trace});
      } else {
        parsed.warnings.push_back(fmt::format("'{}' is neither a level nor a target", directive));
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const std::string_view level_word = trim(directive.substr(equals + 1));
    if (!is_target(target)) {
      parsed.warnings.push_back(fmt::format("'{}' has no valid target", directive));
    } else if (auto level = parse_level(level_word)) {
      directives.push_back({std::string(target), *level});
    } else {
      parsed.warnings.push_back(fmt::format("'{}' has no valid level", directive));
    }
  }
  // If nothing parses, for example "" or "foo bar", the filter becomes info for every target.
  if (directives.empty()) directives.push_back({"", Level::Info});
  return parsed;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // ">=": of equally specific directives the later one decides.
    if (target.starts_with(directive.target_prefix) &&
        (best == nullptr || directive.target_prefix.size() >= best->target_prefix.size())) {
      best = &directive;
    }
  }
  // The match is on the text prefix only, so "app" also matches "apple". With "", info and
  // "app=debug,app::net=off", "app::net::tcp" is off and "app::ui" passes at debug.
  return best != nullptr && best->level.has_value() && level >= *best->level;
}

std::string_view select_filter_expression(std::optional<std::string_view> env,
                                          std::string_view fallback) noexcept {
  // Blank means only white space, as decided by trim.
  if (env && util::is_valid_utf8(*env) && !trim(*env).empty()) return *env;
  return fallback;
}

}  // namespace logging::detail
