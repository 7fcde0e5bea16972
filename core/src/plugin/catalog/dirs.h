#pragma once

// Paths inside a plug-in's directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace registry {

// The plug-in directory joined with `path` (trimmed of Unicode white space, otherwise as written:
// not normalised, a trailing "/" kept, links not resolved, existence not checked). Refused, with
// `label` at the front of the text: an empty path ("<label> path cannot be empty"), a root or
// prefix ("... must stay relative to the plugin directory") and a ".." component ("... cannot
// escape the plugin directory"); the first offending component decides.
std::expected<std::filesystem::path, std::string> resolve_plugin_subpath(const std::filesystem::path& plugin_dir,
                                                                         std::string_view path,
                                                                         std::string_view label);

}  // namespace registry
