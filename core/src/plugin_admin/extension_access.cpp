/*
 * Adapts the administration functions to the access interface that extensions call. Each call
 * becomes a PluginAdminContext whose caller_extension_id is the calling extension's id. With that
 * id set, begin_change only tries the administration lock once, and the extension sync steps start
 * the caller itself through the deferred start. The call is then forwarded unchanged to the
 * matching admin function, and one shared instance serves every extension.
 */
#include "plugin_admin/extension_access.h"

#include "plugin_admin/file_operations.h"

namespace plugin::admin {

namespace {

using extension::AdminPluginKind;
using extension::PluginAdminCaller;

// Holds no state; every method builds a fresh context from the caller and forwards the call.
class ExtensionAdminAccess final : public extension::PluginAdminAccess {
 public:
  std::expected<void, std::string> set_plugins_enabled(const PluginAdminCaller& caller, AdminPluginKind kind,
                                                       const std::vector<std::string>& ids,
                                                       bool enabled) const override {
    const auto context = extension_admin_context(caller);
    // Effect breaks out to the call after the switch, so any kind value not listed falls back to
    // the effect operation.
    switch (kind) {
      case AdminPluginKind::Controller:
        return set_controller_plugins_enabled(context, ids, enabled);
      case AdminPluginKind::Extension:
        return set_extension_plugins_enabled(context, ids, enabled);
      case AdminPluginKind::Effect:
        break;
    }
    return set_effect_plugins_enabled(context, ids, enabled);
  }
  std::expected<nlohmann::json, std::string> install_plugins(const PluginAdminCaller& caller,
                                                             std::string_view session_id,
                                                             const std::vector<std::string>& ids) const override {
    return admin::install_plugins(extension_admin_context(caller), session_id, ids);
  }
  std::expected<void, std::string> delete_plugin(const PluginAdminCaller& caller, std::string_view id,
                                                 bool delete_data) const override {
    return admin::delete_plugin(extension_admin_context(caller), id, delete_data);
  }
  std::expected<void, std::string> reset_plugin(const PluginAdminCaller& caller, std::string_view id,
                                                bool reset_data) const override {
    return admin::reset_plugin(extension_admin_context(caller), id, reset_data);
  }
  std::expected<void, std::string> refresh_plugins(const PluginAdminCaller& caller) const override {
    return admin::refresh_plugins(extension_admin_context(caller));
  }
  std::filesystem::path plugin_dir(const PluginAdminCaller& caller,
                                   const std::optional<std::string>& id) const override {
    return admin::plugin_dir(extension_admin_context(caller), id);
  }
  std::filesystem::path plugin_data_dir(const PluginAdminCaller& caller, std::string_view id) const override {
    return admin::plugin_data_dir(extension_admin_context(caller), id);
  }
};

}  // namespace

PluginAdminContext extension_admin_context(const PluginAdminCaller& caller) {
  // Positional aggregate initialisation that must follow the field order of PluginAdminContext;
  // caller.manager fills the optional weak extension manager.
  return PluginAdminContext{caller.extension_id, caller.lighting,    caller.broadcaster,
                            caller.startup,      caller.manager,     caller.simple_mode};
}

std::shared_ptr<const extension::PluginAdminAccess> extension_admin_access() {
  // A function-local static built on the first call; every caller receives the same instance.
  static const auto access = std::make_shared<const ExtensionAdminAccess>();
  return access;
}

}  // namespace plugin::admin
