#pragma once

// Moves the per-output entries of a device file to new output ids. Output ids are the controller's
// choice: after a switch to another controller, or when a controller reports its outputs anew, the
// same physical outputs can come back under other ids. The outputs the device had before a rebind
// are paired with those it has after it (same id first, then by shape, then the one left over),
// and the stored layouts and effect entries of each paired old id move to its new id.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "manager/scope/config.h"
#include "manager/store/persisted.h"

namespace manager {

// Old output id to new, only for ids that changed.
using OutputIdRemap = std::unordered_map<std::string, std::string>;

// Pairs `old_outputs` with `new_outputs` and renames the device section's layouts and the effects
// section's output entries of every pair in `stored`. A moved entry wins over a stale one already
// stored under its new id; the stale one is dropped with a warning naming `port` and the id, so no
// id is ever held twice. Pure apart from that warning; the result does not depend on list order.
OutputIdRemap remap_persisted_output_ids(persisted::PersistedDeviceConfig& stored,
                                         std::span<const config::OutputConfig> old_outputs,
                                         std::span<const config::OutputConfig> new_outputs,
                                         std::string_view port = {});

}  // namespace manager
