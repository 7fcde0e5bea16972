// The notification methods of native extensions: "notify", "notify_persistent"
// and "dismiss_persistent". No permission is needed; a failing send is ignored.

#include <optional>
#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/operations/notify.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

// The title key must be present (null gives the empty text); a missing
// description is empty; a level that is not a string is "info". The persistent
// id is read after the title.
template <bool persistent>
MethodResult notify(NativeExtensionHost &host, const json &args) {
  const json *title = args::member(args, "title");
  if (title == nullptr) return std::unexpected(std::string("Missing field: title"));
  const json *description = args::member(args, "description");
  const json *level = args::member(args, "level");
  std::optional<std::string> id;
  if constexpr (persistent) {
    auto read = args::string_field(args, "id");
    if (!read) return std::unexpected(std::move(read).error());
    id = std::move(*read);
  }
  extension_ops::notify(host.broadcaster, id, *title, description != nullptr ? *description : json(""),
                        level != nullptr && level->is_string() ? level->get<std::string>() : std::string("info"),
                        host.metadata.common.locales);
  return nullptr;
}

MethodResult dismiss_persistent(NativeExtensionHost &host, const json &args) {
  auto id = args::string_field(args, "id");
  if (!id) return std::unexpected(std::move(id).error());
  extension_ops::dismiss_persistent(host.broadcaster, *id);
  return nullptr;
}

}  // namespace

void add_notification_methods(MethodTable &table) {
  table.add("notify", {nullptr, &notify<false>});
  table.add("notify_persistent", {nullptr, &notify<true>});
  table.add("dismiss_persistent", {nullptr, &dismiss_persistent});
}

}  // namespace plugin::extension::native::methods
