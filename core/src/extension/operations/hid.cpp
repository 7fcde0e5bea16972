/*
 * Turns HID enumeration rows into a JSON array with one object per row, in input order. The
 * binding form chooses the names of three keys; the other keys and every value are the same in
 * both forms.
 */
#include "extension/operations/hid.h"

namespace extension_ops {

nlohmann::json hid_rows(const std::vector<plugin::extension::HidDeviceInfo>& rows, HidRowForm form) {
  const bool lua = form == HidRowForm::Lua;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    out.push_back({{"path", row.path},
                   {lua ? "vid" : "vendor_id", row.vid},
                   {lua ? "pid" : "product_id", row.pid},
                   {lua ? "serial" : "serial_number", row.serial},
                   {"manufacturer", row.manufacturer},
                   {"product", row.product},
                   {"interface_number", row.interface_number},
                   {"usage", row.usage},
                   {"usage_page", row.usage_page}});
  }
  return out;
}

}  // namespace extension_ops
