/*
 * Finds plug-in packages on disk. resolve_scan_sources picks the roots to search and their kinds,
 * and scan_from_sources walks each root with collect_packages. collect_packages stops at the first
 * directory holding a manifest.json and otherwise descends into subdirectories up to max_depth. A
 * manifest whose type is "pack" expands into the directories it lists, each loaded as an ordinary
 * plug-in. Every failure is logged under LOG_TARGET and skips only that package, and each result
 * is tagged with its source kind at the end.
 */
#include "plugin/catalog/scan.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"
#include "record/error.h"
#include "record/text_file.h"
#include "util/hashing.h"
#include "util/utf8.h"

namespace plugin::catalog {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "corvane::plugin::catalog::scan";

// Paths are logged as lossy UTF-8 so that non-UTF-8 names can still be printed.
std::string text(const fs::path& path) { return util::utf8_lossy(path.native()); }

// Whether the path's metadata can be read, whatever it is.
bool metadata_readable(const fs::path& path) {
  // A status error and a not_found result both count as unreadable; any existing entry, whether
  // file or directory, counts as readable.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::optional<std::string> try_read_manifest_raw(const fs::path& manifest) {
  std::error_code ec;
  // A directory named manifest.json is reported with a fixed message instead of being opened. In
  // every failure case the error is logged and the caller gets none.
  std::expected<std::string, std::string> bytes =
      fs::is_directory(manifest, ec) ? std::unexpected(std::string("Is a directory (os error 21)"))
                                     : record::read_text_file(manifest);
  if (!bytes) {
    logging::warn(LOG_TARGET, "failed to read plugin manifest", {{"file", text(manifest)}, {"err", bytes.error()}});
    return std::nullopt;
  }
  return *std::move(bytes);
}

bool manifest_is_pack(const std::string& raw, const fs::path& manifest) {
  // A manifest whose kind cannot be decoded is treated as not a pack. The caller then tries it as
  // a plug-in, which logs its own error.
  auto kind = read_manifest_kind(raw);
  if (!kind) {
    logging::warn(LOG_TARGET, "invalid plugin manifest JSON", {{"file", text(manifest)}, {"err", kind.error()}});
    return false;
  }
  return *kind == "pack";
}

// Each step logs and gives none on failure: decode the manifest, pick this platform's entry,
// resolve it under dir, then require it to be a regular file. The package starts as a non-bundled
// User one; scan_from_sources overwrites both of these values.
std::optional<PluginPackage> try_load_package_from_raw(const fs::path& dir, const fs::path& manifest_path,
                                                       std::string raw) {
  auto manifest = read_plugin_manifest(raw);
  if (!manifest) {
    logging::warn(LOG_TARGET, "invalid plugin manifest JSON", {{"file", text(manifest_path)}, {"err", manifest.error()}});
    return std::nullopt;
  }
  auto entry = manifest->entry.resolve_for_current_platform();
  if (!entry) {
    logging::warn(LOG_TARGET, "invalid plugin entry platform map", {{"dir", text(dir)}, {"err", entry.error()}});
    return std::nullopt;
  }
  auto entry_path = ::registry::resolve_plugin_subpath(dir, *entry, "Entry");
  if (!entry_path) {
    logging::warn(LOG_TARGET, "invalid plugin entry path", {{"dir", text(dir)}, {"err", entry_path.error()}});
    return std::nullopt;
  }
  std::error_code ec;
  // The error code is ignored, so an entry that cannot be checked counts as missing.
  if (!fs::is_regular_file(*entry_path, ec)) {
    logging::warn(LOG_TARGET, "plugin entry not found in plugin dir", {{"dir", text(dir)}, {"entry", *entry}});
    return std::nullopt;
  }
  return PluginPackage{dir, std::move(raw), *std::move(manifest), *std::move(entry_path), false, PluginSourceKind::User};
}

struct PackEntry {
  std::string path;
};

struct PackManifest {
  std::string id;
  std::string name;
  std::string publisher;
  std::vector<PackEntry> plugins;
};

}  // namespace
}  // namespace plugin::catalog

