#pragma once

// Package import sessions: a ".corvaneplugin" (ZIP) package is extracted from memory into a fresh
// private directory, scanned, and kept as a session until the user installs a selection of its
// plug-ins or cancels. The session table is process-wide; extraction, scanning and copying run on
// the calling thread outside its lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/localized_text.h"

namespace plugin {

// One plug-in found in a package, as listed to the user.
struct ScannedPlugin {
  std::string id;
  api::dto::LocalizedText name;
  std::optional<api::dto::LocalizedText> description;
  std::string plugin_type;
  std::string version;
  std::string publisher;
  std::filesystem::path dir;  // inside the session's directory; never sent

  // "id", "name", "description" (left out when absent), "pluginType", "version", "publisher";
  // sorted keys.
  nlohmann::json to_json() const;
};

struct ImportSession {
  std::filesystem::path temp_dir;
  std::string source_name;
  std::vector<ScannedPlugin> plugins;
};

// A hostile package must not fill the disk: what extraction accepts, counted while streaming,
// never taken from the sizes the archive declares.
struct ImportLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_file_bytes = 256ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
};

// Install a selection (the session ends), cancel (the session ends), or read the selection.
std::expected<std::vector<std::string>, std::string> install_from_session(std::string_view session_id,
                                                                          std::span<const std::string> selected_ids,
                                                                          const std::filesystem::path& base_dir);

}  // namespace plugin

namespace plugin::import_package {

struct StartedSession {
  std::string session_id;
  std::string source_name;
  std::vector<ScannedPlugin> plugins;
};

// The name shown for a package: the file name's last component without ".corvaneplugin" or
// ".zip" (case-sensitive, only one), trimmed; "plugin-package" when nothing is left.
std::string source_name_from_file_name(std::string_view file_name);

std::expected<StartedSession, std::string> start_package_import_session(std::string_view file_name,
                                                                        std::string_view bytes,
                                                                        const ImportLimits& limits = {});

// Copies of the session's plug-ins whose id is selected, in session order; the session stays.
std::expected<std::vector<ScannedPlugin>, std::string> selected_plugins_from_session(
    std::string_view session_id, std::span<const std::string> selected_ids);

void cancel_session(std::string_view session_id);

// Extracts into a new directory "corvane-plugin-import-<ms>-<n>" in TMPDIR (else /tmp), created
// exclusively with mode 0700; any failure removes it again.
std::expected<std::filesystem::path, std::string> extract_package_to_temp(std::string_view bytes,
                                                                          std::string_view source_name,
                                                                          const ImportLimits& limits = {});

// The entry's stored name as a path inside the extraction directory: both "/" and "\" separate,
// a leading root or drive is dropped, "." is dropped, ".." removes the component before it. None
// for a name with NUL or a ".." with nothing left to remove.
std::optional<std::filesystem::path> safe_relative_path(std::string_view stored_name);

void cleanup_temp_dir(const std::filesystem::path& dir);

std::string generate_session_id();

}  // namespace plugin::import_package
