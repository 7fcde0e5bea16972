/*
 * Imports plug-in packages in stages. The package bytes are opened as a ZIP from memory, each
 * entry is streamed into a freshly made private temp directory under count and size limits, the
 * directory is scanned for plug-ins, and the result is stored under a generated id in a
 * process-wide, lock-guarded session table. selected_plugins_from_session only reads a session;
 * install_from_session and cancel_session first take it out of the table, so only one of them acts
 * on a given id, and then remove its directory. A failure after the directory exists removes it
 * again.
 */
#include "plugin/import_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "catalog/import.h"
#include "catalog/locales.h"
#include "catalog/scan.h"
#include "interface/identity.h"
#include "logging/logging.h"
#include "record/record.h"
#include "util/atomic_file.h"
#include "util/synchronized.h"
#include "util/utf8.h"

namespace plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "corvane::plugin::import";

using SessionTable = std::map<std::string, ImportSession, std::less<>>;

// A function-local static, so the table is built on first use and shared by every caller in the
// process.
util::Synchronized<SessionTable>& sessions() {
  static util::Synchronized<SessionTable> table{"Import session table lock"};
  return table;
}

// Keeps directory names made within the same millisecond distinct; a name that still exists is
// skipped by the retry loop in create_extraction_dir.
std::atomic<std::uint64_t> dir_counter{0};
// Keeps session ids made within the same nanosecond distinct.
std::atomic<std::uint64_t> session_counter{0};

template <class Duration>
std::uint64_t since_epoch() {
  const auto elapsed = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a huge value from converting a negative count.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Duration>(elapsed).count());
}

fs::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

std::string lossy(const fs::path& path) { return util::utf8_lossy(path.native()); }

struct ZipArchive {
  zip_t* archive = nullptr;
  // zip_discard closes the archive without writing anything back, which fits the read-only open.
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};

struct ZipEntry {
  zip_file_t* file = nullptr;
  ~ZipEntry() {
    if (file != nullptr) zip_fclose(file);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may accept fewer bytes than asked, so the loop advances by what was written and retries on
// EINTR; any other error ends it with the OS error text.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, std::string> create_dirs(const fs::path& dir) {
  if (auto created = util::create_dir_all(dir); !created) {
    return std::unexpected(fmt::format("Failed to create dir {}: {}", lossy(dir), util::os_error_text(created.error())));
  }
  return {};
}

// The directory of one extraction, made by us alone: an existing name (ours from an earlier run or
// anyone else's) is never reused or deleted; the next counter value is tried instead.
std::expected<fs::path, std::string> create_extraction_dir() {
  const fs::path root = temp_root();
  int last_error = 0;
  // Only EEXIST leads to another try, with the next counter value; any other error, such as an
  // unwritable root, stops at once and is reported.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path dir = root / fmt::format("corvane-plugin-import-{}-{}", since_epoch<std::chrono::milliseconds>(),
                                            dir_counter.fetch_add(1));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(fmt::format("Failed to create temp dir: {}", util::os_error_text(last_error)));
}

// Shared by all entries of one archive, so total counts the bytes of every entry extracted so far;
// it refers to the caller's limits, which must outlive it.
struct ExtractBudget {
  const ImportLimits& limits;
  std::uint64_t total = 0;
};