template <>
struct record::Codec<plugin::catalog::PackEntry> {
  static std::string expecting() { return "untagged enum PluginPackEntry"; }
  // A pack entry is either a path string or an object. In an object, the first "path" member whose
  // value is a string is taken and all other members are ignored.
  static Status read(NodeRef node, plugin::catalog::PackEntry& out) {
    if (node.kind() == Kind::String) {
      out.path = std::string(node.text());
      return {};
    }
    if (node.kind() == Kind::Object) {
      for (const auto& member : node.members()) {
        if (member.key == "path" && member.value.kind() == Kind::String) {
          out.path = std::string(member.value.text());
          return {};
        }
      }
    }
    return std::unexpected(with_position("data did not match any variant of untagged enum PluginPackEntry", node.end()));
  }
};

template <>
struct record::Record<plugin::catalog::PackManifest> {
  using R = plugin::catalog::PackManifest;
  static constexpr std::string_view name = "PluginPackManifest";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("publisher", &R::publisher),
      field("plugins", &R::plugins).defaulted(),
  };
};

namespace plugin::catalog {
namespace {

void collect_pack_packages(const fs::path& pack_dir, const fs::path& manifest_path, const std::string& raw,
                           std::vector<PluginPackage>& out) {
  // A parse failure and an empty "plugins" list both log a warning and add nothing.
  auto pack = record::from_text<PackManifest>(raw);
  if (!pack) {
    logging::warn(LOG_TARGET, "invalid plugin pack manifest JSON", {{"file", text(manifest_path)}, {"err", pack.error()}});
    return;
  }
  if (pack->plugins.empty()) {
    logging::warn(LOG_TARGET, "plugin pack contains no plugin entries", {{"dir", text(pack_dir)}});
    return;
  }
  for (const auto& entry : pack->plugins) {
    // Each listed path resolves relative to the pack directory. A bad entry is skipped and the
    // remaining entries still load.
    auto dir = ::registry::resolve_plugin_subpath(pack_dir, entry.path, "Pack plugin");
    if (!dir) {
      logging::warn(LOG_TARGET, "invalid plugin path in pack manifest", {{"dir", text(pack_dir)}, {"err", dir.error()}});
      continue;
    }
    const fs::path manifest = *dir / "manifest.json";
    std::error_code ec;
    if (!fs::is_regular_file(manifest, ec)) {
      logging::warn(LOG_TARGET, "plugin pack entry does not contain manifest.json", {{"dir", text(*dir)}});
      continue;
    }
    auto entry_raw = try_read_manifest_raw(manifest);
    if (!entry_raw) continue;
    // Packs nest only one level: a listed directory whose manifest is itself a pack is skipped.
    if (manifest_is_pack(*entry_raw, manifest)) {
      logging::warn(LOG_TARGET, "nested plugin packs are not supported", {{"dir", text(*dir)}});
      continue;
    }
    if (auto package = try_load_package_from_raw(*dir, manifest, *std::move(entry_raw))) out.push_back(*std::move(package));
  }
}

void collect_packages(const fs::path& dir, std::uint32_t depth, std::uint32_t max_depth,
                      std::vector<PluginPackage>& out) {
  // With max_depth 1, a source at depth 0 and its children at depth 1 are searched. Grandchildren
  // are at depth 2 and return here.
  if (depth > max_depth) return;
  const fs::path manifest = dir / "manifest.json";
  std::error_code ec;
  // A directory with a manifest is a leaf: whatever happens to that manifest, its subdirectories
  // are not searched.
  if (metadata_readable(manifest)) {
    auto raw = try_read_manifest_raw(manifest);
    if (!raw) return;
    if (manifest_is_pack(*raw, manifest)) {
      collect_pack_packages(dir, manifest, *raw, out);
    } else if (auto package = try_load_package_from_raw(dir, manifest, *std::move(raw))) {
      out.push_back(*std::move(package));
    }
    return;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::warn(LOG_TARGET, "failed to read plugin dir", {{"dir", text(dir)}, {"err", ec.message()}});
    return;
  }
  std::vector<fs::path> children;
  // An error while advancing stops the listing but keeps the children already collected.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code child_ec;
    if (fs::is_directory(it->path(), child_ec)) children.push_back(it->path());
  }
  // Byte order of the names, so which of two same-id plug-ins wins does not depend on the file system.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) collect_packages(child, depth + 1, max_depth, out);
}

}  // namespace

