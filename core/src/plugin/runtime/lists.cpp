/*
 * Holds the process-wide runtime lists behind one function-local static, so they exist from first
 * use whatever the initialisation order across files. Registration goes through `add`, which
 * refuses duplicates and anything after the seal flag is set. Lookups return the first record with
 * a matching runtime. `ScopedRuntimes` writes straight into the same vectors, inserting at the
 * front and skipping both checks, and its destructor removes as many front records as it inserted.
 */
#include "plugin/runtime/lists.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace plugin::runtime {
namespace {

struct Lists {
  std::vector<EffectRuntimeMetadata> effects;
  std::vector<ControllerRuntimeMetadata> controllers;
  std::vector<ExtensionRuntimeMetadata> extensions;
  // Atomic because the seal is read by `add` and `runtime_lists_sealed`. The release store pairs
  // with the acquire loads, so a thread that sees the flag set also sees the finished vectors.
  std::atomic<bool> sealed{false};
};

Lists& lists() {
  static Lists instance;
  return instance;
}

// A linear scan that returns the first match, which is what lets records inserted at the front
// shadow later ones of the same runtime.
template <class Record>
const Record* find_in(const std::vector<Record>& list, PluginRuntime runtime) {
  for (const auto& record : list) {
    if (record.runtime == runtime) return &record;
  }
  return nullptr;
}

template <class Record>
std::vector<PluginRuntime> runtimes_of(const std::vector<Record>& list) {
  std::vector<PluginRuntime> out;
  out.reserve(list.size());
  for (const auto& record : list) out.push_back(record.runtime);
  return out;
}

template <class Record>
std::expected<void, std::string> add(std::vector<Record>& list, Record record, std::string_view kind) {
  if (lists().sealed.load(std::memory_order_acquire)) {
    return std::unexpected(fmt::format("{} runtime '{}' registered after start-up", kind,
                                       catalog::runtime_text(record.runtime)));
  }
  // A second record for the same runtime in one list is refused, so outside `ScopedRuntimes` each
  // runtime appears at most once per list.
  if (find_in(list, record.runtime) != nullptr) {
    return std::unexpected(fmt::format("{} runtime '{}' is already registered", kind,
                                       catalog::runtime_text(record.runtime)));
  }
  list.push_back(std::move(record));
  return {};
}

template <class Record>
void drop_front(std::vector<Record>& list, std::size_t count) {
  // The count is clamped to the list size, so asking for more than the list holds empties it
  // rather than running past the end.
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
}

}  // namespace

const std::vector<EffectRuntimeMetadata>& effect_runtimes() { return lists().effects; }
const std::vector<ControllerRuntimeMetadata>& controller_runtimes() { return lists().controllers; }
const std::vector<ExtensionRuntimeMetadata>& extension_runtimes() { return lists().extensions; }

const EffectRuntimeMetadata* find_effect_runtime(PluginRuntime runtime) { return find_in(lists().effects, runtime); }
const ControllerRuntimeMetadata* find_controller_runtime(PluginRuntime runtime) {
  return find_in(lists().controllers, runtime);
}
const ExtensionRuntimeMetadata* find_extension_runtime(PluginRuntime runtime) {
  return find_in(lists().extensions, runtime);
}

std::vector<PluginRuntime> effect_supported_runtimes() { return runtimes_of(lists().effects); }
std::vector<PluginRuntime> controller_supported_runtimes() { return runtimes_of(lists().controllers); }
std::vector<PluginRuntime> extension_supported_runtimes() { return runtimes_of(lists().extensions); }

std::expected<void, std::string> register_effect_runtime(EffectRuntimeMetadata record) {
  return add(lists().effects, std::move(record), "effect");
}
std::expected<void, std::string> register_controller_runtime(ControllerRuntimeMetadata record) {
  return add(lists().controllers, std::move(record), "controller");
}
std::expected<void, std::string> register_extension_runtime(ExtensionRuntimeMetadata record) {
  return add(lists().extensions, std::move(record), "extension");
}

void seal_runtime_lists() { lists().sealed.store(true, std::memory_order_release); }
bool runtime_lists_sealed() { return lists().sealed.load(std::memory_order_acquire); }

// Removing from the front undoes exactly this object's insertions only if every later front
// insertion was undone first, so nested objects must be destroyed in reverse order of creation.
ScopedRuntimes::~ScopedRuntimes() {
  drop_front(lists().effects, effects_);
  drop_front(lists().controllers, controllers_);
  drop_front(lists().extensions, extensions_);
}

ScopedRuntimes& ScopedRuntimes::effect(PluginRuntime runtime, EffectFactory factory) {
  auto& list = lists().effects;
  // Inserted at the front so that `find_in` sees it before a registered record of the same
  // runtime; neither the seal nor the duplicate check applies here.
  list.insert(list.begin(), EffectRuntimeMetadata{runtime, std::move(factory)});
  ++effects_;
  return *this;
}

ScopedRuntimes& ScopedRuntimes::controller(PluginRuntime runtime, ControllerFactory factory) {
  auto& list = lists().controllers;
  list.insert(list.begin(), ControllerRuntimeMetadata{runtime, std::move(factory)});
  ++controllers_;
  return *this;
}

ScopedRuntimes& ScopedRuntimes::extension(PluginRuntime runtime, ExtensionThreadEntry entry) {
  auto& list = lists().extensions;
  list.insert(list.begin(), ExtensionRuntimeMetadata{runtime, entry});
  ++extensions_;
  return *this;
}

}  // namespace plugin::runtime

namespace plugin::effect {
std::vector<catalog::PluginRuntime> supported_runtimes() { return runtime::effect_supported_runtimes(); }
}  // namespace plugin::effect