std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& dir,
                                               ExtractBudget& budget) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) {
    return std::unexpected(fmt::format("Failed to read archive entry {}: {}", index, zip_strerror(archive)));
  }
  // Each field is checked only when libzip marks it valid; only stored and deflated entries
  // without encryption are read.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(fmt::format("Failed to read archive entry {}: entry is encrypted", index));
  }
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    return std::unexpected(
        fmt::format("Failed to read archive entry {}: unsupported compression method {}", index, stat.comp_method));
  }
  ZipEntry entry{zip_fopen_index(archive, index, 0)};
  if (entry.file == nullptr) {
    return std::unexpected(fmt::format("Failed to read archive entry {}: {}", index, zip_strerror(archive)));
  }
  // A missing name counts as empty, which maps to the extraction directory itself, so opening it
  // for writing fails.
  const std::string_view name = stat.name != nullptr ? stat.name : "";
  auto relative = import_package::safe_relative_path(name);
  if (!relative) return std::unexpected(fmt::format("Archive contains an unsafe path: {}", name));
  const fs::path out = dir / *relative;

  // Either separator marks a directory entry, which only creates its directory.
  if (name.ends_with('/') || name.ends_with('\\')) return create_dirs(out);

  // Parent directories are made here too, because an archive need not list them before their
  // files, or at all.
  if (out.has_parent_path()) {
    if (auto created = create_dirs(out.parent_path()); !created) return created;
  }
  // No link is ever followed: the directory is ours and only this extraction writes into it.
  Fd file{::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    return std::unexpected(fmt::format("Failed to create file {}: {}", lossy(out), util::os_error_text(errno)));
  }
  auto extract_failure = [&](std::string_view why) {
    return std::unexpected(fmt::format("Failed to extract file {}: {}", lossy(out), why));
  };
  // Entries are copied in 64 KiB chunks, so memory use does not depend on entry size.
  char buffer[64 * 1024];
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry.file, buffer, sizeof buffer);
    if (got < 0) return extract_failure(zip_file_strerror(entry.file));
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    budget.total += static_cast<std::uint64_t>(got);
    // Both limits are checked on bytes actually read, after the chunk is counted and before it is
    // written. With the default 256 MiB file limit, the chunk that takes a file past 268435456
    // bytes is never written. The partial file stays until the caller removes the directory.
    if (written > budget.limits.max_file_bytes) {
      return extract_failure(fmt::format("file exceeds the limit of {} bytes", budget.limits.max_file_bytes));
    }
    if (budget.total > budget.limits.max_total_bytes) {
      return extract_failure(fmt::format("package exceeds the limit of {} extracted bytes", budget.limits.max_total_bytes));
    }
    if (auto ok = write_all(file.fd, buffer, static_cast<std::size_t>(got)); !ok) return extract_failure(ok.error());
  }
  return {};
}

std::expected<void, std::string> extract_into(std::string_view bytes, const fs::path& dir, const ImportLimits& limits) {
  if (bytes.empty()) return std::unexpected(std::string("Invalid .corvaneplugin archive: the package is empty"));
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, the source does not own the bytes, so they must stay valid while the archive is
  // open, which is only within this function.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ZipArchive archive;
  if (source != nullptr) {
    archive.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // When zip_open_from_source fails, the source still belongs to the caller and must be freed
    // here; on success the archive owns it.
    if (archive.archive == nullptr) zip_source_free(source);
  }
  if (archive.archive == nullptr) {
    std::string text = fmt::format("Invalid .corvaneplugin archive: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.archive, 0);
  // A negative count, which is libzip's error result, is rejected with the same message as an
  // archive that has too many entries.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return std::unexpected(fmt::format("Invalid .corvaneplugin archive: more than {} entries", limits.max_entries));
  }
  ExtractBudget budget{limits};
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // Entries are extracted in index order and the first failure stops extraction; files already
    // written are left for the caller to remove.
    if (auto extracted = extract_entry(archive.archive, index, dir, budget); !extracted) return extracted;
  }
  return {};
}

ScannedPlugin scanned_plugin(const catalog::PluginPackage& package) {
  const auto table = locales::load_locales(package, package.dir);
  // When the locales cannot be loaded, the texts are built with an empty translation list instead
  // of failing the scan.
  const std::span<const catalog::LocaleTranslations> translations =
      table ? std::span<const catalog::LocaleTranslations>(*table) : std::span<const catalog::LocaleTranslations>();
  ScannedPlugin plugin;
  plugin.id = package.manifest.id;
  plugin.name = api::dto::LocalizedText::from_raw_with_locales(package.manifest.name, translations);
  if (package.manifest.description) {
    plugin.description = api::dto::LocalizedText::from_raw_with_locales(*package.manifest.description, translations);
  }
  plugin.plugin_type = package.manifest.type;
  plugin.version = package.manifest.version;
  plugin.publisher = package.manifest.publisher;
  plugin.dir = package.dir;
  return plugin;
}

std::string unknown_session(std::string_view session_id) {
  return fmt::format("Unknown or expired import session: {}", session_id);
}

