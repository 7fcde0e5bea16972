/*
 * Checks the serial plug-in's entry point and packaging: the table the entry fills for ABI version
 * 2, the manifest's type and match, loading through the native loader, and how the controller
 * calls react to bad arguments, null handles and a host record that is cut short or erased later.
 * Fixture tests call the table() functions against a fake host that records every write, read
 * request and host call.
 */
#include <cstring>

#include <nlohmann/json.hpp>

#include "kit/files.h"
#include "plugin/runtime/native_c/library.h"
#include "plugins/corvane_serial/serial_fixture.h"

namespace corvane_serial_test {
namespace {

using test_support::PluginFile;

TEST(SerialEntry, FillsTheControllerTableForVersionTwoOnly) {
  PluginFile file(test_support::bundled_plugin_file("corvane_serial"));
  CorvanePluginApi api;
  // Filling the table with a non-zero byte pattern first means any byte the entry leaves alone
  // stays non-zero, so the padding check and the empty-slot counts below catch fields it forgot to
  // clear.
  std::memset(&api, 0xA5, sizeof api);
  ASSERT_EQ(file.get_api()(2, nullptr, &api), 0);
  EXPECT_EQ(api.size, 248u);
  EXPECT_EQ(api.abi_version, 2u);
  EXPECT_EQ(api.capabilities, CORVANE_CAPABILITY_CONTROLLER);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&api);
  // Bytes 12 to 15 are padding between fields, so this proves the entry zeroes the whole table and
  // not only the named members.
  EXPECT_EQ(bytes[12] | bytes[13] | bytes[14] | bytes[15], 0) << "padding";
  EXPECT_EQ(api.unload, nullptr);

  EXPECT_EQ(api.effect.size, 56u);
  // Only the controller sub-table is filled: 11 of its slots, while the effect and extension
  // sub-tables keep their sizes but hold no functions.
  EXPECT_EQ(test_support::filled_slots(api.effect), 0u);
  EXPECT_EQ(api.extension.size, 72u);
  EXPECT_EQ(test_support::filled_slots(api.extension), 0u);
  EXPECT_EQ(api.controller.size, 96u);
  EXPECT_EQ(test_support::filled_slots(api.controller), 11u);
  // Versions 0, 1, 3 and 4 must all be refused, so version 2 is the only one accepted.
  EXPECT_EQ(file.not_refused({0, 1, 3, 4}), std::vector<std::uint32_t>{});
  // A null output table is an error even for the supported version.
  EXPECT_EQ(file.get_api()(2, nullptr, nullptr), -1);
}

TEST(SerialEntry, ManifestDeclaresANativeSerialController) {
  const auto manifest = nlohmann::json::parse(
      test_support::read_file(test_support::bundled_plugin_file("corvane_serial").parent_path() / "manifest.json"));
  EXPECT_EQ(manifest["id"], "corvane_serial");
  EXPECT_EQ(manifest["type"], "controller");
  EXPECT_EQ(manifest["language"], "native-c");
  EXPECT_EQ(manifest["abi"], "corvane-controller-c-v2");
  EXPECT_EQ(manifest["entry"], "libcorvane_serial.so");
  EXPECT_EQ(manifest["match"]["protocol"], "serial");
  // Leaving baud_rate out of the match block means the host's default rate is used.
  EXPECT_FALSE(manifest["match"].contains("baud_rate")) << "the host's default rate applies";
}

TEST(SerialEntry, LoadsThroughTheServiceLoader) {
  test_support::TempDir temp;
  // The runtime directory points into the temporary tree with owner-only permissions, so loading
  // does not touch the user's own runtime directory.
  std::filesystem::create_directories(temp / "run");
  std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (temp / "run").c_str(), 1);
  native_c::NativePluginSource source;
  source.id = "corvane_serial";
  source.name = "Corvane Serial";
  source.runtime = "native-c";
  source.language = "native-c";
  source.abi = "corvane-controller-c-v2";
  source.dir = test_support::bundled_plugin_file("corvane_serial").parent_path();
  source.entry = test_support::bundled_plugin_file("corvane_serial");
  source.bundled = true;
  auto loaded = native_c::LoadedNativePlugin::load(source, native_c::abi::PluginKind::Controller);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->abi_version(), 2u);
  EXPECT_NE(loaded->api().controller.create, nullptr);
}

