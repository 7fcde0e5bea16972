/*
 * Writes a device setting as one JSON object: the kind's tag as "type", then the key, the label,
 * the optional group and the chosen kind's fields.
 */
#include "api/dto/device_setting_info.h"

#include "api/dto/tagged.h"

nlohmann::ordered_json record::Codec<api::dto::DeviceConfigParamInfo>::write(const api::dto::DeviceConfigParamInfo& param) {
  auto out = nlohmann::ordered_json::object();
  out["type"] = std::string(api::dto::tag_of(param.kind));
  out["key"] = param.key;
  out["label"] = record::to_ordered(param.label);
  api::dto::put_unless_none(out, "group", param.group);
  api::dto::append_alternative(out, param.kind);
  return out;
}