// Removes the session from the table and hands it over; none when the id is unknown.
std::expected<std::optional<ImportSession>, std::string> take_session(std::string_view session_id) {
  // The outer error comes from with_lock; an empty optional means the id is not in the table.
  return sessions().with_lock([&](SessionTable& table) -> std::optional<ImportSession> {
    auto it = table.find(session_id);
    if (it == table.end()) return std::nullopt;
    ImportSession session = std::move(it->second);
    table.erase(it);
    return session;
  });
}

}  // namespace

// The plug-in's directory is left out, so no temp path reaches the client.
nlohmann::json ScannedPlugin::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["name"] = record::to_value(name);
  if (description) out["description"] = record::to_value(*description);
  out["pluginType"] = plugin_type;
  out["version"] = version;
  out["publisher"] = publisher;
  return out;
}

std::expected<std::vector<std::string>, std::string> install_from_session(std::string_view session_id,
                                                                          std::span<const std::string> selected_ids,
                                                                          const fs::path& base_dir) {
  // The session leaves the table before any copying, so another install or cancel with the same id
  // finds nothing, even while this one is still running.
  auto removed = take_session(session_id);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected(unknown_session(session_id));
  const ImportSession& session = **removed;

  const auto dirs = catalog::PluginDirs::resolve(base_dir);
  // Selected ids that the session lacks are ignored, and duplicates collapse; plug-ins are
  // installed in session order.
  const std::set<std::string, std::less<>> selected(selected_ids.begin(), selected_ids.end());
  std::vector<std::string> installed;
  // Starts out holding an empty vector; only an error stored here is ever returned.
  std::expected<std::vector<std::string>, std::string> result;
  for (const auto& plugin : session.plugins) {
    if (!selected.contains(plugin.id)) continue;
    if (auto done = catalog::install_plugin_package(dirs, plugin.dir, plugin.id); !done) {
      // Plug-ins installed before the failure stay installed, but only the error is returned.
      result = std::unexpected(done.error());
      break;
    }
    logging::info(target, "installed plugin from package import", {{"id", plugin.id}});
    installed.push_back(plugin.id);
  }
  // The temp directory is removed whether the install succeeded or failed, since the session is
  // already gone.
  import_package::cleanup_temp_dir(session.temp_dir);
  if (!result) return result;
  return installed;
}

}  // namespace plugin

namespace plugin::import_package {

std::string source_name_from_file_name(std::string_view file_name) {
  const std::string_view trimmed = interface::trim_white_space(file_name);
  std::string name(trimmed);
  // The last component; trailing "/" and "." components do not count.
  std::string_view rest = trimmed;
  // Strips trailing "/" and "/." until neither is left; for example, "pkg.zip/./" becomes
  // "pkg.zip".
  for (;;) {
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
    } else if (rest == ".") {
      rest = {};
    } else {
      break;
    }
  }
  // Only "/" separates here. When the last component is empty or "..", name keeps the whole
  // trimmed input.
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (!last.empty() && last != "..") name = std::string(last);
  std::string_view stem = name;
  // For example, " dir/My Pack.corvaneplugin " gives "My Pack"; "a.zip.corvaneplugin" loses only
  // the outer suffix and gives "a.zip".
  if (stem.ends_with(".corvaneplugin")) {
    stem.remove_suffix(std::string_view(".corvaneplugin").size());
  } else if (stem.ends_with(".zip")) {
    stem.remove_suffix(4);
  }
  stem = interface::trim_white_space(stem);
  return stem.empty() ? std::string("plugin-package") : std::string(stem);
}

