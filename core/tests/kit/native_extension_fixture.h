#pragma once

// The scripted C extension (core/tests/extension/native/fixture): plug-in directories for it under
// one temporary root, which the fixture finds through CORVANE_FIXTURE_ROOT and its plug-in id. Each
// directory holds the library, "manifest.json", the script and, once the extension ran, "out.txt"
// with one line per thing it saw or did. The program names where the build put the fixture
// libraries as its build path "extension_fixtures".

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/metadata.h"
#include "kit/build_paths.h"
#include "kit/files.h"
#include "kit/scoped_env.h"

namespace test_support {

inline constexpr const char* EXTENSION_FIXTURE_LIBRARY = "libscript_extension.so";
inline constexpr const char* EXTENSION_FIXTURE_NO_CREATE_LIBRARY = "libscript_extension_no_create.so";

struct ExtensionFixtureOptions {
  std::vector<std::string> permissions;
  std::string abi = "corvane-extension-c-v3";
  std::string language = "native-c";
  std::string library = EXTENSION_FIXTURE_LIBRARY;
  bool copy_library = true;  // false: the manifest names a library that is not there
};

class ExtensionFixtureRoot {
 public:
  ExtensionFixtureRoot() { env_.set("CORVANE_FIXTURE_ROOT", root_.path().string()); }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path dir(const std::string& id) const { return root_.path() / id; }

  // Writes the plug-in directory of `id` with the script (one action per line) and its manifest.
  plugin::catalog::ExtensionPluginMetadata add(const std::string& id, const std::vector<std::string>& script,
                                       const ExtensionFixtureOptions& options = {}) {
    const auto plugin_dir = dir(id);
    std::filesystem::create_directories(plugin_dir);
    std::string text;
    for (const auto& line : script) text += line + "\n";
    write_file(plugin_dir / "script.txt", text);
    if (options.copy_library) {
      std::filesystem::copy_file(build_path("extension_fixtures") / options.library,
                                 plugin_dir / EXTENSION_FIXTURE_LIBRARY,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    const nlohmann::json manifest = {{"id", id},
                                     {"version", "1.0.0"},
                                     {"name", id},
                                     {"publisher", "Test"},
                                     {"type", "extension"},
                                     {"language", options.language},
                                     {"abi", options.abi},
                                     {"entry", EXTENSION_FIXTURE_LIBRARY},
                                     {"permissions", options.permissions}};
    write_file(plugin_dir / "manifest.json", manifest.dump(2));

    plugin::catalog::ExtensionPluginMetadata entry;
    entry.common.id = id;
    entry.common.name = id;
    entry.common.version = "1.0.0";
    entry.common.language = options.language;
    entry.common.runtime =
        options.language == "native-c" ? plugin::catalog::PluginRuntime::NativeC : plugin::catalog::PluginRuntime::Lua;
    entry.common.abi = options.abi;
    entry.common.permissions = options.permissions;
    entry.common.dir = plugin_dir;
    entry.common.entry = plugin_dir / EXTENSION_FIXTURE_LIBRARY;
    return entry;
  }

  // The lines of "out.txt" so far.
  std::vector<std::string> out(const std::string& id) const {
    std::vector<std::string> lines;
    std::ifstream file(dir(id) / "out.txt");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir root_;
  kit::ScopedEnv env_;
};

}  // namespace test_support
