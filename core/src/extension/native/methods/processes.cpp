// The process methods of native extensions: spawn_process, is_process_alive, kill_process, over
// the extension's process table. Each checks, in order: the permission (the gate), the presence of
// the table, its arguments, then holds the table's lock for the operation, including the wait for
// a killed child.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/native/methods/handle_tables.h"
#include "util/try.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

constexpr std::string_view KIND = "process";

struct SpawnRequest {
  std::string command;
  std::vector<std::string> args;
  bool hidden = false;
  std::optional<std::string> working_dir;
};

// "executable" when it holds a string, else "path" when it does.
std::expected<std::string, std::string> command_arg(const json& args) {
  if (const json* executable = args::member(args, "executable"); executable != nullptr && executable->is_string()) {
    return executable->get<std::string>();
  }
  return args::string_field(args, "path");
}

// Absent or null: no arguments. Anything but an array of strings fails: dropping what cannot be
// passed would run another command than the one asked for.
std::expected<std::vector<std::string>, std::string> argument_list(const json& args) {
  const json* list = args::member(args, "args");
  if (list == nullptr || list->is_null()) return std::vector<std::string>();
  if (!list->is_array()) return std::unexpected(std::string("missing array field 'args'"));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json& element : *list) {
    if (!element.is_string()) return std::unexpected(std::string("field 'args' must contain only strings"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// "working_dir" when present, else "cwd"; only a string counts.
std::optional<std::string> working_dir_arg(const json& args) {
  const json* value = args::first_member(args, {"working_dir", "cwd"});
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<SpawnRequest, std::string> spawn_request(const json& args) {
  SpawnRequest request;
  request.command = TRY(command_arg(args));
  request.args = TRY(argument_list(args));
  const json* hidden = args::member(args, "hidden");
  request.hidden = hidden != nullptr && hidden->is_boolean() && hidden->get<bool>();
  request.working_dir = working_dir_arg(args);
  return request;
}

MethodResult spawn_process(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(table_present(host.tables.process, KIND));
  const SpawnRequest request = TRY(spawn_request(args));
  const auto handle = TRY(with_table(*table, KIND, [&](ProcessHandles& processes) {
    return processes.spawn(request.command, request.args, request.hidden, request.working_dir);
  }));
  return json{{"handle", handle}};
}

MethodResult is_process_alive(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(table_present(host.tables.process, KIND));
  return with_table(*table, KIND, [&](ProcessHandles& processes) -> MethodResult {
    const auto handle = TRY(args::usize_field(args, "handle"));
    const bool alive = TRY(processes.is_alive(handle));
    return json{{"alive", alive}};
  });
}

MethodResult kill_process(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(table_present(host.tables.process, KIND));
  return with_table(*table, KIND, [&](ProcessHandles& processes) -> MethodResult {
    const auto handle = TRY(args::usize_field(args, "handle"));
    TRY(processes.kill(handle));
    return nullptr;
  });
}

}  // namespace

void add_process_methods(MethodTable& table) {
  table.add("spawn_process", {&gate_process, &spawn_process});
  table.add("is_process_alive", {&gate_process, &is_process_alive});
  table.add("kill_process", {&gate_process, &kill_process});
}

}  // namespace plugin::extension::native::methods
