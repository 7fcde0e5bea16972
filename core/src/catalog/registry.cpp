/*
 * Keeps three process-wide registries of loaded plug-ins (controllers, effects, extensions), each
 * an immutable list held in a shared-mutex slot. A load filters scanned packages by manifest type
 * and runtime, then builds common metadata plus a kind-specific part. Duplicates and failures are
 * skipped with a log record, and failures also send a telemetry event with a coarse reason.
 * Readers take a shared_ptr snapshot, which keeps their list alive while a later load or replace
 * swaps in a new one. Loads keep a filled slot unless forced; replace_* and clear_registries set
 * slots directly.
 */
#include "catalog/registry.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "catalog/effect_manifest.h"
#include "catalog/text.h"
#include "logging/logging.h"
#include "telemetry/plugin_events.h"
#include "telemetry/telemetry.h"
#include "util/utf8.h"

namespace plugin::registry {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "corvane::plugin::catalog::registry";

// Readers copy the shared pointer under a shared lock, then read the const vector with no lock
// held.
template <class Entry>
class Slot {
 public:
  Snapshot<Entry> get() const {
    std::shared_lock lock(mutex_);
    // A cleared or never-set slot hands out one shared empty list instead of null, so callers can
    // always dereference a snapshot.
    if (!list_) return empty();
    return list_;
  }
  bool holds_entries() const {
    std::shared_lock lock(mutex_);
    // An empty list counts as holding nothing, so a load that found no plug-ins runs again on the
    // next unforced load.
    return list_ && !list_->empty();
  }
  void set(Snapshot<Entry> list) {
    std::unique_lock lock(mutex_);
    // The swap moves the old list into the parameter, so its possibly last release, which destroys
    // every entry, runs after the unlock.
    list_.swap(list);
    // the old list is released after the lock, with `list`
    lock.unlock();
  }

 private:
  static const Snapshot<Entry>& empty() {
    // A function-local static is built once on first use; the language makes that initialisation
    // thread-safe.
    static const Snapshot<Entry> instance = std::make_shared<const std::vector<Entry>>();
    return instance;
  }
  mutable std::shared_mutex mutex_;
  Snapshot<Entry> list_;
};

// Each slot is a function-local static, created on the first call that names it.
Slot<ControllerPluginMetadata>& controller_slot() {
  static Slot<ControllerPluginMetadata> slot;
  return slot;
}
Slot<EffectPluginMetadata>& effect_slot() {
  static Slot<EffectPluginMetadata> slot;
  return slot;
}
Slot<ExtensionPluginMetadata>& extension_slot() {
  static Slot<ExtensionPluginMetadata> slot;
  return slot;
}

std::string dir_text(const fs::path& dir) { return util::utf8_lossy(dir.native()); }

template <class Entry, class Load>
std::vector<Entry> collect_plugin_metadata(std::span<const PluginPackage> packages, std::string_view type,
                                           std::span<const PluginRuntime> runtimes, std::string_view label,
                                           Load load) {
  std::vector<Entry> out;
  // Ids that have already loaded; the transparent comparator lets string ids be looked up without
  // building a key.
  std::set<std::string, std::less<>> taken;
  for (const auto& package : packages) {
    // The type match is exact and case-sensitive. The runtime must appear in the caller's list, so
    // an empty list loads nothing.
    if (package.manifest.type != type) continue;
    const auto runtime = catalog::runtime_from_language(package.manifest.language);
    if (std::find(runtimes.begin(), runtimes.end(), runtime) == runtimes.end()) continue;
    const std::string& id = package.manifest.id;
    // The first loaded package with an id wins, in package order; later ones are logged and
    // skipped.
    if (taken.contains(id)) {
      logging::warn(LOG_TARGET, fmt::format("duplicate {} plugin id; skipping", label),
                    {{"id", id}, {"dir", dir_text(package.dir)}});
      continue;
    }
    // Common metadata, translations included, is built before the kind-specific load, even for a
    // package whose load then fails.
    auto entry = load(package, load_common_metadata(package));
    if (!entry) {
      logging::warn(LOG_TARGET, fmt::format("failed to load {} plugin", label),
                    {{"dir", dir_text(package.dir)}, {"err", entry.error()}});
      telemetry::track("diagnostic_plugin_load_failed",
                       telemetry::events::diagnostic_plugin_load_failed_props(
                           label, id, classify_plugin_load_error(entry.error())));
      continue;
    }
    // An id is taken only after a successful load, so a failing package does not block a later
    // package with the same id.
    taken.insert(id);
    logging::info(LOG_TARGET, fmt::format("loaded {} plugin", label),
                  {{"id", id}, {"name", package.manifest.name}, {"dir", dir_text(package.dir)}});
    out.push_back(*std::move(entry));
  }
  return out;
}

template <class Entry>
std::expected<void, std::string> load_registry(Slot<Entry>& slot, bool force, std::vector<Entry> (*collect)(
    std::span<const PluginPackage>, std::span<const PluginRuntime>), std::span<const PluginPackage> packages,
                                               std::span<const PluginRuntime> runtimes) {
  // Unless forced, a slot that holds entries is kept and no package is read. Every path here
  // returns success.
  if (!force && slot.holds_entries()) return {};
  // The collected vector is frozen into a const shared list before it is published, so readers
  // never see it change.
  auto list = std::make_shared<const std::vector<Entry>>(collect(packages, runtimes));
  slot.set(std::move(list));
  return {};
}

}  // namespace

