/*
 * Turns a shortcut configuration into combinations registered with a hotkey facility and a routes
 * table that the facility's callback reads. apply_config parses and checks every binding before
 * touching the facility. It then releases the old set, empties the routes, registers the new set
 * and routes it. If registration fails, it registers the previous set again so that registered_
 * and the routes still describe what the desktop holds. route_hotkey_event is the callback side:
 * it looks up a pressed id in the shared table. The destructor empties the routes before releasing
 * anything.
 */
#include "shortcut/shortcut_runtime.h"

#include <fmt/format.h>

#include "logging/logging.h"

namespace shortcut {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::shortcut";

using Bindings = std::vector<std::pair<HotKey, ShortcutAction>>;

std::vector<HotKey> keys_of(const Bindings& bindings) {
  std::vector<HotKey> keys;
  keys.reserve(bindings.size());
  for (const auto& [key, action] : bindings) keys.push_back(key);
  return keys;
}

// Routes are keyed by id, so every spelling of a combination reaches the same action.
std::vector<std::pair<std::uint32_t, ShortcutAction>> routes_of(const Bindings& bindings) {
  std::vector<std::pair<std::uint32_t, ShortcutAction>> routes;
  routes.reserve(bindings.size());
  for (const auto& [key, action] : bindings) routes.emplace_back(key.id(), action);
  return routes;
}

// Parses every binding in action order; fails at the first bad accelerator or repeated combination.
std::expected<Bindings, std::string> parse_bindings(const api::dto::ShortcutConfigDto& effective) {
  Bindings parsed;
  for (const auto& binding : effective.bindings) {
    const std::string& text = *binding.accelerator;  // effective bindings always have one
    auto hotkey = parse_accelerator(text);
    if (!hotkey) {
      return std::unexpected(fmt::format("Invalid shortcut for '{}': {}", action_name(binding.action), hotkey.error()));
    }
    // Duplicates are found by id, not by text. For example, "Control+KeyA" and "control+a" both
    // give modifiers 1 and key 0, so both have id 65536, and the second binding fails as a
    // conflict.
    for (const auto& [earlier, earlier_action] : parsed) {
      if (earlier.id() == hotkey->id()) {
        return std::unexpected(fmt::format("Shortcut '{}' conflicts with '{}'", text, action_name(earlier_action)));
      }
    }
    parsed.emplace_back(*hotkey, binding.action);
  }
  return parsed;
}

}  // namespace

// The string names the lock in the table's diagnostics.
std::shared_ptr<RoutesTable> make_routes_table() { return std::make_shared<RoutesTable>("Shortcut routes lock"); }

std::string_view action_name(ShortcutAction action) {
  // An action whose index lies outside the generated names list prints as "unknown".
  const auto index = static_cast<std::size_t>(action);
  const auto& names = record::EnumNames<ShortcutAction>::names;
  return index < names.size() ? names[index] : std::string_view("unknown");
}

std::optional<ShortcutAction> route_hotkey_event(RoutesTable& routes, std::uint32_t id, HotKeyState state) {
  // Only presses are routed, so an action runs once per press and not again on release.
  if (state != HotKeyState::Pressed) return std::nullopt;
  auto found = routes.with_lock([&](const std::unordered_map<std::uint32_t, ShortcutAction>& table) {
    const auto it = table.find(id);
    return it == table.end() ? std::optional<ShortcutAction>() : std::optional<ShortcutAction>(it->second);
  });
  // An empty result means the lock could not be taken, and it is treated like an unknown id.
  return found ? *found : std::nullopt;
}

std::expected<std::unique_ptr<ShortcutRuntime>, std::string> ShortcutRuntime::create(
    std::shared_ptr<RoutesTable> routes, const HotKeyFacilityFactory& factory, HotKeyHandler handler) {
  // The handler goes to the facility, which calls it on the facility's own thread.
  auto facility = factory(std::move(handler));
  if (!facility) return std::unexpected(fmt::format("Failed to initialize global hotkey manager: {}", facility.error()));
  return std::unique_ptr<ShortcutRuntime>(new ShortcutRuntime(std::move(routes), std::move(*facility)));
}

ShortcutRuntime::ShortcutRuntime(std::shared_ptr<RoutesTable> routes, std::unique_ptr<HotKeyFacility> facility)
    : routes_(std::move(routes)), facility_(std::move(facility)) {}

ShortcutRuntime::~ShortcutRuntime() {
  // Routes are emptied first, so a press that arrives while the combinations are being released
  // finds no action.
  set_routes({});
  if (registered_.empty()) return;
  const auto keys = keys_of(registered_);
  if (auto released = facility_->unregister_all(keys); !released) {
    logging::warn(LOG_TARGET, "failed to release global shortcuts", {{"err", released.error()}});
  }
}

void ShortcutRuntime::set_routes(std::span<const std::pair<std::uint32_t, ShortcutAction>> pairs) {
  // A poisoned table refuses the write; the callback then finds nothing either.
  (void)routes_->with_lock([&](std::unordered_map<std::uint32_t, ShortcutAction>& table) {
    table.clear();
    for (const auto& [id, action] : pairs) table[id] = action;
  });
}

std::expected<void, std::string> ShortcutRuntime::apply_config(const api::dto::ShortcutConfigDto& config) {
  const auto effective = config.effective();
  auto parsed = parse_bindings(effective);
  if (!parsed) return std::unexpected(std::move(parsed).error());

  // The previous keys are kept for the restore path below.
  const auto previous_keys = keys_of(registered_);
  // If the release fails, the call returns before the routes are touched, leaving the old set both
  // registered and routed.
  if (!previous_keys.empty()) {
    if (auto released = facility_->unregister_all(previous_keys); !released) {
      return std::unexpected(fmt::format("Failed to unregister existing global shortcuts: {}", released.error()));
    }
  }
  // Between the release and the new registration, a press routes to nothing.
  set_routes({});

  const auto new_keys = keys_of(*parsed);
  auto registered = facility_->register_all(new_keys);
  if (registered) {
    // registered_ changes only here, after a successful registration.
    registered_ = std::move(*parsed);
    set_routes(routes_of(registered_));
    return {};
  }

  const std::string error = std::move(registered).error();
  (void)facility_->unregister_all(new_keys);
  if (!previous_keys.empty()) {
    if (auto restored = facility_->register_all(previous_keys); !restored) {
      // The routes stay empty; the list still names what was meant to be registered.
      return std::unexpected(fmt::format("Failed to register global shortcuts: {}; restore failed: {}", error,
                                         fmt::format("Failed to restore previous global shortcuts: {}", restored.error())));
    }
  }
  // registered_ still holds the previous set, so its routes are rebuilt once that set is
  // registered again.
  set_routes(routes_of(registered_));
  return std::unexpected(fmt::format("Failed to register global shortcuts: {}", error));
}

}  // namespace shortcut