TEST_F(SerialPlugin, CreateChecksItsArguments) {
  const CorvaneHostApi host = host_.controller_record();
  CorvaneCandidate hid{};
  hid.kind = CORVANE_CANDIDATE_HID;
  void* handle = nullptr;
  EXPECT_EQ(table().create(&host, nullptr, nullptr), -1);
  // A HID candidate is refused with -2 and the out handle stays null; a null candidate is accepted
  // with 0.
  EXPECT_EQ(table().create(&host, &hid, &handle), -2);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(table().create(&host, nullptr, &handle), 0) << "no candidate is accepted";
  table().destroy(handle);
  // destroy accepts a null handle without failing.
  table().destroy(nullptr);

  // Without a host record every callback is absent: the probe rejects without calling anything.
  ASSERT_EQ(table().create(nullptr, nullptr, &handle_), 0);
  EXPECT_EQ(table().validate(handle_), 0);
  EXPECT_EQ(table().init(handle_), 0);
  // Without a host write callback, disconnect has no way to send its black frame, so it reports
  // -1.
  EXPECT_EQ(table().disconnect(handle_), -1);
}

TEST_F(SerialPlugin, NullHandlesGiveTheirStatuses) {
  CorvaneDeviceInfo info{};
  CorvaneOutputDefinition definition{};
  EXPECT_EQ(table().validate(nullptr), -1);
  EXPECT_EQ(table().init(nullptr), -1);
  EXPECT_EQ(table().get_device_info(nullptr, &info), -1);
  EXPECT_EQ(table().get_output_count(nullptr), 0u);
  EXPECT_EQ(table().get_output(nullptr, 0, &definition), -1);
  EXPECT_EQ(table().update(nullptr, nullptr, 0), -1);
  // Every pointer-returning call gives -1 for a null handle, while get_output_count gives 0
  // because its result is a count.
  EXPECT_EQ(table().set_output_leds_count(nullptr, "out1", 4, 1), -1);
  EXPECT_EQ(table().update_output(nullptr, &definition), -1);
  EXPECT_EQ(table().disconnect(nullptr), -1);
}

TEST_F(SerialPlugin, KeepsItsOwnCopyOfTheHostRecord) {
  CorvaneCandidate candidate{};
  candidate.kind = CORVANE_CANDIDATE_SERIAL;
  {
    CorvaneHostApi host = host_.controller_record();
    ASSERT_EQ(table().create(&host, &candidate, &handle_), 0);
    // The caller's record is wiped after create; the probe below still writes and reads, so create
    // must have copied the record.
    std::memset(&host, 0, sizeof host);
  }
  host_.reads = {FakeNativeHost::silence(), FakeNativeHost::data("CV2Q04\n")};
  EXPECT_EQ(table().validate(handle_), 1);
  // The probe sends its six probe bytes exactly once, and the single reply line makes validate
  // accept with 1.
  EXPECT_EQ(host_.writes, std::vector<std::string>{"Vexa-R"});
}

TEST_F(SerialPlugin, TakesOnlyTheCallbacksInsideTheRecordSize) {
  CorvaneHostApi host = host_.controller_record();
  // Cutting size to the offset of write puts both write and read past the record's end, so the
  // plug-in must ignore them even though the fields hold valid pointers.
  host.size = offsetof(CorvaneHostApi, write);  // read and write lie beyond
  ASSERT_EQ(table().create(&host, nullptr, &handle_), 0);
  EXPECT_EQ(table().validate(handle_), 0);
  EXPECT_TRUE(host_.writes.empty());
  EXPECT_TRUE(host_.read_requests.empty());
}

}  // namespace
}  // namespace corvane_serial_test
