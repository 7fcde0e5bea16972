/*
 * Turns registry entries into running objects by looking up the factory registered for an entry's
 * runtime. Effects go straight to that factory. Controllers are tried plug-in by plug-in over a
 * registry snapshot until one yields a controller.
 */
#include "plugin/runtime/dispatch.h"

#include <fmt/format.h>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "logging/logging.h"
#include "plugin/runtime/lists.h"

namespace plugin::effect {

std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect_from_plugin(
    catalog::EffectPluginMetadata plugin) {
  const auto* record = runtime::find_effect_runtime(plugin.common.runtime);
  if (record == nullptr) {
    return std::unexpected(fmt::format("Effect plugin '{}' uses unsupported runtime '{}'", plugin.common.id,
                                       catalog::runtime_text(plugin.common.runtime)));
  }
  // The metadata is moved into the factory, which receives it by value.
  return record->factory(std::move(plugin));
}

}  // namespace plugin::effect

namespace plugin::controller {
namespace {
constexpr std::string_view LOG_TARGET = "corvane::plugin::runtime::controller";
}

std::expected<std::unique_ptr<interface::Controller>, std::string> try_create_controller_from_plugins(
    const interface::HardwareCandidate& candidate) {
  const auto snapshot = registry::list_controller_plugins();
  for (const auto& plugin : *snapshot) {
    const auto& id = plugin.common.id;
    // Disabled plug-ins are skipped before matching, so their factories are never asked.
    if (!enabled().is_enabled(id)) continue;
    if (!plugin.match_spec.matches_candidate(candidate)) continue;
    const auto* record = runtime::find_controller_runtime(plugin.common.runtime);
    if (record == nullptr) {
      logging::debug(LOG_TARGET, "controller plugin uses unsupported runtime",
                     {{"plugin", id}, {"runtime", catalog::runtime_text(plugin.common.runtime)}});
      continue;
    }
    // The outcome has three shapes: a controller, a decline or an error text. A decline matches
    // neither `get_if` below and simply moves on to the next plug-in.
    auto outcome = record->factory(plugin, candidate);
    if (auto* controller = std::get_if<std::unique_ptr<interface::Controller>>(&outcome)) {
      if (*controller) return std::move(*controller);
      continue;  // a null controller counts as a decline
    }
    if (const auto* error = std::get_if<std::string>(&outcome)) {
      logging::debug(LOG_TARGET, "controller plugin failed to create controller",
                     {{"plugin", id}, {"port", candidate.id()}, {"err", *error}});
    }
  }
  // When no plug-in produced a controller, the result is a success holding a null pointer, so
  // callers must test the pointer rather than the expected.
  return std::unique_ptr<interface::Controller>{};
}

}  // namespace plugin::controller
