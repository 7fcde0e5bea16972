/*
 * Replaces a device diagnostics list only when it differs, holding the revision at the 64-bit
 * maximum instead of letting it wrap.
 */
#include "api/dto/startup_status.h"

#include <limits>

namespace api::dto {

bool DeviceDiagnosticsReport::replace_diagnostics(std::vector<DeviceDiagnosticInfo> found) {
  if (found == diagnostics) return false;
  diagnostics = std::move(found);
  if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
  return true;
}

}  // namespace api::dto
