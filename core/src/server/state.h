#pragma once

// What every WebSocket connection and every method handler shares. Created once by the runtime and
// never changed afterwards; each member guards its own mutable state, so connections read it
// concurrently without a lock of its own.

#include <memory>

#include "api/dto/startup_status.h"
#include "manager/lighting_manager.h"
#include "profile/app_paths.h"
#include "server/capture_limits.h"
#include "server/event_broadcaster.h"
#include "server/state_fwd.h"
#include "shortcut/shortcut_controller.h"
#include "util/synchronized.h"

namespace plugin::extension {
class ExtensionManager;
}
namespace member_auth {
class MemberAuthService;
}

namespace server {

using SharedStartupStatus = std::shared_ptr<util::Synchronized<api::dto::CoreStartupStatusInfo>>;

struct ServerState {
  // The connection code reads only the shared configuration directory (the one holding "app.json").
  const std::shared_ptr<manager::LightingManager> manager;
  const std::shared_ptr<WsEventBroadcaster> broadcaster;
  const std::shared_ptr<plugin::extension::ExtensionManager> extension_manager;  // may be absent
  const std::shared_ptr<shortcut::ShortcutController> shortcuts;
  const std::shared_ptr<member_auth::MemberAuthService> member_auth;
  // Shared with the background start-up task, which alone writes it.
  const SharedStartupStatus startup_status;
  const bool plugin_mode = false;
  const profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
  // The screen-capture sampling limits.
  const std::shared_ptr<CaptureSamplingLimits> capture_limits;
};

}  // namespace server
