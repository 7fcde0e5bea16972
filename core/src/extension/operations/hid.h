#pragma once

// The binding-neutral part of raw HID access: the rows of an enumeration in each binding's form.
// Both bindings use the same table of open devices; they differ only in the names of three keys.

#include <vector>

#include <nlohmann/json.hpp>

#include "extension/handles/hid_handles.h"

namespace extension_ops {

// Lua rows name the ids "vid", "pid" and "serial"; native rows "vendor_id", "product_id" and
// "serial_number".
enum class HidRowForm { Lua, Native };

// One object per interface, in the order of the scan: "path", the ids, the serial, "manufacturer",
// "product", "interface_number", "usage", "usage_page".
nlohmann::json hid_rows(const std::vector<plugin::extension::HidDeviceInfo>& rows, HidRowForm form);

}  // namespace extension_ops
