/*
 * Walks plug-in directories on disk and turns each usable manifest into a PluginPackage.
 * scan_from_sources scans every source alone through scan_plugin_packages_with_options, which
 * hands each root to collect_packages; that recursion stops at the first manifest.json on a path,
 * expanding a pack through collect_pack_packages and otherwise building one package in
 * try_load_package_from_raw. Each failure is warned and only that item is dropped.
 * resolve_scan_sources chooses which roots are scanned and in what order.
 */
#include "catalog/scan.h"

#include <system_error>

#include "logging/logging.h"
#include "record/text_file.h"
#include "util/atomic_file.h"

namespace plugin::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "corvane::plugin::scan";

// The error_code overloads turn a permission or I/O failure into false instead of an exception, so
// one bad path cannot abort the scan.
bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> try_read_manifest_raw(const fs::path& manifest_path) {
  auto text = record::read_text_file(manifest_path);
  if (!text) {
    logging::warn(target, "failed to read plugin manifest", {{"file", manifest_path}, {"err", text.error()}});
    return std::nullopt;
  }
  return std::move(*text);
}

// A manifest whose kind cannot be read is warned and counted as not a pack, so the caller falls
// through to the full plug-in reader.
bool manifest_is_pack(const std::string& raw, const fs::path& manifest_path) {
  auto kind = read_manifest_kind(raw);
  if (!kind) {
    logging::warn(target, "invalid plugin manifest JSON", {{"file", manifest_path}, {"err", kind.error()}});
    return false;
  }
  return kind->type == "pack";
}

// Four checks in order, each warning and giving up: the full manifest, the entry chosen for this
// platform, that entry resolved under dir, and a regular file there. The package is stamped User
// and not bundled; scan_from_sources overwrites both.
std::optional<PluginPackage> try_load_package_from_raw(const fs::path& dir, const fs::path& manifest_path,
                                                       std::string raw) {
  auto manifest = read_plugin_manifest(raw);
  if (!manifest) {
    logging::warn(target, "invalid plugin manifest JSON", {{"file", manifest_path}, {"err", manifest.error()}});
    return std::nullopt;
  }
  auto entry = manifest->entry.resolve_for_current_platform();
  if (!entry) {
    logging::warn(target, "invalid plugin entry platform map", {{"dir", dir}, {"err", entry.error()}});
    return std::nullopt;
  }
  auto entry_path = registry::resolve_plugin_subpath(dir, *entry, "Entry");
  if (!entry_path) {
    logging::warn(target, "invalid plugin entry path", {{"dir", dir}, {"err", entry_path.error()}});
    return std::nullopt;
  }
  if (!regular_file_at(*entry_path)) {
    logging::warn(target, "plugin entry not found in plugin dir", {{"dir", dir}, {"entry", *entry}});
    return std::nullopt;
  }
  return PluginPackage{dir, std::move(raw), std::move(*manifest), std::move(*entry_path), false, PluginSourceKind::User};
}

// Each listed plug-in is resolved under the pack directory and needs its own manifest.json; a
// failing entry is skipped and the rest are still tried, so a pack can yield fewer packages than
// it lists.
void collect_pack_packages(const fs::path& pack_dir, const fs::path& manifest_path, const std::string& raw,
                           std::vector<PluginPackage>& out) {
  auto pack = read_pack_manifest(raw);
  if (!pack) {
    logging::warn(target, "invalid plugin pack manifest JSON", {{"file", manifest_path}, {"err", pack.error()}});
    return;
  }
  if (pack->plugins.empty()) {
    logging::warn(target, "plugin pack contains no plugin entries", {{"dir", pack_dir}});
    return;
  }
  for (const auto& entry : pack->plugins) {
    auto dir = registry::resolve_plugin_subpath(pack_dir, entry.path(), "Pack plugin");
    if (!dir) {
      logging::warn(target, "invalid plugin path in pack manifest", {{"dir", pack_dir}, {"err", dir.error()}});
      continue;
    }
    const auto entry_manifest = *dir / "manifest.json";
    if (!regular_file_at(entry_manifest)) {
      logging::warn(target, "plugin pack entry does not contain manifest.json", {{"dir", *dir}});
      continue;
    }
    auto entry_raw = try_read_manifest_raw(entry_manifest);
    if (!entry_raw) continue;
    // Only one level of packs is expanded.
    if (manifest_is_pack(*entry_raw, entry_manifest)) {
      logging::warn(target, "nested plugin packs are not supported", {{"dir", *dir}});
      continue;
    }
    if (auto package = try_load_package_from_raw(*dir, entry_manifest, std::move(*entry_raw))) {
      out.push_back(std::move(*package));
    }
  }
}

