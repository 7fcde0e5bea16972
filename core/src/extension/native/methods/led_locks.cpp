// The LED-lock methods of native extensions: they read their arguments and hand over to the
// binding-neutral lock calls, acting for the extension's own id.

#include "extension/native/methods/led_locks.h"

#include <algorithm>
#include <optional>
#include <string>

#include "extension/led_locks/led_locks.h"
#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "record/record.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

// The port and output id of the output whose LEDs a lock call acts on; both are required strings.
struct LockTarget {
  std::string port;
  std::string output_id;
};

// "port" then "output_id" (never "outputId").
std::expected<LockTarget, std::string> lock_target(const json& args) {
  // The first failing field is the error, so a call missing both keys reports the port and
  // output_id is never read.
  auto port = args::string_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  auto output_id = args::string_field(args, "output_id");
  if (!output_id) return std::unexpected(std::move(output_id).error());
  return LockTarget{std::move(*port), std::move(*output_id)};
}

// A missing key is an error, but a present value that is not an array reads as an empty list, so
// the lock call still runs with no indices.
std::expected<std::vector<std::size_t>, std::string> indices_arg(const json& args) {
  const json* indices = args::member(args, "indices");
  if (indices == nullptr) return std::unexpected(std::string("missing indices"));
  return led_indices_from_json(*indices);
}

// Only unsigned JSON numbers count, so a negative integer, a fraction or a text gives 0, and 300
// clamps to 255.
std::uint8_t color_byte(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 255));
}

manager::LedLockManager& locks_of(NativeExtensionHost& host) { return *host.led_locks; }

// The target is read before the indices, so a call missing both reports the port; the reply
// carries the locked and rejected counts that led_locks::lock returns.
MethodResult lock_leds(NativeExtensionHost& host, const json& args) {
  auto target = lock_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  auto indices = indices_arg(args);
  if (!indices) return std::unexpected(std::move(indices).error());
  const auto counts = led_locks::lock(locks_of(host), host.plugin_id, target->port, target->output_id, *indices);
  return json{{"locked", counts.locked}, {"rejected", counts.rejected}};
}

// The reply is null whatever unlock does; no counts come back.
MethodResult unlock_leds(NativeExtensionHost& host, const json& args) {
  auto target = lock_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  auto indices = indices_arg(args);
  if (!indices) return std::unexpected(std::move(indices).error());
  led_locks::unlock(locks_of(host), host.plugin_id, target->port, target->output_id, *indices);
  return nullptr;
}

// No indices are read here: each colour entry carries its own LED index. A non-array "colors"
// still reaches set_colors, as an empty list.
MethodResult set_leds(NativeExtensionHost& host, const json& args) {
  auto target = lock_target(args);
  if (!target) return std::unexpected(std::move(target).error());
  const json* colors = args::member(args, "colors");
  if (colors == nullptr) return std::unexpected(std::string("missing colors"));
  const auto entries = led_colors_from_json(*colors);
  led_locks::set_colors(locks_of(host), host.plugin_id, target->port, target->output_id, entries);
  return nullptr;
}

// Filters only when they are strings.
std::optional<std::string_view> string_filter(const json& args, std::string_view key) {
  // The view points into the string held by args, so it stays valid only while args lives, which
  // covers the list call it is passed to.
  const json* value = args::member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The two filters are read independently, so a string port with a numeric output_id filters by
// port alone.
MethodResult get_led_locks(NativeExtensionHost& host, const json& args) {
  return record::to_value(led_locks::list(locks_of(host), string_filter(args, "port"), string_filter(args, "output_id")));
}

}  // namespace

// Reserves for every element, even those skipped; [0, -1, 2.5, "3", 4] gives [0, 4].
std::vector<std::size_t> led_indices_from_json(const json& indices) {
  std::vector<std::size_t> out;
  if (!indices.is_array()) return out;
  out.reserve(indices.size());
  for (const json& element : indices) {
    // A negative integer is stored as a signed number, so it fails is_number_unsigned and is
    // dropped.
    if (element.is_number_unsigned()) out.push_back(static_cast<std::size_t>(element.get<std::uint64_t>()));
  }
  return out;
}

std::vector<manager::LockedColor> led_colors_from_json(const json& colors) {
  std::vector<manager::LockedColor> out;
  if (!colors.is_array()) return out;
  out.reserve(colors.size());
  // Counts every element, skipped ones included: [{"r":1}, "x", [1,2,3]] gives LED 0 as (1,0,0)
  // and LED 2 as (1,2,3).
  std::size_t position = 0;
  for (const json& element : colors) {
    if (element.is_object()) {
      const json* index = args::member(element, "index");
      const std::size_t led =
          index != nullptr && index->is_number_unsigned() ? static_cast<std::size_t>(index->get<std::uint64_t>()) : position;
      out.push_back({led, {color_byte(args::member(element, "r")), color_byte(args::member(element, "g")),
                           color_byte(args::member(element, "b"))}});
    } else if (element.is_array() && element.size() >= 3) {
      // Elements past the third are ignored, so [1,2,3,4] is just (1,2,3).
      out.push_back({position, {color_byte(&element[0]), color_byte(&element[1]), color_byte(&element[2])}});
    }
    ++position;
  }
  return out;
}

// Each of these methods has a null gate, so none checks a permission at dispatch.
void add_led_lock_methods(MethodTable& table) {
  table.add("lock_leds", {nullptr, &lock_leds});
  table.add("unlock_leds", {nullptr, &unlock_leds});
  table.add("set_leds", {nullptr, &set_leds});
  table.add("get_led_locks", {nullptr, &get_led_locks});
}

}  // namespace plugin::extension::native::methods