Snapshot<ControllerPluginMetadata> list_controller_plugins() { return controller_slot().get(); }
Snapshot<EffectPluginMetadata> list_effect_plugins() { return effect_slot().get(); }
Snapshot<ExtensionPluginMetadata> list_extension_plugins() { return extension_slot().get(); }

// Returns a copy of the first entry with the id; the copy's parameter list is the same shared
// pointer.
std::optional<EffectPluginMetadata> find_effect_plugin(std::string_view id) {
  // The snapshot keeps the list alive through the scan even if a load replaces it meanwhile.
  const auto snapshot = list_effect_plugins();
  for (const auto& entry : *snapshot) {
    if (entry.common.id == id) return entry;
  }
  return std::nullopt;
}

PluginCommonMetadata load_common_metadata(const PluginPackage& package) {
  const auto& m = package.manifest;
  PluginCommonMetadata common;
  common.id = m.id;
  common.version = m.version;
  common.name = m.name;
  common.publisher = m.publisher;
  common.description = m.description;
  common.repository = m.repository;
  common.license = m.license;
  common.language = m.language;
  common.runtime = catalog::runtime_from_language(m.language);
  common.abi = m.abi;
  common.permissions = m.permissions;
  common.dir = package.dir;
  common.entry = package.entry_path;
  // Translation files are read from the plug-in directory here, so every load reads them again.
  common.locales = ::locales::load_locales(package, package.dir);
  common.bundled = package.bundled;
  common.source = package.source;
  return common;
}

std::expected<ControllerPluginMetadata, std::string> load_controller_package(const PluginPackage& package,
                                                                             PluginCommonMetadata common) {
  // The match section is read again from the raw manifest text, because the common manifest reader
  // skips it.
  auto spec = catalog::read_controller_match(package.manifest_raw);
  if (!spec) return std::unexpected(std::move(spec).error());
  return ControllerPluginMetadata{std::move(common), *std::move(spec)};
}

std::expected<EffectPluginMetadata, std::string> load_effect_package(const PluginPackage& package,
                                                                     PluginCommonMetadata common) {
  auto section = catalog::read_effect_section(package.manifest_raw);
  if (!section) return std::unexpected(std::move(section).error());
  // Parameters move into a const shared list that every copy of this entry shares.
  return EffectPluginMetadata{std::move(common), std::move(section->category), std::move(section->icon),
                              std::make_shared<const std::vector<catalog::EffectParam>>(std::move(section->params))};
}

