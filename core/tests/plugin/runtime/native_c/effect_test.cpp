/*
 * Creates native C effects from test plug-in variants installed per test and checks how the host
 * forwards tick, resize and parameter updates and logs their failures. It also covers the capture
 * and JSON callbacks in the table the host hands the plug-in. Capture services and the clock are
 * fakes, so tests set frames, spectra and errors and move time by hand to reach readiness, log
 * rate limits and health records. host_table loads the variant again and keeps each load in
 * keep_loaded_ for the fixture's lifetime. The last test calls into the table from several threads
 * while the main thread ticks and updates the effect.
 */
#include "plugin/runtime/native_c/effect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kit/fake_capture_services.h"
#include "logging/logging.h"
#include "plugin/runtime/native_c/support.h"

namespace native_c {
namespace {

using nlohmann::json;
using testing_support::NativePluginFixture;

std::vector<std::string> plugin_messages(const logging::CaptureSink& sink) {
  std::vector<std::string> messages;
  for (const auto& record : sink.records()) {
    if (record.message == "native plugin log") messages.push_back(record.field_text("msg").value_or(""));
  }
  return messages;
}

// Collects every record whose message matches exactly, in logging order.
std::vector<logging::CapturedRecord> records_named(const logging::CaptureSink& sink, std::string_view message) {
  std::vector<logging::CapturedRecord> found;
  for (auto& record : sink.records()) {
    if (record.message == message) found.push_back(std::move(record));
  }
  return found;
}

class NativeEffectTest : public testing::Test, public NativePluginFixture {
 protected:
  // Installs the variant afresh, attaches the permissions and builds the effect with the shared
  // fake services and the fake clock's time function.
  std::expected<std::unique_ptr<interface::Effect>, std::string> create(const std::string& variant,
                                                                       std::vector<std::string> permissions = {}) {
    NativePluginSource source = install_dev(variant);
    source.permissions = std::move(permissions);
    return create_native_c_effect(std::move(source), host::effect::EffectHostEnv{services, clock.function()});
  }

  // The host table that the good plug-in received in its latest create.
  const CorvaneHostApi& host_table(const std::string& variant = "good") {
    NativePluginSource source = install_dev(variant);
    auto loaded = LoadedNativePlugin::load(source, abi::PluginKind::Effect);
    EXPECT_TRUE(loaded);
    // Kept in the fixture so the library stays loaded while the returned reference is used.
    keep_loaded_.push_back(std::move(*loaded));
    const auto get = testing_support::loaded_symbol<const CorvaneHostApi* (*)()>(keep_loaded_.back().cache_path(),
                                                                                "corvane_test_host");
    EXPECT_NE(get, nullptr);
    return *get();
  }

  std::shared_ptr<kit::FakeCaptureServices> services = std::make_shared<kit::FakeCaptureServices>();
  kit::FakeClock clock;
  std::vector<LoadedNativePlugin> keep_loaded_;
};

TEST_F(NativeEffectTest, CreationFailures) {
  logging::CaptureSink sink;
  // A missing create function and a null instance both fail before there is anything to destroy.
  EXPECT_EQ(create("no_create").error(), "Native effect plugin 'test.no_create' has no create function");
  EXPECT_EQ(create("null_instance").error(), "Native effect plugin 'test.null_instance' returned a null instance");
  // Cleared so only the create_fails sequence is compared.
  sink.clear();
  EXPECT_EQ(create("create_fails").error(), "native effect create failed with status -7");
  // The instance it left behind is destroyed, then the load is released.
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"get_api v3 id test.create_fails size 248",
                                                             "create v3 size 152", "destroy", "unload"}));
}

