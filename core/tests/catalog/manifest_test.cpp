/*
 * Checks the manifest readers against exact error texts that carry a line and column.
 * read_plugin_manifest accepts an object, ignoring unknown keys, or a positional array. Its entry
 * is either one string or a map keyed by platform with a default, resolved for the current
 * platform. runtime_from_language maps the language text through a table of aliases, and
 * read_manifest_kind and read_pack_manifest decode the smaller kind and pack documents. Error
 * columns point into the test strings, so changing a string's length changes the expected text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/manifest.h"

namespace plugin::catalog {
namespace {

// A valid manifest with `extra` spliced in before the closing brace.
std::string manifest_with(std::string_view extra) {
  // The fixed part is 118 characters, so with an empty extra the closing brace falls at column
  // 119. Errors about spliced text count from column 119 on.
  return fmt::format(
      R"({{"id":"stars","version":"1.0","name":"Stars","publisher":"Corvane","type":"effect","language":"lua","entry":"main.lua"{}}})",
      extra);
}

TEST(PluginManifest, DecodesEveryFieldAndSkipsUnknownKeys) {
  // Keys are matched case-sensitively, so Type is an unknown key, skipped like whatever.
  // description and page_url given as null read as absent.
  auto manifest = read_plugin_manifest(R"({
    "id": "glow", "version": "2.1", "name": "glow.name", "publisher": "Corvane",
    "description": null, "repository": "https://example.invalid/glow", "license": "MIT",
    "type": "extension", "language": " Native-C ", "abi": "corvane-extension-c-v3",
    "entry": {"default": "glow.so"}, "permissions": ["network", "native", "network"],
    "i18n": {"fr": {"a": 1}, "de": "x", "fr": {"b": 2}},
    "native": {"module_dirs": ["mods"], "future": true},
    "page": "ui/index.html", "page_url": null, "Type": 5, "whatever": [{"x": null}]
  })");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->id, "glow");
  EXPECT_EQ(manifest->name, "glow.name");
  EXPECT_FALSE(manifest->description.has_value());
  EXPECT_EQ(manifest->license, "MIT");
  EXPECT_EQ(manifest->type, "extension");
  EXPECT_EQ(manifest->language, " Native-C ");  // kept as written
  // runtime() trims and ignores case, so the padded mixed-case text still maps to NativeC.
  EXPECT_EQ(manifest->runtime(), PluginRuntime::NativeC);
  EXPECT_EQ(manifest->abi, "corvane-extension-c-v3");
  EXPECT_EQ(manifest->entry.resolve_for_current_platform(), "glow.so");
  // Permissions keep their order and their duplicates.
  EXPECT_EQ(manifest->permissions, (std::vector<std::string>{"network", "native", "network"}));
  // Keys sorted, the later of a repeated key kept.
  EXPECT_EQ(nlohmann::json(manifest->locales), nlohmann::json::parse(R"({"de":"x","fr":{"b":2}})"));
  // Unknown keys inside native are also ignored. Only module_dirs was given, so the other two
  // lists stay empty.
  EXPECT_EQ(manifest->native, (PluginNativeManifest{{"mods"}, {}, {}}));
  EXPECT_EQ(manifest->page, "ui/index.html");
  EXPECT_FALSE(manifest->page_url.has_value());

  // With just the seven fields of manifest_with, the lists and maps default to empty and abi to
  // absent.
  auto minimal = read_plugin_manifest(manifest_with(""));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_TRUE(minimal->permissions.empty());
  EXPECT_TRUE(minimal->locales.empty());
  EXPECT_EQ(minimal->native, PluginNativeManifest{});
  EXPECT_FALSE(minimal->abi.has_value());
}

TEST(PluginManifest, RefusesWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string lead = R"({"id":"a","version":"1","name":"n","publisher":"p",)";
  // Columns point where the reader noticed the problem. The first text has 15 characters, so
  // column 15 is its closing brace, where id never came. For the duplicate id the extra starts at
  // 119, so column 123 is the closing quote of the repeated key.
  const Case cases[] = {
      {R"({"version":"1"})", "missing field `id` at line 1 column 15"},
      {lead + R"("language":"lua","entry":"e"})", "missing field `type` at line 1 column 80"},
      {lead + R"("Type":"effect","language":"lua","entry":"e"})", "missing field `type` at line 1 column 96"},
      {lead + R"("type":"effect","language":"lua"})", "missing field `entry` at line 1 column 84"},
      {lead + R"("type":"effect","entry":"e"})", "missing field `language` at line 1 column 79"},
      {manifest_with(R"(,"id":"b")"), "duplicate field `id` at line 1 column 123"},
      {manifest_with(R"(,"locales":{},"i18n":{})"), "duplicate field `locales` at line 1 column 138"},
      {manifest_with(R"(,"locales":{},"translations":{})"), "duplicate field `locales` at line 1 column 146"},
      {manifest_with(R"(,"translations":{},"i18n":{})"), "duplicate field `locales` at line 1 column 143"},
      {manifest_with(R"(,"i18n":{},"locales":{})"), "duplicate field `locales` at line 1 column 138"},
      {manifest_with(R"(,"native":{"dll_dirs":[],"dll_dirs":[]})"), "duplicate field `dll_dirs` at line 1 column 153"},
      {manifest_with(R"(,"permissions":null)"), "invalid type: null, expected a sequence at line 1 column 137"},
      {manifest_with(R"(,"locales":null)"), "invalid type: null, expected a map at line 1 column 133"},
      {manifest_with(R"(,"native":null)"), "invalid type: null, expected struct PluginNativeManifest at line 1 column 132"},
      {manifest_with(R"(,"permissions":[1])"), "invalid type: integer `1`, expected a string at line 1 column 135"},
      {manifest_with(R"(,"abi":3)"), "invalid type: integer `3`, expected a string at line 1 column 126"},
      {lead + R"("type":"effect","language":"lua","entry":5})",
       "data did not match any variant of untagged enum PluginEntrySpec at line 1 column 93"},
      {lead + R"("type":"effect","language":"lua","entry":{"default":5}})",
       "data did not match any variant of untagged enum PluginEntrySpec at line 1 column 105"},
      {lead + R"("type":"effect","language":"lua","entry":["main.lua"]})",
       "data did not match any variant of untagged enum PluginEntrySpec at line 1 column 104"},
      {manifest_with("") + " x", "trailing characters at line 1 column 121"},
      {"\xef\xbb\xbf" + manifest_with(""), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // locales, i18n and translations are one field under three names, so any two together are
    // reported as a duplicate of locales. An explicit null where a list, map or native struct is
    // expected is refused rather than read as empty. Leading bytes before the opening brace fail
    // at column 1.
    auto manifest = read_plugin_manifest(c.text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), c.error);
  }
}

TEST(PluginManifest, AcceptsThePositionalForm) {
  // The array form gives the fields in declaration order, with null for absent optionals and an
  // empty list, map and native object in their slots.
  auto manifest = read_plugin_manifest(
      R"(["a","1","n","p",null,null,null,"effect","lua",null,"main.lua",[],{},{"module_dirs":[]},null,null])");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->type, "effect");
}

TEST(PluginRuntime, SelectsFromTheLanguageTable) {
  struct Case {
    std::string_view language;
    PluginRuntime runtime;
    std::string_view name;
  };
  // Matching trims whitespace and ignores case, with several aliases per runtime. Blank text,
  // unknown names and "native c" with a space all give Unknown, whose text is "unknown".
  const Case cases[] = {
      {"lua", PluginRuntime::Lua, "lua"},
      {"  LUA \t", PluginRuntime::Lua, "lua"},
      {"Native-C", PluginRuntime::NativeC, "native-c"},
      {"native", PluginRuntime::NativeC, "native-c"},
      {"C-ABI", PluginRuntime::NativeC, "native-c"},
      {"wasm", PluginRuntime::Wasm, "wasm"},
      {"WebAssembly", PluginRuntime::Wasm, "wasm"},
      {"stable-abi", PluginRuntime::StableAbi, "stable-abi"},
      {"abi-stable", PluginRuntime::StableAbi, "stable-abi"},
      {"process", PluginRuntime::Process, "process"},
      {"", PluginRuntime::Unknown, "unknown"},
      {"   ", PluginRuntime::Unknown, "unknown"},
      {"python", PluginRuntime::Unknown, "unknown"},
      {"native c", PluginRuntime::Unknown, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto runtime = runtime_from_language(c.language);
    EXPECT_EQ(runtime, c.runtime);
    EXPECT_EQ(runtime_text(runtime), c.name);
  }
}

TEST(PluginEntrySpec, ChoosesThisPlatformThenDefault) {
  struct Case {
    std::string_view entry;
    std::string_view result;  // the path, or the error
  };
  // A plain string is returned untrimmed. A map picks the current platform's key, then default,
  // keeping the later of a repeated key. The expected errors assume the current platform is
  // linux-x86_64 and list the available keys sorted and verbatim, so a differently cased key or
  // "default " with a space never matches.
  const Case cases[] = {
      {R"(" main.lua ")", " main.lua "},
      {R"({"default":"d.so","linux-x86_64":"l.so"})", "l.so"},
      {R"({"default":"d.so"})", "d.so"},
      {R"({"default":"a.so","default":"b.so"})", "b.so"},
      {R"({"windows-x86_64":"w.dll","macos-aarch64":"m.dylib"})",
       "No plugin entry for platform 'linux-x86_64' (available: macos-aarch64, windows-x86_64)"},
      {R"({"Linux-x86_64":"x.so","default ":"y.so"})",
       "No plugin entry for platform 'linux-x86_64' (available: Linux-x86_64, default )"},
      {"{}", "No plugin entry for platform 'linux-x86_64' (available: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto manifest = read_plugin_manifest(
        fmt::format(R"({{"id":"a","version":"1","name":"n","publisher":"p","type":"t","language":"l","entry":{}}})", c.entry));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    auto resolved = manifest->entry.resolve_for_current_platform();
    EXPECT_EQ(resolved.has_value() ? *resolved : resolved.error(), c.result);
  }
}

TEST(PluginManifest, KindAndPackReaders) {
  // The kind reader needs only a string type and ignores every other key.
  EXPECT_EQ(read_manifest_kind(R"({"type":"pack","plugins":5})")->type, "pack");
  EXPECT_EQ(read_manifest_kind(R"({"kind":"pack"})").error(), "missing field `type` at line 1 column 15");
  EXPECT_EQ(read_manifest_kind(R"({"type":null})").error(), "invalid type: null, expected a string at line 1 column 12");

  auto pack = read_pack_manifest(
      R"({"type":"pack","id":"p","name":"P","publisher":"C","plugins":["a",{"path":"b","note":1}]})");
  ASSERT_TRUE(pack.has_value()) << pack.error();
  ASSERT_EQ(pack->plugins.size(), 2u);
  EXPECT_EQ(pack->plugins[0].path(), "a");
  EXPECT_EQ(pack->plugins[1].path(), "b");
  EXPECT_TRUE(std::holds_alternative<PluginPackEntry::Object>(pack->plugins[1]));

  // type and plugins may both be missing from a pack manifest, in which case plugins defaults to
  // empty.
  auto empty = read_pack_manifest(R"({"id":"p","name":"P","publisher":"C"})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->plugins.empty());

  // publisher is required. An object without path, a nested array or a non-string path matches
  // neither entry form.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"id":"p","name":"P"})", "missing field `publisher` at line 1 column 21"},
      {R"({"id":"p","name":"P","publisher":"C","plugins":[{"dir":"a"}]})",
       "data did not match any variant of untagged enum PluginPackEntry at line 1 column 59"},
      {R"({"id":"p","name":"P","publisher":"C","plugins":[["a"]]})",
       "data did not match any variant of untagged enum PluginPackEntry at line 1 column 53"},
      {R"({"id":"p","name":"P","publisher":"C","plugins":[{"path":7}]})",
       "data did not match any variant of untagged enum PluginPackEntry at line 1 column 58"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto decoded = read_pack_manifest(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace plugin::catalog
