#include "plugin/plugin.h"

#include "logging/logging.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/controller/lua_controller.h"
#include "plugin/runtime/lua/effect/register.h"
#include "plugin/runtime/load.h"
#include "plugin/runtime/native_c/register.h"

namespace plugin {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::plugin";

std::expected<void, std::string> load_all(const std::vector<catalog::PluginScanSource>& sources, bool force) {
  const auto packages = catalog::scan_from_sources(sources);
  if (auto r = load_effect_plugins_from_packages(packages, force); !r) return r;
  if (auto r = load_controller_plugins_from_packages(packages, force); !r) return r;
  return load_extension_plugins_from_packages(packages, force);
}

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
  runtime::seal_runtime_lists();
}

std::expected<void, std::string> init(const std::vector<catalog::PluginScanSource>& sources) {
  return load_all(sources, false);
}

std::expected<void, std::string> reload(const std::vector<catalog::PluginScanSource>& sources) {
  return load_all(sources, true);
}

}  // namespace plugin
