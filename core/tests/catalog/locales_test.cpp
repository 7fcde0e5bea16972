/*
 * Tests how a plug-in's translations are assembled. Files under locales/ are read first, the
 * manifest's inline translations are merged over them with merge_json_values, and the result is a
 * list sorted by locale code. Unreadable files are logged through the capture sink and left out,
 * while files that do not qualify are skipped silently. The final check feeds the table to
 * LocalizedText to show it is where translation keys are looked up.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/locales.h"
#include "catalog/localized_text.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"

namespace locales {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

TEST(MergeJsonValues, ObjectsMergeDeeplyAndEverythingElseIsReplaced) {
  struct Case {
    std::string_view base;
    std::string_view overlay;
    std::string_view merged;
  };
  // Objects merge key by key and recursively, with the overlay winning. Any other pairing,
  // including an array with an object or a null overlay, takes the overlay whole.
  const Case cases[] = {
      {R"({"plugin":{"name":"Star field","desc":"A"},"x":1})", R"({"plugin":{"desc":"B"},"y":2})",
       R"({"plugin":{"desc":"B","name":"Star field"},"x":1,"y":2})"},
      {R"([1,2])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"([3])", R"([3])"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"b":1}})", R"({"a":"text"})", R"({"a":"text"})"},
      {R"({"a":"text"})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":1})", "null", "null"},
      {R"("x")", R"(5)", R"(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overlay);
    EXPECT_EQ(merge_json_values(json::parse(c.base), json::parse(c.overlay)), json::parse(c.merged));
  }
}

// A package as the scan gives it, read from the plug-in directory.
plugin::catalog::PluginPackage package_at(const fs::path& dir, std::string_view inline_locales) {
  // Written as text: the inline object may repeat a key.
  std::string manifest = test_support::plugin_manifest("stars", "effect").dump();
  // Drops the closing brace so a translations member can be appended as raw text. A JSON object
  // could not hold the repeated keys these cases need.
  manifest.pop_back();
  test_support::write_file(dir / "manifest.json", fmt::format(R"({},"translations":{}}})", manifest, inline_locales));
  test_support::write_file(dir / "main.lua", "-- entry\n");
  // Scanning the folder gives the package in the form the scan produces for the loader.
  auto packages = plugin::catalog::scan_plugin_packages_with_options(std::span(&dir, 1), 0, false);
  EXPECT_EQ(packages.size(), 1u);
  return packages.at(0);
}

TEST(LoadLocales, MergesFilesWithInlineTranslations) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "stars";
  write_file(dir / "locales" / "en-US.json", R"({"plugin":{"name":"Star field","desc":"A"}})");
  // Locale codes are case-sensitive, so EN-us is a separate locale from en-US.
  write_file(dir / "locales" / "EN-us.json", R"({"plugin":{"name":"Shouting"}})");
  // A repeated key in a file keeps its later value.
  write_file(dir / "locales" / "fr.json", R"({"k":"fichier","k":"plus tard"})");
  write_file(dir / "locales" / "ar.json", R"(["file array"])");
  // Only names ending in exactly .json directly inside locales/ count. The upper-case extension,
  // the subfolder, the blank name and the .txt file are all skipped.
  write_file(dir / "locales" / "de.JSON", R"({"k":"ignored"})");
  write_file(dir / "locales" / "sub" / "it.json", R"({"k":"ignored"})");
  write_file(dir / "locales" / " .json", R"({"k":"ignored"})");
  write_file(dir / "locales" / "pt.txt", R"({"k":"ignored"})");
  // Inline codes are trimmed, so " fr " merges into fr, and a blank code is skipped. Inline
  // objects merge over the file, while inline arrays replace it.
  const auto package = package_at(dir, R"({"en-US":{"plugin":{"desc":"B"}}," fr ":{"extra":"x"},"ar":{"k":"inline"},)"
                                       R"("es":["inline array"],"  ":{"k":"skipped"}})");

  logging::CaptureSink sink;
  const auto table = load_locales(package, dir);
  ASSERT_TRUE(table);
  std::vector<std::string> codes;
  for (const auto& [code, value] : *table) codes.push_back(code);
  // Codes sort bytewise, so the upper-case EN-us comes before ar.
  EXPECT_EQ(codes, (std::vector<std::string>{"EN-us", "ar", "en-US", "es", "fr"}));
  // ar's inline object replaced the file's array rather than merging with it.
  EXPECT_EQ(table->at(1).second, json::parse(R"({"k":"inline"})"));
  EXPECT_EQ(table->at(2).second, json::parse(R"({"plugin":{"desc":"B","name":"Star field"}})"));
  EXPECT_EQ(table->at(3).second, json::parse(R"(["inline array"])"));
  // fr combines the file's later k with the inline extra key.
  EXPECT_EQ(table->at(4).second, json::parse(R"({"extra":"x","k":"plus tard"})"));
  // Skipped files produce no log records.
  EXPECT_TRUE(sink.records().empty());

  // The table is what translation keys are looked up in.
  const auto name = api::dto::LocalizedText::from_raw_with_locales("plugin.name", *table);
  // Each locale that has the key contributes, with EN-us as its own entry. Locales without the key
  // are absent.
  EXPECT_EQ(name.by_locale, (std::map<std::string, std::string>{{"EN-us", "Shouting"}, {"en-US", "Star field"}}));
  EXPECT_EQ(api::dto::LocalizedText::from_raw_with_locales("plugin.desc", *table).by_locale.at("en-US"), "B");
}

TEST(LoadLocales, UnreadableFilesAreLoggedAndLeftOut) {
  test_support::TempDir tmp;
  const auto dir = tmp.path() / "stars";
  write_file(dir / "locales" / "bad.json", "{\"k\":");
  // Bytes that are not valid UTF-8 fail when the file is read, a different stage from bad JSON,
  // and are logged with a different message.
  write_file(dir / "locales" / "utf.json", "\"\xff\"");
  write_file(dir / "locales" / "ok.json", R"({"k":"v"})");
  // The inline bad locale still loads even though its file failed.
  const auto package = package_at(dir, R"({"bad":{"k":"inline"}})");

  logging::CaptureSink sink;
  const auto table = load_locales(package, dir);
  // Both unreadable files are dropped, leaving only bad's inline table and ok's file.
  EXPECT_EQ(*table, (std::vector<plugin::catalog::LocaleTranslations>{{"bad", json::parse(R"({"k":"inline"})")},
                                                                      {"ok", json::parse(R"({"k":"v"})")}}));
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  // The JSON failure is logged with the file path and the parser's error text.
  EXPECT_EQ(records[0].message, "invalid plugin locale JSON");
  EXPECT_EQ(records[0].field_text("file"), (dir / "locales" / "bad.json").string());
  EXPECT_EQ(records[0].field_text("err"), "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(records[1].message, "failed to read plugin locale file");
  EXPECT_EQ(records[1].field_text("err"), "stream did not contain valid UTF-8");

  // A file named "locales", or no such entry at all, is silently no translations.
  const auto other = tmp.path() / "other";
  const auto plain = package_at(other, "{}");
  sink.clear();
  // A missing locales entry gives an empty table without logging.
  EXPECT_TRUE(load_locales(plain, other)->empty());
  write_file(other / "locales", "");
  // A file named locales is treated the same way, also without logging.
  EXPECT_TRUE(load_locales(plain, other)->empty());
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace
}  // namespace locales