// dev sits inside plugins, so a depth-1 scan of plugins visits dev as a child but does not reach
// the packages under it.
PluginDirs PluginDirs::resolve(const fs::path& base_dir) {
  PluginDirs dirs;
  dirs.plugins = base_dir / "plugins";
  dirs.dev = dirs.plugins / "dev";
  dirs.data = base_dir / "data";
  return dirs;
}

// Installed plug-ins live under plugins_dir in a directory named by hashing::plugin_install_hash
// of the id, not by the id itself.
fs::path resolve_plugin_install_dir(const fs::path& plugins_dir, std::string_view id) {
  return plugins_dir / hashing::plugin_install_hash(id);
}

fs::path resolve_plugin_data_dir(const fs::path& base_dir, std::string_view id) {
  return base_dir / "data" / hashing::plugin_install_hash(id);
}

fs::path resolve_plugin_runtime_data_dir(const fs::path& base_dir, std::string_view id, const fs::path& plugin_dir,
                                         PluginSourceKind source) {
  // Dev plug-ins keep their data beside their own files. Every other kind uses base_dir/data under
  // the same hashed name as its install directory.
  if (source == PluginSourceKind::Dev) return plugin_dir / "data";
  return resolve_plugin_data_dir(base_dir, id);
}

std::vector<PluginScanSource> resolve_scan_sources(const fs::path& base_dir, bool simple_profile,
                                                   const std::optional<fs::path>& preinstalled_root) {
  const auto dirs = PluginDirs::resolve(base_dir);
  std::vector<PluginScanSource> sources;
  // An absent or unreadable preinstalled root disables every preinstalled source, its sub-roots
  // included.
  const bool root_usable = preinstalled_root && metadata_readable(*preinstalled_root);
  auto add_sub_roots = [&] {
    for (const char* sub : {"simple", "built-in"}) {
      if (metadata_readable(*preinstalled_root / sub)) sources.push_back({*preinstalled_root / sub, 1, PluginSourceKind::Preinstalled});
    }
  };
  // The simple profile scans only the preinstalled "simple" and "built-in" sub-roots, never the
  // user or dev directories.
  if (simple_profile) {
    if (root_usable) add_sub_roots();
    return sources;
  }
  // Sources are added in this order: user, dev, preinstalled root, then its sub-roots.
  // scan_from_sources keeps this order in its output.
  sources.push_back({dirs.plugins, 1, PluginSourceKind::User});
  sources.push_back({dirs.dev, 1, PluginSourceKind::Dev});
  if (!root_usable) return sources;
  // Skipped when the preinstalled root is the plugins directory itself, so those packages are not
  // found twice.
  if (*preinstalled_root != dirs.plugins) sources.push_back({*preinstalled_root, 1, PluginSourceKind::Preinstalled});
  add_sub_roots();
  return sources;
}

std::vector<PluginPackage> scan_plugin_packages_with_options(const std::vector<fs::path>& dirs,
                                                             std::uint32_t max_depth, bool create_if_missing) {
  std::vector<PluginPackage> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (create_if_missing) {
      // A creation failure is logged, but the directory is still checked below because it may
      // already exist.
      fs::create_directories(dir, ec);
      if (ec) logging::warn(LOG_TARGET, "failed to create plugin dir", {{"dir", text(dir)}, {"err", ec.message()}});
    }
    const auto status = fs::status(dir, ec);
    // A directory whose status cannot be read is skipped without a log entry.
    if (ec) continue;
    if (!fs::is_directory(status)) {
      logging::warn(LOG_TARGET, "plugin scan source is not a directory", {{"dir", text(dir)}});
      continue;
    }
    collect_packages(dir, 0, max_depth, out);
  }
  return out;
}

std::vector<PluginPackage> scan_from_sources(const std::vector<PluginScanSource>& sources) {
  std::vector<PluginPackage> out;
  for (const auto& source : sources) {
    // Preinstalled roots are never created; user and dev directories are.
    auto found = scan_plugin_packages_with_options({source.path}, source.max_depth,
                                                   source.kind != PluginSourceKind::Preinstalled);
    // The kind and bundled flag set by try_load_package_from_raw are replaced with the source's
    // values.
    for (auto& package : found) {
      package.source = source.kind;
      package.bundled = source.kind == PluginSourceKind::Preinstalled;
      out.push_back(std::move(package));
    }
  }
  return out;
}

}  // namespace plugin::catalog
