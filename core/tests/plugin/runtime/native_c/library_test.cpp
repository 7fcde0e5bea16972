/*
 * Tests the native plug-in loader against prebuilt test libraries that NativePluginFixture
 * installs. LoadedNativePlugin::load refuses bad manifests (runtime, abi text, kind, version) and
 * copies the entry into a cache directory keyed by digests of the plug-in id and of the file
 * content. It then opens that copy and negotiates the API through corvane_plugin_get_api. The
 * tests also cover the status and device-text helpers, the private cache root's permissions, and
 * that the plug-in's log lines reach the host log, with unload running once per successful load.
 */
#include "plugin/runtime/native_c/library.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "plugin/runtime/native_c/support.h"
#include "util/hashing.h"

namespace native_c {
namespace {

namespace fs = std::filesystem;
using testing_support::NativePluginFixture;

class LoaderTest : public testing::Test, public NativePluginFixture {};

// Gathers the "msg" field of every record the plug-in logged through the host callback, in order.
// A record without that field contributes an empty string.
std::vector<std::string> plugin_messages(const logging::CaptureSink& sink) {
  std::vector<std::string> messages;
  for (const auto& record : sink.records()) {
    if (record.message == "native plugin log") messages.push_back(record.field_text("msg").value_or(""));
  }
  return messages;
}

// Any non-negative status succeeds, and a negative one becomes "<what> failed with status N". The
// bool form maps a positive status to true and 0 to false.
TEST(NativeStatus, StatusHelpers) {
  EXPECT_TRUE(library::status_to_result(0, "x"));
  EXPECT_TRUE(library::status_to_result(5, "x"));
  EXPECT_EQ(library::status_to_result(-3, "native effect create").error(), "native effect create failed with status -3");
  EXPECT_EQ(library::bool_status_to_result(2, "v"), true);
  EXPECT_EQ(library::bool_status_to_result(0, "v"), false);
  EXPECT_EQ(library::bool_status_to_result(-1, "native controller validate").error(),
            "native controller validate failed with status -1");
}

// default_string trims surrounding whitespace and falls back to the old value when the text is
// blank or absent. optional_string turns blank text into nullopt.
TEST(NativeDeviceInfoText, DefaultAndOptionalStrings) {
  EXPECT_EQ(library::default_string(std::string(" Acme \n"), "old"), "Acme");
  EXPECT_EQ(library::default_string(std::string("  "), "old"), "old");
  EXPECT_EQ(library::default_string(std::nullopt, "old"), "old");
  EXPECT_EQ(library::optional_string(std::string(" x ")), "x");
  EXPECT_EQ(library::optional_string(std::string("\t")), std::nullopt);
}

// Each case starts from a freshly installed good plug-in and changes one manifest field, then
// checks which refusal wins. The "kind" case also points the entry at a missing file, yet gets the
// kind message.
TEST_F(LoaderTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(NativePluginSource&)> change;
    abi::PluginKind kind;
    std::string expected;
  };
  const std::string cache = "<cache>";
  const Case cases[] = {
      {"runtime", [](auto& s) { s.runtime = "lua", s.language = "Lua"; }, abi::PluginKind::Effect,
       "Plugin 'test.good' is language 'Lua', not native-c"},
      {"no abi", [](auto& s) { s.abi.reset(); }, abi::PluginKind::Effect, "Native effect plugin 'test.good' must declare abi"},
      {"malformed", [](auto& s) { s.abi = "corvane-effect-c-v3x"; }, abi::PluginKind::Controller,
       "Native controller plugin 'test.good' declares malformed abi 'corvane-effect-c-v3x', expected "
       "'corvane-native-c-v3' or 'corvane-controller-c-v3' (v2..v3)"},
      // The kind is checked before any file is read.
      {"kind", [](auto& s) { s.abi = "corvane-controller-c-v3", s.entry = "/nonexistent/x.so"; }, abi::PluginKind::Effect,
       "Native effect plugin 'test.good' declares controller abi 'corvane-controller-c-v3'"},
      {"version", [](auto& s) { s.abi = "corvane-native-c-v4"; }, abi::PluginKind::Effect,
       "Native effect plugin 'test.good' declares unsupported ABI version v4; supported v2..v3"},
      {"unreadable", [](auto& s) { s.entry = "/nonexistent/x.so"; }, abi::PluginKind::Effect,
       "Failed to read native entry '/nonexistent/x.so': No such file or directory (os error 2)"},
      {"no file name", [](auto& s) { s.entry = s.dir / "effect.so" / ".."; }, abi::PluginKind::Effect, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativePluginSource source = install_dev("good");
    c.change(source);
    const auto loaded = LoadedNativePlugin::load(source, c.kind);
    ASSERT_FALSE(loaded);
    // The "no file name" case has no expected text: an entry ending in ".." only has to be
    // refused.
    if (!c.expected.empty()) {
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
}

// These variants open and export get_api but fail negotiation. The last case asks the good
// plug-in, which offers only an effect API, for a controller.
TEST_F(LoaderTest, NegotiationRefusals) {
  struct Case {
    const char* variant;
    abi::PluginKind kind;
    std::string expected;  // "{cache}" stands for the cache path
  };
  const Case cases[] = {
      {"reject", abi::PluginKind::Effect, "Native effect plugin 'test.reject' rejected ABI version 3 with status -4"},
      {"wrong_version", abi::PluginKind::Effect, "Native plugin 'test.wrong_version' returned ABI version 2, expected 3"},
      {"no_capability", abi::PluginKind::Effect, "Native plugin 'test.no_capability' does not provide a effect API"},
      {"good", abi::PluginKind::Controller, "Native plugin 'test.good' does not provide a controller API"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    NativePluginSource source = install_dev(c.variant);
    // Declaring v3 makes the loader request version 3, which is what "wrong_version" answers
    // against with 2.
    source.abi = "corvane-native-c-v3";
    logging::CaptureSink sink;
    const auto loaded = LoadedNativePlugin::load(source, c.kind);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.expected);
    // Refused after the library was opened: never unloaded through the plug-in.
    for (const auto& message : plugin_messages(sink)) EXPECT_NE(message, "unload");
  }
}

// Overwriting the entry with text makes the cache copy fail to open. The error names the copy
// under the runtime directory, not the source entry.
TEST_F(LoaderTest, OpenAndExportFailuresNameTheCacheCopy) {
  NativePluginSource source = install_dev("good");
  test_support::write_file(source.entry, "not a library");
  const auto garbage = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Failed to open native plugin '" + runtime_dir().string() +
                                          "/corvane-native-cache/"))
      << garbage.error();

  // A real shared library without the entry symbol fails at symbol lookup, and the error carries
  // the loader's reason after the colon.
  fs::copy_file(testing_support::test_plugin("no_export"), source.entry, fs::copy_options::overwrite_existing);
  const auto no_export = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
  ASSERT_FALSE(no_export);
  EXPECT_NE(no_export.error().find("' does not export corvane_plugin_get_api: "), std::string::npos) << no_export.error();
}

// The cache path is <root>/<sha256 of id>/<sha256 of content>/<entry file name>. A user install
// uses the profile's data/native-cache root; a dev install uses corvane-native-cache under the
// runtime directory, created with mode 0700.
TEST_F(LoaderTest, CacheLayoutByWhereThePluginLives) {
  const std::string id_digest = hashing::sha256_hex("test.good");
  const std::string content_digest = hashing::sha256_hex(test_support::read_file(testing_support::test_plugin("good")));

  NativePluginSource user = install_user("good");
  auto loaded = LoadedNativePlugin::load(user, abi::PluginKind::Effect);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->cache_path(), profile() / "data" / "native-cache" / id_digest / content_digest / "effect.so");
  EXPECT_EQ(loaded->abi_version(), 3u);

