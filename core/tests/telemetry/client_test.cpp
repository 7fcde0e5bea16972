/*
 * Tests the telemetry client in layers. Worker is driven by hand through on_capture and on_tick on
 * a clock that moves only when now_ does, covering batching, back-off, person properties,
 * acknowledgement of spool files and the memory limit. The free functions that format capture
 * timestamps and build the batch request body are checked on fixed inputs. ClientTest installs a
 * real client with its worker thread and command queue. HttpClientTest points the HTTP transport
 * at a local server through environment variables. Both client fixtures take and stop the
 * installed client in TearDown, so the process-wide client never outlives a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "kit/fake_capture_batch.h"
#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/scoped_env.h"
#include "logging/logging.h"
#include "telemetry/client.h"
#include "util/build_info.h"

namespace telemetry::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Fixed capture time and event id keep batches comparable; urgent marks an error report, which
// asks for immediate delivery.
Capture event(std::string name, bool urgent = false) {
  Capture capture;
  capture.captured_at_ms = 1'700'000'000'000;
  capture.event = std::move(name);
  capture.properties = json{{"n", capture.event}};
  capture.event_id = "00000000-0000-4000-8000-000000000000";
  capture.urgent = urgent;
  return capture;
}

// The worker's delivery state on a clock that moves only when told.
class WorkerTest : public ::testing::Test {
 protected:
  Worker make(json person = json::object()) {
    // The worker shares batch_ and accepting_ with the fixture, and its clock lambda returns now_,
    // so the test controls both delivery and time.
    return Worker("install-1", std::move(person), batch_, accepting_, [this] { return now_; });
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& batch : batch_->batches()) out.push_back(batch.size());
    return out;
  }

  SteadyClock::time_point now_{std::chrono::hours(100)};
  std::shared_ptr<kit::FakeCaptureBatch> batch_ = kit::FakeCaptureBatch::create();
  std::shared_ptr<std::atomic<bool>> accepting_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(WorkerTest, TwentyEventsOrAnErrorReportDeliverAtOnceOtherwiseTheTickDoes) {
  Worker worker = make();
  for (int i = 0; i < 19; ++i) worker.on_capture(event("e" + std::to_string(i)));
  EXPECT_TRUE(batch_->batches().empty());
  // The twentieth queued event sends a batch of 20 at once.
  worker.on_capture(event("e19"));
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{20}));

  for (int i = 0; i < 3; ++i) worker.on_capture(event("f"));
  // An urgent event sends everything queued with it: three "f" events plus the report make 4.
  worker.on_capture(event("$exception", true));
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{20, 4}));
  EXPECT_EQ(batch_->names()[1].back(), "$exception");

  worker.on_capture(event("g"));
  worker.on_tick();
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{20, 4, 1}));
  // With an empty queue a tick makes no request.
  worker.on_tick();  // nothing queued: no request
  EXPECT_EQ(batch_->batches().size(), 3u);
}

TEST_F(WorkerTest, FailuresBackOffFromFiveSecondsToFiveMinutesAndOneSuccessResets) {
  logging::CaptureSink sink(logging::Level::Warn);
  Worker worker = make();
  worker.on_capture(event("a"));
  // Each failure doubles the wait from 5 s and caps it at 300 s: 160 s doubled would be 320 s, so
  // it is held at 300 s.
  const std::chrono::seconds expected_waits[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (auto wait : expected_waits) {
    batch_->fail_next("offline");
    const std::size_t before = batch_->batches().size();
    worker.on_tick();
    ASSERT_EQ(batch_->batches().size(), before + 1);
    // Neither ticks, nor the twentieth event, nor an error report deliver during the wait.
    now_ += wait - 1s;
    worker.on_tick();
    worker.on_capture(event("$exception", true));
    EXPECT_EQ(batch_->batches().size(), before + 1);
    now_ += 1s;
  }
  // The wait is over: the twentieth waiting event delivers, and again at the next twenty.
  for (int i = 0; i < 40; ++i) worker.on_capture(event("more"));
  // "a" plus the eight waiting reports make 9. Adding 40 reaches 20 and then 40 queued, sending
  // two batches of 20, which leaves 9 for the tick.
  EXPECT_EQ(worker.queued(), 9u);
  worker.on_tick();
  worker.on_tick();
  EXPECT_EQ(worker.queued(), 0u);
  // A single success resets the back-off to its 5 s start.
  EXPECT_EQ(worker.backoff(), SteadyClock::duration(5s));
  const auto all = sizes();
  EXPECT_EQ(std::vector<std::size_t>(all.end() - 3, all.end()), (std::vector<std::size_t>{20, 20, 9}));

  const auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "failed to flush telemetry batch to PostHog; retaining events for retry");
  EXPECT_EQ(records[0].field_text("err"), "offline");
  // The second failure logs the second wait, 10 s, in milliseconds.
  EXPECT_EQ(records[1].field_text("retry_in_ms"), "10000");
}

TEST_F(WorkerTest, PersonPropertiesRideOnTheFirstEventUntilABatchIsDelivered) {
  Worker worker = make(json{{"$set_once", {{"os", "linux"}}}});
  // The person properties attach to the first event of each batch until a batch is delivered; the
  // failed batch carries them again when it is retried.
  worker.on_capture(event("a"));
  worker.on_capture(event("b"));
  batch_->fail_next("offline");
  worker.on_tick();
  now_ += 5s;
  worker.on_tick();
  worker.on_capture(event("c"));
  worker.on_tick();
  const auto batches = batch_->batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(batches[0][0].properties.contains("$set_once"));
  EXPECT_FALSE(batches[0][1].properties.contains("$set_once"));
  EXPECT_TRUE(batches[1][0].properties.contains("$set_once"));  // the failed batch again
  EXPECT_FALSE(batches[2][0].properties.contains("$set_once"));
  EXPECT_EQ(batches[1][0].properties["n"], "a");
  EXPECT_EQ(batches[1][0].distinct_id, "install-1");
}

TEST_F(WorkerTest, SpooledReportsAreAcknowledgedOnlyAfterDelivery) {
  test_support::TempDir dir;
  const auto file = dir.path() / "report.json";
  test_support::write_file(file, "{}");
  Worker worker = make();
  Capture report = event("$exception", true);
  report.spool_path = file;
  batch_->fail_next("offline");
  // The urgent report's delivery fails, so its spool file stays; the file is removed only after
  // the retry succeeds 5 s later.
  worker.on_capture(report);
  EXPECT_TRUE(std::filesystem::exists(file));
  now_ += 5s;
  worker.on_tick();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(WorkerTest, AFullMemoryBufferDropsAndCountsWhileNotAcceptingDropsSilently) {
  logging::CaptureSink sink(logging::Level::Warn);
  Worker worker = make();
  batch_->fail_next("offline");
  // The failed urgent delivery starts a back-off, so the next 255 events only queue, filling the
  // buffer at 256.
  worker.on_capture(event("$exception", true));  // starts a back-off: nothing more is sent
  for (int i = 1; i < 256; ++i) worker.on_capture(event("e"));
  ASSERT_EQ(worker.queued(), 256u);
  const std::uint64_t before = dropped_events();
  Capture refused = event("$exception", true);
  refused.spool_path = "/nowhere/report.json";
  // The 257th capture is dropped and counted once. Its warning records exception_persisted as
  // true, because the refused report had a spool path.
  worker.on_capture(refused);
  EXPECT_EQ(worker.queued(), 256u);
  EXPECT_EQ(dropped_events(), before + 1);
  const auto records = sink.records();
  for (const auto& record : records) {
    if (record.message != "telemetry memory buffer is full; events are being dropped") continue;
    EXPECT_EQ(record.field_text("exception_persisted"), "true");
  }

  // Once the worker stops accepting, the next tick empties the queue without a request and without
  // counting drops.
  accepting_->store(false);
  worker.on_capture(event("late"));
  now_ += 5s;
  worker.on_tick();
  EXPECT_EQ(worker.queued(), 0u);  // emptied without a request
  EXPECT_EQ(batch_->batches().size(), 1u);
  EXPECT_EQ(dropped_events(), before + 1);
}

TEST_F(WorkerTest, StopSendsEverythingIgnoringTheBackOffUntilABatchFails) {
  Worker worker = make();
  batch_->fail_next("offline");
  // The twentieth event's delivery fails, so all 45 stay queued under back-off.
  for (int i = 0; i < 45; ++i) worker.on_capture(event("e"));
  EXPECT_EQ(worker.queued(), 45u);  // the twentieth event failed; back-off running
  worker.flush_for_stop();
  // Stopping ignores the back-off: after the first failed batch of 20 it sends 20, 20 and 5.
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{20, 20, 20, 5}));

  for (int i = 0; i < 45; ++i) worker.on_capture(event("e"));
  batch_->fail_next("offline");
  batch_->fail_next("offline");
  logging::CaptureSink sink(logging::Level::Warn);
  // This time stop's first batch fails, and stopping ends there, keeping all 45 queued and logging
  // the shutdown warning.
  worker.flush_for_stop();
  EXPECT_EQ(worker.queued(), 45u);  // the back-off still held the twentieth event; stop's first batch failed
  ASSERT_FALSE(sink.records().empty());
  EXPECT_EQ(sink.records().back().message, "failed to flush telemetry batch to PostHog during shutdown");
}

TEST(CapturedEventTimestamp, UtcWithoutZoneAndNothingWhenNegativeOrInTheFuture) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  // Milliseconds since the epoch become UTC text with millisecond precision and no zone suffix.
  EXPECT_EQ(captured_event_timestamp(0, now), "1970-01-01T00:00:00.000");
  EXPECT_EQ(captured_event_timestamp(1'699'999'999'123, now), "2023-11-14T22:13:19.123");
  // 500 ms after now still formats, while 2 s after now yields nothing; negative and overflowing
  // values yield nothing too.
  EXPECT_EQ(captured_event_timestamp(1'700'000'000'500, now), "2023-11-14T22:13:20.500");
  EXPECT_EQ(captured_event_timestamp(1'700'000'002'000, now), std::nullopt);
  EXPECT_EQ(captured_event_timestamp(-1, now), std::nullopt);
  EXPECT_EQ(captured_event_timestamp(std::numeric_limits<std::int64_t>::max(), now), std::nullopt);
}

TEST(BatchRequest, MembersInTheDocumentedOrderAndLibraryFieldsOnlyWhenAbsent) {
  // The plain event has no library properties, so all are added. The report supplies its own,
  // which are kept as given, with no minor or patch added.
  BatchEvent plain{"11111111-1111-4111-8111-111111111111", "app_started", "install-1", json{{"x", 1}}, std::nullopt};
  BatchEvent report{"22222222-2222-4222-8222-222222222222", "$exception", "install-1",
                    json{{"$lib", "corvane-frontend"}, {"$lib_version", "1.2.3"}, {"$lib_version__major", 1}},
                    "2023-11-14T22:13:20.000"};
  // The outer object's member order is api_key, historical_migration, batch; each event repeats
  // api_key and writes a null timestamp when there is none.
  const std::string body = batch_request_body("phc_key", {plain, report});
  const std::string expected =
      R"({"api_key":"phc_key","historical_migration":false,"batch":[)"
      R"({"api_key":"phc_key","uuid":"11111111-1111-4111-8111-111111111111","event":"app_started",)"
      R"("$distinct_id":"install-1","properties":{"$lib":"corvane-core","$lib_version":")" +
      std::string(build_info::version) +
      R"(","$lib_version__major":3,"$lib_version__minor":0,"$lib_version__patch":3,"x":1},"timestamp":null},)"
      R"({"api_key":"phc_key","uuid":"22222222-2222-4222-8222-222222222222","event":"$exception",)"
      R"("$distinct_id":"install-1","properties":{"$lib":"corvane-frontend","$lib_version":"1.2.3",)"
      R"("$lib_version__major":1},"timestamp":"2023-11-14T22:13:20.000"}]})";
  EXPECT_EQ(body, expected);
}

// A client installed for real: its worker thread and the command queue.
class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_client(take_client(), false); }
  std::shared_ptr<kit::FakeCaptureBatch> batch_ = kit::FakeCaptureBatch::create();
};

TEST_F(ClientTest, ProducersOnlyReachAnInstalledAcceptingClient) {
  const std::uint64_t before = dropped_events();
  // Before init there is no client, so track fails and nothing counts as dropped.
  EXPECT_FALSE(track("nobody", json::object()));
  init("install-1", json::object(), batch_->options(50ms));
  EXPECT_TRUE(track("one", json{{"a", 1}}));
  // An id that is not a UUID is replaced with a generated version-4 UUID; an uppercase one is
  // lowercased. The capture time of 2 ms becomes the timestamp.
  EXPECT_TRUE(capture_exception("NOT-A-UUID", json::object(), 1, std::nullopt));
  EXPECT_TRUE(capture_exception("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", json::object(), 2, std::nullopt));
  ASSERT_TRUE(batch_->wait_for_batches(1));
  stop_client(take_client(), true);
  std::vector<BatchEvent> events;
  for (const auto& b : batch_->batches()) events.insert(events.end(), b.begin(), b.end());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "one");
  EXPECT_TRUE(std::regex_match(events[1].uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(events[2].uuid, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(events[2].timestamp, "1970-01-01T00:00:00.002");
  // After stop_client there is again no client, and refusals are not counted.
  EXPECT_FALSE(track("after", json::object()));
  EXPECT_EQ(dropped_events(), before);  // no client: not counted
}

TEST_F(ClientTest, DiscardingLosesQueuedEventsAndANewInitReplacesTheOldClient) {
  init("install-1", json::object(), batch_->options(10s));
  EXPECT_TRUE(track("queued", json::object()));
  auto second = kit::FakeCaptureBatch::create();
  // A second init replaces the client and discards the first one's queue without delivering it;
  // the new events use the new distinct id.
  init("install-2", json::object(), second->options(10s));  // discards the first without delivery
  EXPECT_TRUE(track("later", json::object()));
  stop_client(take_client(), true);
  EXPECT_TRUE(batch_->batches().empty());
  ASSERT_EQ(second->names(), (std::vector<std::vector<std::string>>{{"later"}}));
  EXPECT_EQ(second->batches()[0][0].distinct_id, "install-2");
}

TEST_F(ClientTest, AWorkerWithoutDeliveryEndsAndItsQueueCountsAsClosed) {
  ClientOptions options;
  // Creating the batch fails, so the worker thread ends.
  options.make_batch = [](std::shared_ptr<const std::atomic<bool>>)
      -> std::expected<std::shared_ptr<CaptureBatch>, std::string> { return std::unexpected(std::string("none")); };
  init("install-1", json::object(), options);
  const std::uint64_t before = dropped_events();
  // Polls for up to 200 × 5 ms for the queue to close; once it has, refused events count as
  // dropped because a client is still installed.
  for (int i = 0; i < 200 && track("x", json::object()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(track("x", json::object()));
  EXPECT_GT(dropped_events(), before);
}

class HttpClientTest : public ::testing::Test {
 protected:
  kit::HttpServer server_;
  void SetUp() override {
    // The base URL ends in "//", yet requests still target "/batch/", so the extra slashes are
    // dropped when the URL is joined.
    env_.set("CORVANE_ANALYTICS_BASE_URL", server_.base_url() + "//");
    env_.set("CORVANE_ANALYTICS_API_KEY", "phc_testkey");
  }
  kit::ScopedEnv env_;
  void TearDown() override { stop_client(take_client(), false); }
};

TEST_F(HttpClientTest, PostsTheBatchAndKeepsEventsTheServiceRefuses) {
  // The first POST answers 503 and later ones 200, so the same batch body is sent twice.
  server_.once("POST", "/batch/", {503, R"({"error":"busy"})"});
  server_.on("POST", "/batch/", {200, "{}"});
  ClientOptions options;
  options.tick_period = 50ms;
  logging::CaptureSink sink(logging::Level::Warn);
  init("install-1", json{{"$set_once", {{"locale", "en-US"}}}}, options);
  ASSERT_TRUE(capture_exception("11111111-1111-4111-8111-111111111111", json{{"k", "v"}}, 5, std::nullopt));
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The refused batch is kept; after the 5 s back-off it would go again. Stop delivers it now.
  stop_client(take_client(), true);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/batch/");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  EXPECT_EQ(requests[0].body, requests[1].body);
  const auto body = nlohmann::ordered_json::parse(requests[1].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "historical_migration", "batch"}));
  EXPECT_EQ(body["api_key"], "phc_testkey");
  EXPECT_EQ(body["batch"][0]["properties"]["$set_once"]["locale"], "en-US");
  EXPECT_EQ(body["batch"][0]["event"], "$exception");
  bool warned = false;
  for (const auto& record : sink.records()) {
    if (record.message != "failed to flush telemetry batch to PostHog; retaining events for retry") continue;
    warned = true;
    // The warning carries the HTTP status but never the API key.
    EXPECT_NE(record.field_text("err")->find("503"), std::string::npos);
    EXPECT_EQ(record.field_text("err")->find("phc_testkey"), std::string::npos);
  }
  EXPECT_TRUE(warned);
}

TEST_F(HttpClientTest, AStalledServiceStillLetsStopReturnWithinItsLimit) {
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  // The gate keeps the response pending until it is opened, so the worker stays inside its
  // request.
  server_.on("POST", "/batch/", {200, "{}", "application/json", 0ms, gate});
  ClientOptions options;
  options.tick_period = 50ms;
  init("install-1", json::object(), options);
  ASSERT_TRUE(capture_exception("11111111-1111-4111-8111-111111111111", json::object(), 5, std::nullopt));
  ASSERT_TRUE(server_.wait_for_requests(1));

  // While the request hangs the worker reads no commands: the queue fills after 256.
  int queued = 0;
  while (queued < 300 && track("filler", json::object())) ++queued;
  // The worker reads no commands while it waits, so exactly 256 tracks fit before the queue
  // refuses.
  EXPECT_EQ(queued, 256);

  const auto started = SteadyClock::now();
  stop_client(take_client(), true);
  const auto took = SteadyClock::now() - started;
  // Stop gives up on the stalled request after roughly 2 s and does not wait for the server.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  // Opening the gate afterwards lets the server's pending response finish.
  gate->open();
}

TEST_F(HttpClientTest, OnlyHttpsOrLoopbackAddressesAreUsed) {
  const std::pair<const char*, bool> cases[] = {
      {"https://ingest.example", true},
      {"http://127.0.0.1:9", true},
      {"http://ingest.example", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, usable] : cases) {
    SCOPED_TRACE(url);
    // Only https URLs, or http on a loopback address, produce a batch; empty or unparsable URLs do
    // not.
    auto batch = http_capture_batch({url, "phc_key"}, std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(batch.has_value(), usable);
  }
  // An empty API key is refused even with an https URL.
  EXPECT_FALSE(http_capture_batch({"https://ingest.example", ""}, nullptr).has_value());
}

}  // namespace
}  // namespace telemetry::client