// A directory holding manifest.json ends the descent there, whether or not it loads, so plug-ins
// inside a plug-in are never found. With max_depth 1 the source (depth 0) and its children (depth
// 1) are looked at; grandchildren at depth 2 return at once.
void collect_packages(const fs::path& dir, std::uint32_t depth, std::uint32_t max_depth,
                      std::vector<PluginPackage>& out) {
  if (depth > max_depth) return;
  const auto manifest_path = dir / "manifest.json";
  if (util::metadata_readable(manifest_path)) {
    auto raw = try_read_manifest_raw(manifest_path);
    if (!raw) return;
    if (manifest_is_pack(*raw, manifest_path)) {
      collect_pack_packages(dir, manifest_path, *raw, out);
    } else if (auto package = try_load_package_from_raw(dir, manifest_path, std::move(*raw))) {
      out.push_back(std::move(*package));
    }
    return;
  }
  auto entries = list_dir_sorted(dir);
  if (!entries) {
    logging::warn(target, "failed to read plugin dir", {{"dir", dir}, {"err", entries.error()}});
    return;
  }
  for (const auto& child : *entries) {
    if (directory_at(child)) collect_packages(child, depth + 1, max_depth, out);
  }
}

}  // namespace

// A failed create is only warned. A missing or unreadable directory is skipped without a record; a
// path that exists but is not a directory is warned.
std::vector<PluginPackage> scan_plugin_packages_with_options(std::span<const fs::path> dirs, std::uint32_t max_depth,
                                                             bool create_if_missing) {
  std::vector<PluginPackage> out;
  for (const auto& dir : dirs) {
    if (create_if_missing) {
      if (auto created = util::create_dir_all(dir); !created) {
        logging::warn(target, "failed to create plugin dir", {{"dir", dir}, {"err", util::os_error_text(created.error())}});
      }
    }
    if (!util::metadata_readable(dir)) continue;
    if (!directory_at(dir)) {
      logging::warn(target, "plugin scan source is not a directory", {{"dir", dir}});
      continue;
    }
    collect_packages(dir, 0, max_depth, out);
  }
  return out;
}

std::vector<PluginPackage> scan_from_sources(std::span<const PluginScanSource> sources) {
  std::vector<PluginPackage> out;
  for (const auto& source : sources) {
    const bool preinstalled = source.kind == PluginSourceKind::Preinstalled;
    // Preinstalled roots are never created, user and dev roots are; scanning each source alone
    // lets its own max_depth apply.
    auto found = scan_plugin_packages_with_options(std::span(&source.path, 1), source.max_depth, !preinstalled);
    for (auto& package : found) {
      package.source = source.kind;
      package.bundled = preinstalled;
      out.push_back(std::move(package));
    }
  }
  return out;
}

}  // namespace plugin::catalog

namespace plugin {

// The root is skipped when it equals the plugins directory as a path, so that directory is not
// scanned twice. Its "simple" and "built-in" subdirectories sit at depth 1 below the root, so
// their plug-ins at depth 2 are not reached through the root and appear once, through their own
// sources.
std::vector<catalog::PluginScanSource> resolve_scan_sources(const std::filesystem::path& base, bool simple_profile,
                                                            const std::optional<std::filesystem::path>& preinstalled_root) {
  using catalog::PluginSourceKind;
  const auto dirs = catalog::PluginDirs::resolve(base);
  std::vector<catalog::PluginScanSource> sources;
  if (!simple_profile) {
    sources.push_back({dirs.plugins, 1, PluginSourceKind::User});
    sources.push_back({dirs.dev, 1, PluginSourceKind::Dev});
  }
  if (!preinstalled_root || !util::metadata_readable(*preinstalled_root)) return sources;
  if (!simple_profile && *preinstalled_root != dirs.plugins) {
    sources.push_back({*preinstalled_root, 1, PluginSourceKind::Preinstalled});
  }
  for (const char* sub : {"simple", "built-in"}) {
    const auto path = *preinstalled_root / sub;
    if (util::metadata_readable(path)) sources.push_back({path, 1, PluginSourceKind::Preinstalled});
  }
  return sources;
}

std::vector<catalog::PluginScanSource> resolve_scan_sources(const std::filesystem::path& base, bool simple_profile) {
  return resolve_scan_sources(base, simple_profile, catalog::resolve_bundled_plugin_root());
}

}  // namespace plugin