  NativePluginSource dev = install_dev("good");
  auto dev_loaded = LoadedNativePlugin::load(dev, abi::PluginKind::Effect);
  ASSERT_TRUE(dev_loaded) << dev_loaded.error();
  const fs::path private_root = runtime_dir() / "corvane-native-cache";
  EXPECT_EQ(dev_loaded->cache_path(), private_root / id_digest / content_digest / "effect.so");
  struct stat info {};
  ASSERT_EQ(::stat(private_root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  NativePluginSource bundled = install_user("good");
  bundled.bundled = true;
  auto bundled_loaded = LoadedNativePlugin::load(bundled, abi::PluginKind::Effect);
  ASSERT_TRUE(bundled_loaded);
  // A bundled plug-in goes to the private root even though it is installed like a user one. The
  // three parent_path steps strip the file name, the content digest and the id digest.
  EXPECT_EQ(bundled_loaded->cache_path().parent_path().parent_path().parent_path(), private_root);
}

// A root that other users can write is refused, not repaired.
TEST_F(LoaderTest, PrivateCacheRootMustBeOurs) {
  const fs::path root = runtime_dir() / "corvane-native-cache";
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0777));
  const auto loaded = LoadedNativePlugin::load(install_dev("good"), abi::PluginKind::Effect);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Failed to create native cache directory '" + root.string() + "': writable by other users");
}

// Each load sits in its own block so it is released before the next one starts.
TEST_F(LoaderTest, PlantedCacheFileIsReplacedAndNewContentGetsANewDirectory) {
  NativePluginSource source = install_dev("good");
  fs::path first_copy;
  {
    auto loaded = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
    ASSERT_TRUE(loaded);
    first_copy = loaded->cache_path();
  }
  test_support::write_file(first_copy, "planted");
  {
    auto loaded = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  // Loading the same content again rewrote the planted file with the entry's bytes.
  EXPECT_EQ(test_support::read_file(first_copy), test_support::read_file(source.entry));

  fs::copy_file(testing_support::test_plugin("tick_fails"), source.entry, fs::copy_options::overwrite_existing);
  auto changed = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
  ASSERT_TRUE(changed);
  // Changed content gets a sibling directory under the same id digest, and the old copy stays. The
  // loop then finds no leftover temporary file next to it.
  EXPECT_NE(changed->cache_path().parent_path(), first_copy.parent_path());
  EXPECT_EQ(changed->cache_path().parent_path().parent_path(), first_copy.parent_path().parent_path());
  EXPECT_TRUE(fs::exists(first_copy));
  for (const auto& entry : fs::directory_iterator(first_copy.parent_path())) {
    EXPECT_EQ(entry.path(), first_copy) << "a temporary copy was left behind";
  }
}

// With a v2 abi the plug-in is asked for version 2 and reports an API size of 248. Each load calls
// get_api once, as the two log lines show. The records carry the plugins scope and the plug-in id.
TEST_F(LoaderTest, GetApiSeesTheLoadHeaderAndUnloadRunsOncePerLoad) {
  NativePluginSource source = install_dev("good");
  source.abi = "corvane-native-c-v2";
  logging::CaptureSink sink;
  {
    auto first = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->abi_version(), 2u);
    EXPECT_EQ(first->api().size, 248u);
    EXPECT_NE(first->api().effect.create, nullptr);
    auto second = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
    ASSERT_TRUE(second);
    EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"get_api v2 id test.good size 248",
                                                               "get_api v2 id test.good size 248"}));
    const auto records = sink.records();
    EXPECT_EQ(records.front().field_text("scope"), "plugins");
    EXPECT_EQ(records.front().field_text("plugin"), "test.good");
  }
  const auto messages = plugin_messages(sink);
  // Unload runs once for each of the two loads, after both leave scope.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "unload"), 2);
}

}  // namespace
}  // namespace native_c
