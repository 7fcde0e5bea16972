#pragma once

// Effect plug-ins on disk for the effect catalogue: each written into a private profile's
// "plugins" folder with its manifest and, per locale, a "locales/<code>.json" file, then loaded into
// the process-wide registry with an enabled map. The registries and enabled maps are emptied when
// the object is made and again when it goes. The plug-ins are Lua effects of a stand-in runtime,
// which lists them but creates none. Link corvane_plugin.

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/enabled.h"
#include "catalog/scan.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"

namespace test_support {

class EffectPlugins {
 public:
  EffectPlugins() {
    runtimes_.effect(plugin::catalog::PluginRuntime::Lua, [](plugin::catalog::EffectPluginMetadata plugin)
                                                              -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
      return std::unexpected("effect '" + plugin.common.id + "' is only listed");
    });
  }

  // Writes the plug-in `id` (an effect in Lua) with the `extra` manifest members and one locale
  // file per entry of `locale_files` (code to its JSON).
  EffectPlugins& add(const std::string& id, const nlohmann::json& extra = nlohmann::json::object(),
                     const std::map<std::string, nlohmann::json>& locale_files = {}) {
    const auto dir = profile_.path() / "plugins" / id;
    write_plugin(dir, plugin_manifest(id, "effect", "lua", extra));
    for (const auto& [code, translations] : locale_files) {
      write_file(dir / "locales" / (code + ".json"), translations.dump());
    }
    return *this;
  }

  // Scans the plug-ins written so far into the registry and sets the effects' enabled map (an id
  // that it does not name counts as enabled).
  void load(std::map<std::string, bool> enabled = {}) {
    const auto loaded = plugin::init(plugin::resolve_scan_sources(profile_.path(), false, std::nullopt));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    plugin::effect::set_effect_plugin_enabled_map(std::move(enabled));
  }

 private:
  CleanPluginState clean_;
  plugin::runtime::ScopedRuntimes runtimes_;
  TempDir profile_;
};

// The catalogue the extension catalogue tests share: an effect whose texts are translation keys
// of its locale files, an effect with a plain name and nothing else, and a disabled one.
inline void write_translated_catalogue(EffectPlugins& effects) {
  effects
      .add("aurora",
           {{"name", "fx.name"},
            {"description", "fx.description"},
            {"category", "fx.group"},
            {"icon", "sparkles"},
            {"params",
             nlohmann::json::parse(R"([{"key": "speed", "label": "fx.speed", "min": 0, "max": 10, "default": 5}])")}},
           {{"de", {{"fx", {{"name", "Polarlicht"}, {"description", "Wandernde Lichter"}, {"speed", "Tempo"}}}}},
            {"fr", {{"fx", {{"name", "Aurore"}}}}}})
      .add("plain")
      .add("off", {{"name", "fx.name"}})
      .load({{"off", false}});
}

// How the effect list shows that catalogue: the disabled effect left out, every text with the
// translations its plug-in has.
inline nlohmann::json translated_catalogue_listing() {
  return nlohmann::json::parse(R"([
    {"id": "aurora", "icon": "sparkles",
     "name": {"raw": "fx.name", "byLocale": {"de": "Polarlicht", "fr": "Aurore"}},
     "description": {"raw": "fx.description", "byLocale": {"de": "Wandernde Lichter"}},
     "group": {"raw": "fx.group"}},
    {"id": "plain", "name": {"raw": "plain name"}}
  ])");
}

}  // namespace test_support
