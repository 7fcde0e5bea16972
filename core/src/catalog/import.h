#pragma once

// Installing a plug-in directory into a profile: the filtered copy into its install directory, the
// merge of its "data" directory into its data directory, and the creation of the plug-in
// directories. Plain synchronous file-system work on the calling thread; callers serialise
// installations (the administration lock does).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/corvaneignore.h"
#include "catalog/dirs.h"

namespace plugin::catalog {

// Installs `source_dir` as plug-in `plugin_id`. The copy is built in a staging directory that no
// scan reaches and only then swapped in, so a failed installation leaves the previous one as it
// was. Errors: "Failed to copy plugin files: …", "Failed to copy plugin data: …", or the
// "Failed to remove existing plugin directory before install: …" text when the old install cannot
// be moved aside.
std::expected<void, std::string> install_plugin_package(const PluginDirs& dirs, const std::filesystem::path& source_dir,
                                                        std::string_view plugin_id);

}  // namespace plugin::catalog

namespace plugin::catalog::import {

// Copies `source` into `destination` (created), leaving out what `ignore` ignores and every
// directory named "data"; symbolic links are followed. The error is the OS error text.
std::expected<void, std::string> copy_dir_filtered_inner(const std::filesystem::path& root,
                                                         const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         const CorvaneIgnore& ignore);

// Copies everything in `source` onto `destination`, replacing files of the same name and keeping
// files only the destination has. The error is the OS error text.
std::expected<void, std::string> merge_data_dir(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// Creates the plugins, dev and data directories; failures are logged and the next one is tried.
void ensure_plugin_directories(const PluginDirs& dirs);

// Where installations build their copies: a holder inside the plugins directory without a
// manifest, so a depth-1 scan never sees what is inside it.
std::filesystem::path staging_holder(const PluginDirs& dirs);

}  // namespace plugin::catalog::import
