// The media and system-state reads of native extensions. The media session is
// gated by its permission; a system-state topic is checked against its own
// permission after the topic itself.

#include "extension/operations/media_state.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

// "max_edge" only as a non-negative integer below 2^32 (0 included); anything
// else sets none.
std::optional<std::uint32_t> artwork_limit(const json &args) {
  const json *value = args::member(args, "max_edge");
  if (value == nullptr || !args::is_non_negative_integer(*value)) return std::nullopt;
  const auto edge = value->get<std::uint64_t>();
  if (edge > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(edge);
}

MethodResult media_session(NativeExtensionHost &, const json &args) {
  return extension_ops::media_session(artwork_limit(args));
}

MethodResult list_system_state_topics(NativeExtensionHost &host, const json &) {
  return extension_ops::list_system_state_topics(host.metadata.common.permissions);
}

MethodResult get_system_state(NativeExtensionHost &host, const json &args) {
  auto topic = args::string_field(args, "topic");
  if (!topic) return std::unexpected(std::move(topic).error());
  auto snapshot = extension_ops::get_system_state(host.metadata.common.permissions, *topic);
  if (!snapshot) {
    const auto &error = snapshot.error();
    if (error.kind == extension_ops::SystemStateError::Kind::MissingPermission) {
      return std::unexpected(missing_permission(error.permission));
    }
    return std::unexpected(error.text());
  }
  return std::move(*snapshot);
}

}  // namespace

void add_media_state_methods(MethodTable &table) {
  table.add_aliases({"get_media_session", "get_current_media"}, {&gate_media_session, &media_session});
  table.add("list_system_state_topics", {nullptr, &list_system_state_topics});
  table.add("get_system_state", {nullptr, &get_system_state});
}

}  // namespace plugin::extension::native::methods
