/*
 * Tests for track() and its helpers. With telemetry on, track() enriches properties with session
 * and build fields, queues the event on a client whose batches land in a fake, and records a
 * bounded trail of exception steps. The fixture sets up the global state, client and enabled flag
 * in SetUp and clears them in TearDown. delivered() has to be the last call in a test because it
 * stops the client with a flush. The remaining tests cover the step filter table, the step store's
 * count and byte bounds, release channels, version parsing and identity hashing.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/fake_capture_batch.h"
#include "telemetry/client.h"
#include "telemetry/identity.h"
#include "telemetry/properties.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"
#include "telemetry/telemetry.h"
#include "util/build_info.h"

namespace telemetry {
namespace {

using nlohmann::json;

// Telemetry switched on with a client that delivers into a fake, and a running state; everything
// is reset afterwards.
class TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Steps left by earlier tests would otherwise be counted by take_exception_steps.
    reset_exception_steps();
    (void)state().with_lock([](std::optional<TelemetryState>& s) {
      // Without a state, enrichment adds only the build properties, as
      // WithoutStateOnlyTheBuildPropertiesAreAdded shows.
      s.emplace();
      s->session_id = "session-1";
      s->runtime_profile = profile::RuntimeProfile::Simple;
    });
    // The fake's options route every delivered batch into batch_, and "install-1" becomes each
    // event's distinct_id.
    client::init("install-1", json::object(), batch_->options());
    // track() records nothing while this flag is false, as DisabledRecordsNothing checks.
    set_enabled_flag(true);
  }
  void TearDown() override {
    set_enabled_flag(false);
    // Passing false stops the client without flushing, so events still queued are dropped rather
    // than delivered into a fake that outlives the test.
    client::stop_client(client::take_client(), false);
    (void)state().with_lock([](std::optional<TelemetryState>& s) { s.reset(); });
    reset_exception_steps();
  }

  // Every event delivered once the client is stopped with a flush.
  std::vector<client::BatchEvent> delivered() {
    // Switching telemetry off first means no later track() call can queue on a client that has
    // already been taken.
    set_enabled_flag(false);
    // Passing true flushes the queued events into the fake before the client stops.
    client::stop_client(client::take_client(), true);
    std::vector<client::BatchEvent> out;
    // Batches are concatenated in delivery order, so index 0 is the first tracked event.
    for (auto& batch : batch_->batches()) out.insert(out.end(), batch.begin(), batch.end());
    return out;
  }

  std::shared_ptr<kit::FakeCaptureBatch> batch_ = kit::FakeCaptureBatch::create();
};

// These are the properties enrichment writes over the caller's. The session fields come from
// SetUp's state, and the rest from the build and the platform the tests expect to run on.
json common_properties() {
  return {{"session_id", "session-1"},
          {"$session_id", "session-1"},
          {"runtime_profile", "simple"},
          {"app_version", std::string(build_info::version)},
          {"release_channel", "rc"},
          {"build_sha", std::string(build_info::build_sha)},
          {"os", "linux"},
          {"arch", "x86_64"}};
}

TEST_F(TrackTest, SendsTheFullPropertiesWithTheCommonOnesReplacingTheCallersValues) {
  // The caller's "session_id" and "app_version" must come out replaced by the common values.
  track("brightness_changed", {{"value", 40}, {"session_id", "mine"}, {"app_version", "0"}, {"device_path", "/dev/x"}});
  // A payload that is not an object is sent under "value", here as null, next to the common
  // properties.
  track("app_shutdown", json(nullptr));
  const auto events = delivered();
  ASSERT_EQ(events.size(), 2u);
  json expected = common_properties();
  expected["value"] = 40;
  expected["device_path"] = "/dev/x";  // left out of the step, still sent
  EXPECT_EQ(events[0].event, "brightness_changed");
  EXPECT_EQ(events[0].distinct_id, "install-1");
  // Only the expected keys are compared, so any further properties the event carries do not fail
  // the test.
  for (auto& [key, value] : expected.items()) EXPECT_EQ(events[0].properties[key], value) << key;
  json wrapped = common_properties();
  wrapped["value"] = nullptr;
  for (auto& [key, value] : wrapped.items()) EXPECT_EQ(events[1].properties[key], value) << key;
  EXPECT_NE(events[0].uuid, events[1].uuid);
  EXPECT_TRUE(events[0].timestamp.has_value());
}

TEST_F(TrackTest, WithoutStateOnlyTheBuildPropertiesAreAdded) {
  (void)state().with_lock([](std::optional<TelemetryState>& s) { s.reset(); });
  // The boolean decides whether the caller's keys win. With true the caller's "os" survives, and
  // with false the build value replaces it, as the next two checks show.
  const json enriched = enrich_properties_inner(json{{"a", 1}}, false);
  EXPECT_EQ(enriched, (json{{"a", 1},
                            {"app_version", std::string(build_info::version)},
                            {"release_channel", "rc"},
                            {"build_sha", std::string(build_info::build_sha)},
                            {"os", "linux"},
                            {"arch", "x86_64"}}));
  EXPECT_EQ(enrich_properties_inner(json{{"os", "mine"}}, true)["os"], "mine");
  EXPECT_EQ(enrich_properties_inner(json{{"os", "mine"}}, false)["os"], "linux");
}

TEST_F(TrackTest, StepsKeepEightPlainHarmlessMembersAndExemptEventsNone) {
  json ten = json::object();
  // Ten plain members, "a" to "j", with values 0 to 9.
  for (char key = 'a'; key <= 'j'; ++key) ten[std::string(1, key)] = key - 'a';
  track("ten", ten);
  track("App_Shutdown", json::object());  // exempt names match exactly
  // None of these eight names leaves a step.
  for (const char* exempt : {"app_shutdown", "session_summary", "plugin_inventory", "feature_call_count",
                             "system_hardware_info", "effect_usage_duration", "performance_heartbeat",
                             "rgb_software_environment"}) {
    track(exempt, json{{"x", 1}});
  }
  const auto steps = take_exception_steps();
  // Only "ten" and "App_Shutdown" leave steps.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["$message"], "ten");
  EXPECT_TRUE(steps[0]["$timestamp"].is_number_integer());
  for (char key = 'a'; key <= 'h'; ++key) EXPECT_EQ(steps[0][std::string(1, key)], key - 'a');
  // That is eight kept members plus "$message" and "$timestamp"; "i" and "j" fall beyond the cap
  // of eight.
  EXPECT_EQ(steps[0].size(), 10u);
  EXPECT_EQ(steps[1]["$message"], "App_Shutdown");
}

TEST(ExceptionSteps, TheFilterTable) {
  const std::string key64(64, 'k');
  const std::string key65(65, 'k');
  const std::string text128(128, 'x');
  std::string text129_multibyte;
  // 129 copies of a two-byte character. The cut counts characters, not bytes, so the result is 128
  // copies plus an ellipsis.
  for (int i = 0; i < 129; ++i) text129_multibyte += "\u00e9";
  std::string cut;
  for (int i = 0; i < 128; ++i) cut += "\u00e9";
  cut += "\u2026";
  struct Case {
    const char* name;
    json properties;
    json expected_members;  // besides "$message" and "$timestamp"
  };
  // Sensitive fragments match whatever the case ("Serial_No") and anywhere in the key
  // ("curl_version"). Nulls, objects and arrays with nothing plain in them neither appear nor
  // count toward the eight, so "d" to "k" survive. Array elements go through the same filter and
  // are then capped at eight.
  const Case cases[] = {
      {"not an object", json(nullptr), json::object()},
      {"dollar keys and sensitive fragments are skipped",
       {{"$set", 1}, {"userEmail", "a"}, {"curl_version", 1}, {"Serial_No", 2}, {"message_count", 3}, {"ok", 4}},
       {{"ok", 4}}},
      {"a 64-character key is kept, 65 is not", {{key64, 1}, {key65, 2}}, {{key64, 1}}},
      {"nulls, objects and empty arrays do not count",
       {{"a", nullptr}, {"b", json::object()}, {"c", json::array({nullptr})}, {"d", 1}, {"e", 2}, {"f", 3}, {"g", 4},
        {"h", 5}, {"i", 6}, {"j", 7}, {"k", 8}, {"l", 9}},
       {{"d", 1}, {"e", 2}, {"f", 3}, {"g", 4}, {"h", 5}, {"i", 6}, {"j", 7}, {"k", 8}}},
      {"arrays keep their first eight plain elements",
       {{"list", json::array({nullptr, json::object(), true, "s", 1, 2, 3, 4, 5, 6, 7})}},
       {{"list", json::array({true, "s", 1, 2, 3, 4, 5, 6})}}},
      {"strings are cut at 128 characters", {{"a", text128}, {"b", text129_multibyte}}, {{"a", text128}, {"b", cut}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timestamp argument, 7, is copied into "$timestamp" unchanged.
    json step = build_exception_step("e", c.properties, 7);
    EXPECT_EQ(step["$message"], "e");
    EXPECT_EQ(step["$timestamp"], 7);
    step.erase("$message");
    step.erase("$timestamp");
    EXPECT_EQ(step, c.expected_members);
  }
}

TEST(ExceptionSteps, BoundsRestoreAndReset) {
  reset_exception_steps();
  // Seventeen steps go into a store of sixteen, so the oldest, "0", is evicted.
  for (int i = 0; i < 17; ++i) record_exception_step(json{{"$message", std::to_string(i)}});
  auto steps = take_exception_steps();
  ASSERT_EQ(steps.size(), 16u);
  EXPECT_EQ(steps.front()["$message"], "1");
  // Taking the steps also empties the store.
  EXPECT_TRUE(take_exception_steps().empty());

  // Restored steps go before newer ones; the oldest fall off.
  std::vector<json> restored;
  for (int i = 0; i < 10; ++i) restored.push_back(json{{"$message", "old" + std::to_string(i)}});
  for (int i = 0; i < 10; ++i) record_exception_step(json{{"$message", "new" + std::to_string(i)}});
  // Restored steps go first: old0..old9 followed by new0..new9 makes 20. Dropping the four oldest
  // leaves old4..old9 at indices 0 to 5 and new0 at index 6.
  restore_exception_steps(restored);
  steps = take_exception_steps();
  ASSERT_EQ(steps.size(), 16u);
  EXPECT_EQ(steps[0]["$message"], "old4");
  EXPECT_EQ(steps[6]["$message"], "new0");

  // One step above the byte bound empties the store, itself included.
  record_exception_step(json{{"$message", "small"}});
  // A message of 16384 characters is enough to push the total over the byte bound.
  record_exception_step(json{{"$message", std::string(16384, 'x')}});
  EXPECT_TRUE(take_exception_steps().empty());

  record_exception_step(json{{"$message", "x"}});
  reset_exception_steps();
  EXPECT_TRUE(take_exception_steps().empty());
}

// This test runs outside the fixture, where telemetry is not switched on, so track() records no
// step.
TEST(Track, DisabledRecordsNothing) {
  reset_exception_steps();
  track("ignored", json{{"a", 1}});
  EXPECT_TRUE(take_exception_steps().empty());
}

TEST(ReleaseChannel, ByVersion) {
  // Tags match regardless of case ("Beta"). "nightly" and a "+dev" suffix both give dev, and dev
  // wins over rc. "rc9" still counts as rc. An unknown or empty tag gives stable, and a two-part
  // version works.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0", "stable"},        {"1.0.0-Beta.2", "beta"},    {"1.0.0-nightly", "dev"}, {"1.0.0-rc.1+dev", "dev"},
      {"1.0.0-preview", "stable"}, {"3.0.3-rc9.16", "rc"},     {"1.0.0-", "stable"},     {"1.0-alpha", "alpha"},
  };
  for (const auto& [version, channel] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(release_channel_of(version), channel);
  }
  // The no-argument form applies the same mapping to the build's own version.
  EXPECT_EQ(release_channel(), release_channel_of(build_info::version));
}

TEST(VersionNumbers, ThreeNumericPieces) {
  // Missing pieces become 0 ("2.7"), and so do non-numeric ("ver1"), empty ("1..3") and
  // overflowing pieces. A leading '+' is accepted, and only the first three pieces before the tag
  // are read.
  const std::pair<const char*, std::array<std::uint64_t, 3>> cases[] = {
      {"3.0.3-rc9.16", {3, 0, 3}},     {"2.7", {2, 7, 0}},   {"ver1.2.3", {0, 2, 3}},
      {"10.20.30.40-beta", {10, 20, 30}}, {"+4.5.6", {4, 5, 6}}, {"1..3", {1, 0, 3}},
      {"+.1.99999999999999999999", {0, 1, 0}},
  };
  for (const auto& [version, numbers] : cases) {
    SCOPED_TRACE(version);
    EXPECT_EQ(parse_version_numbers(version), numbers);
  }
}

TEST(Identity, Hashes) {
  // Pins the lowercase hex digest of "abc".
  EXPECT_EQ(identity::hash_device_id("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(identity::hash_device_id("Dev"), identity::hash_device_id("dev"));
  // Hashing is exact: case matters and a trailing slash is not normalised away.
  EXPECT_NE(identity::hash_path("/a/b"), identity::hash_path("/a/b/"));
  // Bytes that are not UTF-8 are hashed as U+FFFD.
  EXPECT_EQ(identity::hash_path(std::string("/a/\xff")), identity::hash_device_id("/a/\xef\xbf\xbd"));
}

}  // namespace
}  // namespace telemetry
