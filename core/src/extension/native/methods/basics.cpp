// The basic methods of native extensions: the system report, the facts about
// the extension, its directories and the page messages. They read their
// arguments and hand over to the binding-neutral operations; the replies are
// computed afresh at every call.

#include "extension/operations/basics.h"

#include <string>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "record/record.h"
#include "resource/system_info/system_info.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

MethodResult system_info_report(NativeExtensionHost &, const json &) {
  const auto info = system_info::get();
  if (!info) return nullptr;
  try {
    return record::to_value(*info);
  } catch (const std::exception &e) {
    return std::unexpected(std::string(e.what()));
  }
}

MethodResult plugin_info(NativeExtensionHost &host, const json &) {
  return extension_ops::plugin_facts(host.metadata, extension_ops::FactsForm::Native);
}

MethodResult data_dir(NativeExtensionHost &host, const json &) {
  const auto config_dir = host.lighting ? host.lighting->config_dir : std::filesystem::path();
  return extension_ops::prepare_data_dir(host.metadata, config_dir, "failed to create native extension data directory");
}

MethodResult resource_dir(NativeExtensionHost &host, const json &) {
  return extension_ops::resource_dir(host.metadata);
}

// The whole argument object is the payload.
MethodResult page_emit(NativeExtensionHost &host, const json &args) {
  extension_ops::page_emit(host.broadcaster, host.plugin_id, args);
  return nullptr;
}

// The target from "ext_id" when present, else from "extId"; the key used must
// hold a string.
MethodResult ext_page_send(NativeExtensionHost &host, const json &args) {
  const std::string_view key = args::member(args, "ext_id") == nullptr && args::member(args, "extId") != nullptr
                                   ? std::string_view("extId")
                                   : std::string_view("ext_id");
  auto target = args::string_field(args, key);
  if (!target) return std::unexpected(std::move(target).error());
  const json *data = args::member(args, "data");
  if (auto sent = extension_ops::ext_page_send(host.manager, *target, data != nullptr ? *data : json(nullptr)); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return nullptr;
}

}  // namespace

void add_basic_methods(MethodTable &table) {
  table.add_aliases({"system", "system.info", "get_system_info"}, {&gate_system_info, &system_info_report});
  table.add("plugin.info", {nullptr, &plugin_info});
  table.add_aliases({"data_dir", "plugin.data_dir"}, {nullptr, &data_dir});
  table.add_aliases({"resource_dir", "plugin.resource_dir"}, {nullptr, &resource_dir});
  table.add("page_emit", {nullptr, &page_emit});
  table.add("ext_page_send", {nullptr, &ext_page_send});
}

}  // namespace plugin::extension::native::methods