TEST_F(NativeEffectTest, ForwardsTheEffectOperations) {
  logging::CaptureSink sink;
  auto effect = create("good");
  ASSERT_TRUE(effect) << effect.error();
  EXPECT_EQ((*effect)->id(), "test.good");
  EXPECT_EQ((*effect)->name(), "Test good");
  const auto created = records_named(sink, "native plugin log");
  // The first line comes from get_api and the second from create, which logs in the effects scope.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1].field_text("msg"), "create v3 size 152");
  EXPECT_EQ(created[1].field_text("scope"), "effects");

  std::vector<std::uint8_t> rgb(6, 0);
  (*effect)->tick({1, 500000000}, rgb);
  // The good plug-in fills each byte with its index.
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));

  sink.clear();
  (*effect)->resize(0, 10);
  (*effect)->resize(5000000000ull, 5000000000ull);
  (*effect)->resize(7, 1);
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"resize 0 10 0", "resize 4294967295 4294967295 4294967295",
                                                             "resize 7 1 7"}));
  const auto resize_failures = records_named(sink, "native effect resize failed");
  // Exactly one of the three resizes is refused, logged with status -2 and the plugin id.
  ASSERT_EQ(resize_failures.size(), 1u);
  EXPECT_EQ(resize_failures[0].field_text("status"), "-2");
  EXPECT_EQ(resize_failures[0].field_text("plugin"), "test.good");

  sink.clear();
  (*effect)->update_params({{"speed", 1}, {"__screen_index", 1}, {"__audio_device_index", 3}});
  (*effect)->update_params({{"fail", true}});
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{R"(params {"speed":1})", R"(params {"fail":true})"}));
  // A refused params update logs one failure record.
  EXPECT_EQ(records_named(sink, "native effect params update failed").size(), 1u);
  EXPECT_TRUE(services->audio_events.empty());

  EXPECT_TRUE((*effect)->is_ready());
  (*effect)->update_params({{"ready", false}});
  EXPECT_FALSE((*effect)->is_ready());
}

TEST_F(NativeEffectTest, TickWithoutFunctionOrFailing) {
  auto quiet = create("no_optionals");
  ASSERT_TRUE(quiet);
  std::vector<std::uint8_t> rgb(3, 9);
  (*quiet)->tick({}, rgb);
  EXPECT_EQ(rgb, std::vector<std::uint8_t>(3, 9));
  EXPECT_TRUE((*quiet)->is_ready());

  logging::CaptureSink sink;
  auto failing = create("tick_fails");
  ASSERT_TRUE(failing);
  (*failing)->tick({}, rgb);
  (*failing)->tick({}, rgb);
  // A failing tick keeps what the plug-in wrote and logs one Warn record per tick, two here.
  EXPECT_EQ(rgb, std::vector<std::uint8_t>(3, 0x55));
  const auto warnings = records_named(sink, "native effect tick failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("status"), "-1");
}

TEST_F(NativeEffectTest, ScreenEffectIsReadyOnlyAfterAFrame) {
  auto effect = create("good", {"screen:capture"});
  ASSERT_TRUE(effect);
  // With screen permission the effect isn't ready until a capture has delivered a frame.
  EXPECT_FALSE((*effect)->is_ready());
  const CorvaneHostApi& host = host_table();
  CorvaneRgbCapture capture{};
  EXPECT_EQ(host.screen_capture(host.ctx, 2, 2, &capture), 0);  // no frame yet
  EXPECT_FALSE((*effect)->is_ready());
  services->frame = kit::FakeCaptureServices::solid_frame(4, 4, 10, 20, 30);
  // A 4 by 4 solid frame scaled to 2 by 1 gives 2 pixels, 6 bytes.
  ASSERT_EQ(host.screen_capture(host.ctx, 2, 1, &capture), 1);
  EXPECT_EQ(capture.width, 2u);
  EXPECT_EQ(capture.rgb_len, 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(capture.rgb, capture.rgb + 6), (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30}));
  EXPECT_TRUE((*effect)->is_ready());
}

