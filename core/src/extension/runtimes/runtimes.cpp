#include "extension/runtimes/runtimes.h"

#include <expected>
#include <string>

#include "extension/lua/thread.h"
#include "extension/native/native_extension.h"
#include "logging/logging.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/controller/lua_controller.h"
#include "plugin/runtime/lua/effect/register.h"
#include "plugin/runtime/native_c/register.h"

namespace plugin {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::plugin";

// A refused registration is a programming error of the runtime module; it is logged, and the
// runtime's plug-ins simply stay out of the registries.
void report(std::expected<void, std::string> result) {
  if (!result) logging::error(LOG_TARGET, "plugin runtime registration refused", {{"err", result.error()}});
}

}  // namespace

void register_plugin_runtimes() {
  if (runtime::runtime_lists_sealed()) return;
  // Each runtime module's registration function is called here.
  report(native_c::register_effect_runtime());
  report(native_c::register_controller_runtime());
  report(lua_effect::register_effect_runtime());
  report(lua_controller::register_controller_runtime());
  report(lua_extension::register_extension_runtime());
  report(extension::native::register_native_extension_runtime());
  runtime::seal_runtime_lists();
}

}  // namespace plugin
