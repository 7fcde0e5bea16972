// The catalogue queries of native extensions: the effects, the parameters of one
// effect, the displays and the audio input devices. None takes a permission.

#include "extension/operations/catalog.h"

#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

MethodResult list_effects_json(NativeExtensionHost &, const json &) { return extension_ops::list_effects(); }

// The id from "effect_id", else from "id"; the error is that of "id".
MethodResult get_effect_params(NativeExtensionHost &, const json &args) {
  auto id = args::string_field(args, "effect_id");
  if (!id) id = args::string_field(args, "id");
  if (!id) return std::unexpected(std::move(id).error());
  return extension_ops::effect_params(*id);
}

MethodResult get_displays(NativeExtensionHost &, const json &) { return extension_ops::list_displays(); }

MethodResult get_audio_devices(NativeExtensionHost &, const json &) { return extension_ops::list_audio_devices(); }

}  // namespace

void add_catalog_methods(MethodTable &table) {
  table.add("get_effects", {nullptr, &list_effects_json});
  table.add("get_effect_params", {nullptr, &get_effect_params});
  table.add("get_displays", {nullptr, &get_displays});
  table.add("get_audio_devices", {nullptr, &get_audio_devices});
}

}  // namespace plugin::extension::native::methods