TEST_F(NativeEffectTest, CaptureCallbackCodes) {
  auto effect = create("good", {"audio:capture"});
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  CorvaneRgbCapture rgb{};
  CorvaneAudioCapture audio{};
  // A null output gives -1 and a null context -2, for screen and audio alike.
  EXPECT_EQ(host.screen_capture(host.ctx, 1, 1, nullptr), -1);
  EXPECT_EQ(host.screen_capture(nullptr, 1, 1, &rgb), -2);
  EXPECT_EQ(host.audio_capture(host.ctx, 8, nullptr), -1);
  EXPECT_EQ(host.audio_capture(nullptr, 8, &audio), -2);

  logging::CaptureSink sink;
  EXPECT_EQ(host.album_art(host.ctx, 1, 1, &rgb), -5);  // no permission
  const auto failures = records_named(sink, "native effect rgb capture failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].field_text("capture_kind"), "album_art");
  EXPECT_EQ(failures[0].field_text("err"), "missing media:album_art permission");

  // Preset to 99 to show that the no-device result resets the bin count to 0.
  audio.bin_count = 99;
  EXPECT_EQ(host.audio_capture(host.ctx, 8, &audio), 0);  // no device
  EXPECT_EQ(audio.bin_count, 0u);
  services->spectrum = kit::FakeCaptureServices::Spectrum{std::vector<float>(256, 0.5f), 0.75f};
  (*effect)->update_params({{"__audio_device_index", 2}});
  ASSERT_EQ(host.audio_capture(host.ctx, 8, &audio), 1);
  EXPECT_EQ(audio.amplitude, 0.75f);
  EXPECT_EQ(audio.bin_count, 256u);
  EXPECT_EQ(audio.bins[255], 0.5f);
  EXPECT_EQ(services->analyse_sizes.back(), std::optional<std::size_t>(8));

  // A second effect without permissions; host_table now returns its table, and audio capture there
  // is refused with -5 and logged.
  auto no_audio = create("good", {});
  const CorvaneHostApi& plain = host_table();
  EXPECT_EQ(plain.audio_capture(plain.ctx, 8, &audio), -5);
  EXPECT_EQ(records_named(sink, "native effect audio capture failed").back().field_text("err"),
            "missing audio:capture permission");
}

TEST_F(NativeEffectTest, CaptureFailureLogLimit) {
  auto effect = create("good", {"screen:capture"});
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  services->subscribe_error = "Monitor index out of range";
  logging::CaptureSink sink;
  CorvaneRgbCapture rgb{};
  for (int i = 0; i < 5; ++i) {
    // The first failure returns -5 and is logged; calls within the retry pause return 0 without
    // trying again.
    EXPECT_EQ(host.screen_capture(host.ctx, 2, 2, &rgb), i == 0 ? -5 : 0);  // later calls fall in the retry pause
    clock.advance(std::chrono::milliseconds(100));
  }
  // Failures beyond the pause: make the retry pause pass each time.
  for (int i = 0; i < 4; ++i) {
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(host.screen_capture(host.ctx, 2, 2, &rgb), -5);
  }
  auto failures = records_named(sink, "native effect rgb capture failed");
  ASSERT_EQ(failures.size(), 1u);
  // The first record shows nothing suppressed; the 4 later failures stay unlogged inside the 10 s
  // window and are counted by the next record.
  EXPECT_EQ(failures[0].field_text("suppressed"), "0");
  EXPECT_EQ(failures[0].field_text("capture_kind"), "screen");
  clock.advance(std::chrono::seconds(2));  // 10.5 s after the first logged failure
  EXPECT_EQ(host.screen_capture(host.ctx, 2, 2, &rgb), -5);
  failures = records_named(sink, "native effect rgb capture failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].field_text("suppressed"), "4");

  // A different error text is logged at once, without waiting out the window.
  services->subscribe_error = "another text";
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(host.screen_capture(host.ctx, 2, 2, &rgb), -5);
  EXPECT_EQ(records_named(sink, "native effect rgb capture failed").size(), 3u);
}

TEST_F(NativeEffectTest, ScreenCaptureHealthRecordEveryMinute) {
  auto effect = create("good", {"screen:capture"});
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  services->frame = kit::FakeCaptureServices::solid_frame(4, 4, 1, 2, 3);
  logging::CaptureSink sink;
  CorvaneRgbCapture rgb{};
  // Three successful calls, the third exactly 60 s after the first, emit one Info record: 3 calls
  // over 60 s is 0.05 per second, and the width comes from the latest 4 by 1 capture.
  ASSERT_EQ(host.screen_capture(host.ctx, 3, 2, &rgb), 1);
  clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(host.screen_capture(host.ctx, 3, 2, &rgb), 1);
  EXPECT_TRUE(records_named(sink, "native screen capture health").empty());
  clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(host.screen_capture(host.ctx, 4, 1, &rgb), 1);
  const auto health = records_named(sink, "native screen capture health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].level, logging::Level::Info);
  EXPECT_EQ(health[0].field_text("window_ms"), "60000");
  EXPECT_EQ(health[0].field_text("successful_capture_calls"), "3");
  EXPECT_EQ(health[0].field_text("capture_calls_per_second"), "0.05");
  EXPECT_EQ(health[0].field_text("captured_width"), "4");
  EXPECT_EQ(health[0].field_text("pixel_count"), "12");
}

TEST_F(NativeEffectTest, JsonCallCodesByBufferSize) {
  auto effect = create("good");
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  const std::string method = "hsv_to_rgb";
  const std::string args = R"({"h":0,"s":1,"v":1})";
  const std::string reply = R"({"b":0,"g":0,"r":255,"rgb":[255,0,0]})";
  std::size_t len = 0;
  // With no buffer and zero capacity the call returns 1 and sets len to the reply size, so the
  // caller can size a buffer and call again.
  EXPECT_EQ(host.call_json(host.ctx, method.data(), method.size(), args.data(), args.size(), nullptr, 0, &len), 1);
  EXPECT_EQ(len, reply.size());
  std::string out(reply.size(), '\0');
  len = 0;
  EXPECT_EQ(host.call_json(host.ctx, method.data(), method.size(), args.data(), args.size(),
                           reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &len),
            0);
  EXPECT_EQ(out, reply);

  len = 77;
  // Malformed args give -2 and leave len untouched; a null context gives -1.
  EXPECT_EQ(host.call_json(host.ctx, method.data(), method.size(), "{", 1, nullptr, 0, &len), -2);
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(host.call_json(nullptr, method.data(), method.size(), nullptr, 0, nullptr, 0, &len), -1);

  const std::string error = R"({"error":"unknown native effect host method 'nope'"})";
  char small[4] = {'x', 'x', 'x', 'x'};
  // An unknown method gives -3 with an error object; when the object doesn't fit nothing is
  // written, but len still reports its size.
  EXPECT_EQ(host.call_json(host.ctx, "nope", 4, nullptr, 0, reinterpret_cast<std::uint8_t*>(small), 4, &len), -3);
  EXPECT_EQ(std::string(small, 4), "xxxx");
  EXPECT_EQ(len, error.size());
  std::string error_out(len, '\0');
  EXPECT_EQ(host.call_json(host.ctx, "nope", 4, nullptr, 0, reinterpret_cast<std::uint8_t*>(error_out.data()),
                           error_out.size(), &len),
            -3);
  EXPECT_EQ(error_out, error);
}

TEST_F(NativeEffectTest, RetriedJsonCallDoesNotRunTheMethodTwice) {
  auto effect = create("good", {"audio:capture"});
  ASSERT_TRUE(effect);
  (*effect)->update_params({{"__audio_device_index", 1}});
  services->spectrum = kit::FakeCaptureServices::Spectrum{{1.0f, 2.0f}, 0.5f};
  const CorvaneHostApi& host = host_table();
  const auto call = [&](const char* args, std::uint8_t* out, std::size_t capacity) {
    std::size_t len = 0;
    const std::int32_t code = host.call_json(host.ctx, "audio.capture", 13, args, std::strlen(args), out, capacity, &len);
    return std::pair{code, len};
  };
  // With no room the call returns 1 and keeps the reply; the retry with the same args gets 0 and
  // that kept reply, so the analyser ran once.
  const auto [first, needed] = call("4", nullptr, 0);
  EXPECT_EQ(first, 1);
  std::vector<std::uint8_t> buffer(needed);
  EXPECT_EQ(call("4", buffer.data(), buffer.size()).first, 0);
  EXPECT_EQ(services->analyse_sizes.size(), 1u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), R"({"amplitude":0.5,"bins":[1.0,2.0]})");

  // Anything in between drops the kept reply; a delivered reply is not kept.
  EXPECT_EQ(call("4", nullptr, 0).first, 1);
  EXPECT_EQ(call("5", nullptr, 0).first, 1);
  EXPECT_EQ(call("4", buffer.data(), buffer.size()).first, 0);
  EXPECT_EQ(call("4", buffer.data(), buffer.size()).first, 0);
  // Analyser runs: 1 so far, then 4 with no room (runs, kept), 5 (other args drop it, runs, kept),
  // 4 with a buffer (kept args were 5, runs), 4 again (the delivered reply wasn't kept, runs),
  // making 5.
  EXPECT_EQ(services->analyse_sizes.size(), 5u);
}

TEST_F(NativeEffectTest, PoisonedEffectHostFailsTheJsonCall) {
  auto effect = create("good", {"screen:capture"});
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  // Listing displays now throws; the first call reports the thrown text, then the host stays
  // poisoned, so later JSON calls get the shorter error, screen capture returns -3 and the effect
  // is never ready.
  services->throw_on_list = true;
  std::string out(200, '\0');
  std::size_t len = 0;
  const auto call = [&] {
    return host.call_json(host.ctx, "screen.list_displays", 20, nullptr, 0, reinterpret_cast<std::uint8_t*>(out.data()),
                          out.size(), &len);
  };
  EXPECT_EQ(call(), -3);
  EXPECT_EQ(out.substr(0, len), R"({"error":"effect host mutex poisoned: display list exploded"})");
  EXPECT_EQ(call(), -3);
  EXPECT_EQ(out.substr(0, len), R"({"error":"effect host mutex poisoned"})");
  CorvaneRgbCapture rgb{};
  EXPECT_EQ(host.screen_capture(host.ctx, 1, 1, &rgb), -3);
  EXPECT_FALSE((*effect)->is_ready());
}

TEST_F(NativeEffectTest, SharedCallbacks) {
  auto effect = create("good");
  ASSERT_TRUE(effect);
  const CorvaneHostApi& host = host_table();
  CorvaneStr id{};
  ASSERT_EQ(host.plugin_id(host.ctx, &id), 0);
  EXPECT_EQ(std::string(id.data, id.len), "test.good");
  EXPECT_EQ(host.plugin_id(nullptr, &id), -1);
  EXPECT_EQ(host.plugin_id(host.ctx, nullptr), -1);
  // The effect's table reports size 152 and leaves the controller-only callbacks null.
  EXPECT_EQ(host.size, 152u);
  EXPECT_EQ(host.set_device_info, nullptr);
  EXPECT_EQ(host.lock_leds, nullptr);

  logging::CaptureSink sink;
  // Levels 2 and 9 both log at Info, 3 at Warn and 4 at Error; invalid UTF-8 becomes the
  // replacement character, and a null context drops the plugin field and gives an empty message.
  host.log(host.ctx, 2, "two", 3);
  host.log(host.ctx, 9, "nine", 4);
  host.log(host.ctx, 3, "bad \xff", 5);
  host.log(nullptr, 4, nullptr, 0);
  const auto records = records_named(sink, "native plugin log");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(records[1].level, logging::Level::Info);
  EXPECT_EQ(records[2].level, logging::Level::Warn);
  EXPECT_EQ(records[2].field_text("scope"), "effects");
  EXPECT_EQ(records[2].field_text("msg"), "bad \xEF\xBF\xBD");
  EXPECT_EQ(records[3].level, logging::Level::Error);
  EXPECT_FALSE(records[3].field_text("plugin"));
  EXPECT_EQ(records[3].field_text("msg"), "");
}

TEST_F(NativeEffectTest, ReleaseDetachesAudioThenDestroysThenUnloads) {
  auto effect = create("good", {"audio:capture"});
  ASSERT_TRUE(effect);
  (*effect)->update_params({{"__audio_device_index", 2}});
  logging::CaptureSink sink;
  effect->reset();
  std::vector<std::string> order;
  for (const auto& record : sink.records()) {
    // Audio records name their event and plug-in lines carry msg, so the order shows audio is
    // detached from device 2 before destroy and unload.
    order.push_back(record.field_text("event").value_or(record.field_text("msg").value_or(record.message)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"detach 2", "destroy", "unload"}));
}

TEST_F(NativeEffectTest, CallbacksFromOtherThreadsWhileTheRunnerWorks) {
  auto effect = create("good", {"screen:capture", "audio:capture"});
  ASSERT_TRUE(effect);
  services->frame = kit::FakeCaptureServices::solid_frame(8, 8, 1, 2, 3);
  services->spectrum = kit::FakeCaptureServices::Spectrum{std::vector<float>(256, 1.0f), 1.0f};
  const CorvaneHostApi& host = host_table();
  std::vector<std::thread> threads;
  // Three threads capture at different widths and make JSON calls while the main loop switches the
  // audio device and ticks; each call must not fail.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&host, t] {
      std::string out(4096, '\0');
      std::size_t len = 0;
      for (int i = 0; i < 200; ++i) {
        CorvaneRgbCapture rgb{};
        CorvaneAudioCapture audio{};
        EXPECT_GE(host.screen_capture(host.ctx, 4 + t, 2, &rgb), 0);
        EXPECT_GE(host.audio_capture(host.ctx, 8, &audio), 0);
        EXPECT_EQ(host.call_json(host.ctx, "hsv_to_rgb", 10, R"({"h":1,"s":1,"v":1})", 19,
                                 reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &len),
                  0);
      }
    });
  }
  std::vector<std::uint8_t> rgb(30);
  for (int i = 0; i < 200; ++i) {
    (*effect)->update_params({{"__audio_device_index", i % 2}, {"speed", i}});
    (*effect)->tick({}, rgb);
    (void)(*effect)->is_ready();
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace native_c