std::optional<fs::path> safe_relative_path(std::string_view stored_name) {
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  // Using <= also visits the empty part after a trailing separator; the break at npos ends the
  // loop. For example, "C:\a\..\b/./c" drops "C:", pushes "a", pops it for "..", drops "." and
  // gives "b/c".
  while (start <= stored_name.size()) {
    const auto end = stored_name.find_first_of("/\\", start);
    const auto part = stored_name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A drive is recognised only in the first component; "x/C:/y" keeps "C:" as an ordinary name.
    const bool is_drive = first && part.size() == 2 && part[1] == ':' &&
                          ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    first = false;
    if (part == "..") {
      // A ".." with nothing before it, as in "../x" or "a/../../x", rejects the whole name.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != "." && !is_drive) {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fs::path out;
  // Built only from non-empty components other than "." and "..", so the result is relative and
  // contains no "..".
  for (auto part : parts) out /= fs::path(std::string(part));
  return out;
}

std::expected<fs::path, std::string> extract_package_to_temp(std::string_view bytes, std::string_view source_name,
                                                             const ImportLimits& limits) {
  auto dir = create_extraction_dir();
  if (!dir) return dir;
  logging::info(target, "extracting plugin package",
                {{"source_name", source_name}, {"dir", *dir}, {"size", static_cast<std::uint64_t>(bytes.size())}});
  if (auto extracted = extract_into(bytes, *dir, limits); !extracted) {
    // The directory is removed on any extraction failure, so a rejected package leaves no partial
    // files.
    cleanup_temp_dir(*dir);
    return std::unexpected(extracted.error());
  }
  logging::info(target, "plugin package extraction completed", {{"dir", *dir}});
  return dir;
}

std::string generate_session_id() {
  // The timestamp is hexadecimal and hex digits contain no '-', so the separator keeps each
  // timestamp and counter pair a distinct id.
  return fmt::format("pkg-{:x}-{}", since_epoch<std::chrono::nanoseconds>(), session_counter.fetch_add(1));
}

std::expected<StartedSession, std::string> start_package_import_session(std::string_view file_name,
                                                                        std::string_view bytes,
                                                                        const ImportLimits& limits) {
  std::string source_name = source_name_from_file_name(file_name);
  auto dir = extract_package_to_temp(bytes, source_name, limits);
  if (!dir) return std::unexpected(dir.error());
  std::vector<ScannedPlugin> plugins;
  // Scans only the new extraction directory.
  for (const auto& package : catalog::scan_plugin_packages_with_options(std::span(&*dir, 1), 3, true)) {
    plugins.push_back(scanned_plugin(package));
  }
  std::string session_id = generate_session_id();
  auto inserted = sessions().with_lock([&](SessionTable& table) {
    // The table gets its own copy of plugins before the vector is moved into the result below. Ids
    // are distinct, so no existing session is replaced here.
    table.insert_or_assign(session_id, ImportSession{*dir, source_name, plugins});
  });
  if (!inserted) {
    // If the session cannot be stored, nothing refers to the directory, so it is removed here.
    cleanup_temp_dir(*dir);
    return std::unexpected(inserted.error());
  }
  logging::info(target, "plugin package import session created",
                {{"session_id", session_id}, {"source_name", source_name}});
  return StartedSession{std::move(session_id), std::move(source_name), std::move(plugins)};
}

std::expected<std::vector<ScannedPlugin>, std::string> selected_plugins_from_session(
    std::string_view session_id, std::span<const std::string> selected_ids) {
  const std::set<std::string, std::less<>> selected(selected_ids.begin(), selected_ids.end());
  // The copies are made while the lock is held, and the session stays in the table for a later
  // install or cancel.
  return sessions().with_lock(
      [&](const SessionTable& table) -> std::expected<std::vector<ScannedPlugin>, std::string> {
        auto it = table.find(session_id);
        if (it == table.end()) return std::unexpected(unknown_session(session_id));
        std::vector<ScannedPlugin> out;
        for (const auto& plugin : it->second.plugins) {
          if (selected.contains(plugin.id)) out.push_back(plugin);
        }
        return out;
      });
}

void cancel_session(std::string_view session_id) {
  auto removed = take_session(session_id);
  // An unknown id or a failed lock is ignored.
  if (!removed || !*removed) return;
  cleanup_temp_dir((*removed)->temp_dir);
  logging::info(target, "plugin package import session cancelled", {{"session_id", session_id}});
}

void cleanup_temp_dir(const fs::path& dir) {
  if (!util::metadata_readable(dir)) return;
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; a failed removal is only logged
  // and never reaches the caller.
  fs::remove_all(dir, ec);
  if (ec) {
    logging::warn(target, "failed to clean up plugin import temp dir",
                  {{"dir", dir}, {"err", util::os_error_text(ec.value())}});
  }
}

}  // namespace plugin::import_package
