#pragma once

// The administration as extensions run it: every operation with the calling extension as the
// acting one, so an extension never waits for the administration lock and its own stop and start
// are handled as a self-change. The program hands it to the extension manager at start-up.

#include <memory>

#include "extension/plugin_admin_access.h"
#include "plugin_admin/admin.h"

namespace plugin::admin {

// The administration context of an extension's call.
PluginAdminContext extension_admin_context(const extension::PluginAdminCaller& caller);

std::shared_ptr<const extension::PluginAdminAccess> extension_admin_access();

}  // namespace plugin::admin