std::expected<ExtensionPluginMetadata, std::string> load_extension_package(const PluginPackage& package,
                                                                           PluginCommonMetadata common) {
  const auto& m = package.manifest;
  std::optional<catalog::ExtensionPageSource> page;
  // Declaring both is an error; declaring neither leaves the extension without a page.
  if (m.page && m.page_url) {
    return std::unexpected(fmt::format("Extension '{}' must not declare both 'page' and 'page_url'", m.id));
  }
  if (m.page_url) {
    if (!m.page_url->starts_with("http://") && !m.page_url->starts_with("https://")) {
      return std::unexpected(fmt::format("Extension page_url must use http:// or https:// scheme, got: {}", *m.page_url));
    }
    page = catalog::ExtensionPageSource{catalog::ExtensionPageKind::Url, *m.page_url};
  } else if (m.page) {
    // The page is resolved against the plug-in directory, and a resolution error becomes the load
    // error.
    auto path = ::registry::resolve_plugin_subpath(package.dir, *m.page, "Extension page");
    if (!path) return std::unexpected(std::move(path).error());
    std::error_code ec;
    // With an error code, is_regular_file returns false on failure, so a filesystem error reads as
    // a missing page.
    if (!fs::is_regular_file(*path, ec)) {
      return std::unexpected(fmt::format("Declared extension page '{}' does not exist", dir_text(*path)));
    }
    page = catalog::ExtensionPageSource{catalog::ExtensionPageKind::Path, dir_text(*path)};
  }
  return ExtensionPluginMetadata{std::move(common), m.native, std::move(page)};
}

std::vector<ControllerPluginMetadata> collect_controller_metadata(std::span<const PluginPackage> packages,
                                                                  std::span<const PluginRuntime> runtimes) {
  return collect_plugin_metadata<ControllerPluginMetadata>(packages, "controller", runtimes, "controller",
                                                           load_controller_package);
}

std::vector<EffectPluginMetadata> collect_effect_metadata(std::span<const PluginPackage> packages,
                                                          std::span<const PluginRuntime> runtimes) {
  return collect_plugin_metadata<EffectPluginMetadata>(packages, "effect", runtimes, "effect", load_effect_package);
}

std::vector<ExtensionPluginMetadata> collect_extension_metadata(std::span<const PluginPackage> packages,
                                                                std::span<const PluginRuntime> runtimes) {
  return collect_plugin_metadata<ExtensionPluginMetadata>(packages, "extension", runtimes, "extension",
                                                          load_extension_package);
}

std::expected<void, std::string> load_controller_registry(std::span<const PluginPackage> packages, bool force,
                                                          std::span<const PluginRuntime> runtimes) {
  return load_registry(controller_slot(), force, collect_controller_metadata, packages, runtimes);
}

std::expected<void, std::string> load_effect_registry(std::span<const PluginPackage> packages, bool force,
                                                      std::span<const PluginRuntime> runtimes) {
  return load_registry(effect_slot(), force, collect_effect_metadata, packages, runtimes);
}

std::expected<void, std::string> load_extension_registry(std::span<const PluginPackage> packages, bool force,
                                                         std::span<const PluginRuntime> runtimes) {
  return load_registry(extension_slot(), force, collect_extension_metadata, packages, runtimes);
}

std::string classify_plugin_load_error(std::string_view error) {
  // Tests run in table order on the lower-cased text, and the first substring found wins. "Invalid
  // manifest JSON: ..." gives "manifest" even if it also names an entry.
  const std::string lower = catalog::ascii_lower(error);
  static constexpr std::pair<std::string_view, std::string_view> tests[] = {
      {"manifest", "manifest"}, {"entry", "entry_missing"}, {"main.lua", "entry_missing"},
      {"not found", "entry_missing"}, {"permission", "permission"}, {"native", "native"},
      {"dll", "native"}, {"so", "native"}, {"lua", "script"}, {"script", "script"},
  };
  // Needles are plain substrings, not words: "so" is found inside any longer word that contains
  // it.
  for (const auto& [needle, reason] : tests) {
    if (lower.find(needle) != std::string::npos) return std::string(reason);
  }
  return "other";
}

// Publishes the entries as given, with none of a load's filtering, duplicate checks or logging.
void replace_controller_plugins(std::vector<ControllerPluginMetadata> entries) {
  controller_slot().set(std::make_shared<const std::vector<ControllerPluginMetadata>>(std::move(entries)));
}
void replace_effect_plugins(std::vector<EffectPluginMetadata> entries) {
  effect_slot().set(std::make_shared<const std::vector<EffectPluginMetadata>>(std::move(entries)));
}
void replace_extension_plugins(std::vector<ExtensionPluginMetadata> entries) {
  extension_slot().set(std::make_shared<const std::vector<ExtensionPluginMetadata>>(std::move(entries)));
}
// Null empties each slot. The list functions then return the shared empty list, and the next
// unforced load reads packages again.
void clear_registries() {
  controller_slot().set(nullptr);
  effect_slot().set(nullptr);
  extension_slot().set(nullptr);
}

}  // namespace plugin::registry
