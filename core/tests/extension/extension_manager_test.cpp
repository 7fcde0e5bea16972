/*
 * Exercises ExtensionManager against FakeExtensionRuntime, which records for each extension run
 * its thread names, the events it received, whether it found its queue closed and whether it
 * ended. Each test fills the global extension registry and enabled map and creates a manager
 * through the fixture. It then starts extensions, feeds them host events, page messages or scan
 * requests, stops them, and inspects the runs and captured log records. The fixture clears that
 * global state before and after every test and stops the manager in its destructor. Covered are
 * start order and enabling, the 256-item event queue and how a stop meets it, stops issued from
 * extension threads, the bounded shutdown wait, permission-based delivery of host events, the
 * thread context, and stopping on the last reference.
 */
#include "extension/extension_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/broadcast.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "kit/eventually.h"
#include "kit/fake_extension_runtime.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "logging/logging.h"
#include "telemetry/telemetry.h"

namespace plugin::extension {
namespace {

using namespace std::chrono_literals;
using catalog::ExtensionPluginMetadata;
using catalog::PluginRuntime;
using test_support::FakeExtensionRun;
using test_support::FakeExtensionRuntime;
using ::test_support::logged_fields;

// Sets only the id, the runtime, the language text matching that runtime and the permissions;
// everything else keeps its default.
ExtensionPluginMetadata extension_entry(std::string id, std::vector<std::string> permissions = {},
                                        PluginRuntime runtime = PluginRuntime::Lua) {
  ExtensionPluginMetadata entry;
  entry.common.id = std::move(id);
  entry.common.runtime = runtime;
  entry.common.language = std::string(catalog::runtime_text(runtime));
  entry.common.permissions = std::move(permissions);
  return entry;
}

// Returns a pointer into runs, valid only while that vector lives, or nullptr when the id never
// ran.
const FakeExtensionRun* find_run(const std::vector<FakeExtensionRun>& runs, std::string_view id) {
  for (const auto& run : runs) {
    if (run.id == id) return &run;
  }
  return nullptr;
}

// Keeps host-event names in arrival order and drops every other kind of event.
std::vector<std::string> host_event_names(const FakeExtensionRun& run) {
  std::vector<std::string> names;
  for (const auto& event : run.events) {
    if (const auto* host = std::get_if<ExtensionEvent::HostEvent>(&event.item)) names.push_back(host->name);
  }
  return names;
}

bool is_stop(const ExtensionEvent& event) { return std::holds_alternative<ExtensionEvent::Stop>(event.item); }

class ExtensionManagerTest : public ::testing::Test {
 protected:
  ExtensionManagerTest() {
    // The registry and enabled map are process-wide, so each test starts from an empty registry
    // and an empty map.
    registry::clear_registries();
    extension::set_extension_plugin_enabled_map({});
  }
  ~ExtensionManagerTest() override {
    // Stops the extension threads before the manager is released and before the globals are
    // cleared again.
    if (manager) manager->stop_all();
    manager.reset();
    registry::clear_registries();
    extension::set_extension_plugin_enabled_map({});
  }

  std::shared_ptr<ExtensionManager> make_manager() {
    // The last argument is simple mode, which the context test reads back as true. The fixture
    // keeps the manager so its destructor can stop it.
    manager = ExtensionManager::create(nullptr, broadcaster, nullptr, std::make_shared<shortcut::ShortcutController>(),
                                       startup, true);
    return manager;
  }

  // Supplies the behaviour set per extension with behave and records every run. Its gate helpers
  // let a test hold extension threads and release them together.
  FakeExtensionRuntime kit;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  SharedStartupStatus startup =
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock");
  std::shared_ptr<ExtensionManager> manager;
};

TEST_F(ExtensionManagerTest, AnEmptyRegistryStartsNothingAndLogsNothing) {
  logging::CaptureSink sink;
  make_manager()->start_all();
  EXPECT_TRUE(manager->running_ids().empty());
  EXPECT_TRUE(sink.records().empty());
  manager->stop_all();  // nothing running: returns at once
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(ExtensionManagerTest, StartsTheEnabledExtensionsInRegistryOrderOnNamedThreads) {
  registry::replace_extension_plugins({extension_entry("alpha"), extension_entry("com.example.lamp-bridge"),
                                       extension_entry("off"), extension_entry("omega", {}, PluginRuntime::NativeC)});
  // "alpha" is enabled explicitly, while lamp-bridge and omega have no entry in the map and still
  // start, so only an explicit false disables.
  extension::set_extension_plugin_enabled_map({{"off", false}, {"alpha", true}});
  logging::CaptureSink sink;
  make_manager()->start_all();

  // Registry order is kept, with the disabled entry left out.
  EXPECT_EQ(manager->running_ids(), (std::vector<std::string>{"alpha", "com.example.lamp-bridge", "omega"}));
  EXPECT_EQ(logged_fields(sink, "starting extension", "extension_id"),
            (std::vector<std::string>{"alpha", "com.example.lamp-bridge", "omega"}));
  EXPECT_EQ(logged_fields(sink, "skipping disabled extension", "extension_id"), std::vector<std::string>{"off"});
  for (const auto& record : sink.records()) {
    if (record.message != "starting extension") continue;
    ASSERT_EQ(record.spans.size(), 2u);
    // The start_all span counts all four registered entries, the disabled one included; each start
    // nests an extension.start span carrying its id.
    EXPECT_EQ(record.spans[0], (logging::SpanData{"extensions.start_all", {{"extension_count", std::uint64_t{4}}}}));
    EXPECT_EQ(record.spans[1].name, "extension.start");
    EXPECT_EQ(record.spans[1].fields,
              (std::vector<std::pair<std::string, logging::FieldValue>>{{"extension_id", *record.field_text("extension_id")}}));
  }

  ASSERT_TRUE(kit.wait_for([](const auto& runs) { return runs.size() == 3; }));
  const auto runs = kit.runs();
  // The OS thread name is cut to 15 characters, so "ext-com.example.lamp-bridge" becomes
  // "ext-com.example". Names that short or shorter are kept whole.
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"alpha", "ext-alpha", "ext-alpha"},
      {"com.example.lamp-bridge", "ext-com.example.lamp-bridge", "ext-com.example"},
      {"omega", "ext-omega", "ext-omega"},
  };
  for (const auto& [id, full, os] : names) {
    SCOPED_TRACE(id);
    const auto* run = find_run(runs, id);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->thread_name, full);
    EXPECT_EQ(run->os_thread_name, os);
  }
  // The disabled entry never ran.
  EXPECT_EQ(find_run(runs, "off"), nullptr);
}

TEST_F(ExtensionManagerTest, StartExtensionIgnoresTheEnabledStateAndSkipsRunningOrUnknownIds) {
  registry::replace_extension_plugins({extension_entry("lamp")});
  extension::set_extension_plugin_enabled_map({{"lamp", false}});
  logging::CaptureSink sink;
  make_manager();
  // Starts even though the enabled map says false. The repeated call and the unknown id also
  // return true and only log.
  EXPECT_TRUE(manager->start_extension("lamp"));
  EXPECT_TRUE(manager->start_extension("lamp"));
  EXPECT_TRUE(manager->start_extension("missing"));
  EXPECT_EQ(manager->running_ids(), std::vector<std::string>{"lamp"});
  EXPECT_EQ(logged_fields(sink, "extension already running, skipping start", "extension_id"),
            std::vector<std::string>{"lamp"});
  EXPECT_EQ(logged_fields(sink, "extension plugin not found in registry", "extension_id"),
            std::vector<std::string>{"missing"});

  manager->stop_extension("lamp");
  EXPECT_TRUE(manager->running_ids().empty());
  EXPECT_EQ(logged_fields(sink, "extension stopped via stop_extension", "extension_id"),
            std::vector<std::string>{"lamp"});
  const auto runs = kit.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The stopped run ended after receiving exactly one event, Stop.
  EXPECT_TRUE(runs[0].ended);
  ASSERT_EQ(runs[0].events.size(), 1u);
  EXPECT_TRUE(is_stop(runs[0].events[0]));
  manager->stop_extension("lamp");  // no longer running: nothing, no log
  EXPECT_EQ(logged_fields(sink, "extension stopped via stop_extension", "extension_id").size(), 1u);
}

TEST_F(ExtensionManagerTest, AnUnsupportedRuntimeEndsItsThreadButKeepsItsHandleUntilStopped) {
  registry::replace_extension_plugins({extension_entry("wasm-thing", {}, PluginRuntime::Wasm)});
  logging::CaptureSink sink;
  // A Wasm entry still gets a thread, which logs the runtime and returns without reaching the fake
  // runtime.
  make_manager()->start_all();
  ASSERT_TRUE(::test_support::eventually(
      [&] { return !logged_fields(sink, "extension plugin uses unsupported runtime", "runtime").empty(); }));
  EXPECT_EQ(logged_fields(sink, "extension plugin uses unsupported runtime", "runtime"),
            std::vector<std::string>{"wasm"});
  EXPECT_EQ(logged_fields(sink, "extension plugin uses unsupported runtime", "extension_id"),
            std::vector<std::string>{"wasm-thing"});

  // The finished thread's handle still counts as running, so this start is skipped as a duplicate.
  EXPECT_TRUE(manager->start_extension("wasm-thing"));
  EXPECT_EQ(logged_fields(sink, "extension already running, skipping start", "extension_id"),
            std::vector<std::string>{"wasm-thing"});
  manager->stop_extension("wasm-thing");  // joins the finished thread at once
  EXPECT_TRUE(manager->running_ids().empty());
  // No run was recorded, because the unsupported runtime never reached the fake.
  EXPECT_TRUE(kit.runs().empty());
}

TEST_F(ExtensionManagerTest, AnExceptionEscapingTheRuntimeIsLoggedAndItsReportFiled) {
  registry::replace_extension_plugins({extension_entry("throws-text"), extension_entry("throws-other")});
  // A std::exception's what() becomes panic_message; a thrown value that is not an exception, such
  // as 42, is reported as "Unknown panic".
  kit.behave("throws-text", [](auto&, auto&) { throw std::runtime_error("script exploded"); });
  kit.behave("throws-other", [](auto&, auto&) { throw 42; });
  logging::CaptureSink sink;
  make_manager()->start_all();
  ASSERT_TRUE(::test_support::eventually(
      [&] { return logged_fields(sink, "extension thread panicked", "panic_message").size() == 2; }));

  std::set<std::pair<std::string, std::string>> panics;
  for (const auto& record : sink.records()) {
    if (record.message != "extension thread panicked") continue;
    EXPECT_EQ(record.level, logging::Level::Error);
    panics.emplace(*record.field_text("extension_id"), *record.field_text("panic_message"));
  }
  EXPECT_EQ(panics, (std::set<std::pair<std::string, std::string>>{{"throws-text", "script exploded"},
                                                                   {"throws-other", "Unknown panic"}}));
  // No restart: the handles stay until stopped.
  EXPECT_EQ(manager->running_ids().size(), 2u);
}

TEST_F(ExtensionManagerTest, TheQueueHolds256ItemsAndAStopAgainstAFullQueueClosesItBehindThem) {
  registry::replace_extension_plugins({extension_entry("deaf")});
  // serve_after_gate holds the extension until open_gate, so every forwarded event piles up in its
  // queue.
  kit.behave("deaf", FakeExtensionRuntime::serve_after_gate());
  logging::CaptureSink sink;
  make_manager()->start_all();
  // With 300 events against a 256-item queue, only the first 256 (n = 0..255) are kept and the
  // remaining 44 are never delivered.
  for (int i = 0; i < 300; ++i) manager->forward_broadcast_event("devices-changed", {{"n", i}});

  // The stop neither waits for room nor for ever: it closes the full queue and waits for the
  // thread, which drains what was queued first.
  std::thread stopper([&] { manager->stop_extension("deaf"); });
  // The sleep gives the stopper time to reach the full queue before the gate opens; only this
  // delay orders the two.
  std::this_thread::sleep_for(20ms);
  kit.open_gate();
  stopper.join();

  const auto runs = kit.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Stop never entered the queue: the thread received just the 256 events and then found the queue
  // closed.
  ASSERT_EQ(runs[0].events.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    const auto* host = std::get_if<ExtensionEvent::HostEvent>(&runs[0].events[static_cast<std::size_t>(i)].item);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(*host->payload, (nlohmann::json{{"n", i}}));
  }
  EXPECT_TRUE(runs[0].saw_closed_queue);
  EXPECT_TRUE(runs[0].ended);
  EXPECT_EQ(logged_fields(sink, "extension stopped via stop_extension", "extension_id"),
            std::vector<std::string>{"deaf"});
}

TEST_F(ExtensionManagerTest, StopIsQueuedBehindWaitingItemsWhenThereIsRoom) {
  registry::replace_extension_plugins({extension_entry("slow")});
  kit.behave("slow", FakeExtensionRuntime::serve_after_gate());
  make_manager()->start_all();
  // Two items leave room, so the stop is queued as a third item instead of closing the queue.
  manager->broadcast_scan_devices();
  manager->send_page_message("slow", {{"hello", true}});
  std::thread stopper([&] { manager->stop_extension("slow"); });
  std::this_thread::sleep_for(10ms);
  kit.open_gate();
  stopper.join();
  const auto runs = kit.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].events, (std::vector<ExtensionEvent>{{ExtensionEvent::ScanDevices{}},
                                                         {ExtensionEvent::PageMessage{{{"hello", true}}}},
                                                         {ExtensionEvent::Stop{}}}));
  EXPECT_FALSE(runs[0].saw_closed_queue);
}

TEST_F(ExtensionManagerTest, AnExtensionStoppingItselfDoesNotWaitForItsOwnThread) {
  registry::replace_extension_plugins({extension_entry("quitter")});
  kit.behave("quitter", [](ExtensionThreadContext& context, FakeExtensionRuntime& kit) {
    kit.serve(context, [](ExtensionThreadContext& context, const ExtensionEvent& event) {
      if (std::holds_alternative<ExtensionEvent::PageMessage>(event.item)) {
        // Runs on the extension's own thread, which cannot join itself, so the manager schedules
        // the stop, as the "scheduled self-stop" log confirms.
        context.manager.lock()->stop_extension(context.plugin.common.id);
      }
    });
  });
  logging::CaptureSink sink;
  make_manager()->start_all();
  manager->send_page_message("quitter", "quit");
  ASSERT_TRUE(kit.wait_until_ended("quitter"));
  EXPECT_TRUE(manager->running_ids().empty());
  EXPECT_EQ(logged_fields(sink, "extension scheduled self-stop", "extension_id"), std::vector<std::string>{"quitter"});
  const auto runs = kit.runs();
  // The Stop item lands behind the PageMessage that caused it, so the thread ends through its
  // normal queue.
  ASSERT_EQ(runs[0].events.size(), 2u);
  EXPECT_TRUE(is_stop(runs[0].events[1]));
}

TEST_F(ExtensionManagerTest, TwoExtensionsStoppingEachOtherBothEnd) {
  registry::replace_extension_plugins({extension_entry("left"), extension_entry("right")});
  const auto stop_other = [](std::string other) {
    return [other](ExtensionThreadContext& context, FakeExtensionRuntime& kit) {
      // Both threads wait here, so each issues its stop only after both are running. Each stop
      // then waits for the very thread issuing the other stop, and both must still end.
      kit.wait_at_gate();
      // lock fails once the manager is gone, and the stop is then skipped.
      if (auto manager = context.manager.lock()) manager->stop_extension(other);
      kit.serve(context);
    };
  };
  kit.behave("left", stop_other("right"));
  kit.behave("right", stop_other("left"));
  make_manager()->start_all();
  ASSERT_TRUE(kit.wait_for([](const auto& runs) { return runs.size() == 2; }));
  kit.open_gate();
  EXPECT_TRUE(kit.wait_until_ended("left"));
  EXPECT_TRUE(kit.wait_until_ended("right"));
  EXPECT_TRUE(manager->running_ids().empty());
}

TEST_F(ExtensionManagerTest, ShutDownWaitsABoundedTimeForAStuckExtensionThenDetachesIt) {
  registry::replace_extension_plugins({extension_entry("stuck"), extension_entry("fine")});
  kit.behave("stuck", [](ExtensionThreadContext&, FakeExtensionRuntime& kit) { kit.wait_at_gate(); });
  logging::CaptureSink sink;
  // The stop wait is set before starting. "stuck" waits at the gate and never reads its queue.
  make_manager()->set_stop_wait(50ms);
  manager->start_all();
  ASSERT_TRUE(kit.wait_for([](const auto& runs) { return runs.size() == 2; }));

  const auto started = std::chrono::steady_clock::now();
  manager->stop_all();
  // With a 50 ms wait, the whole stop_all finishes well under two seconds even though "stuck"
  // never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(manager->running_ids().empty());
  EXPECT_EQ(logged_fields(sink, "extension did not stop in time", "extension_id"), std::vector<std::string>{"stuck"});
  EXPECT_TRUE(kit.wait_until_ended("fine"));
  // The stuck thread was detached, not ended; opening the gate afterwards lets it finish before
  // the fixture tears down.
  EXPECT_FALSE(find_run(kit.runs(), "stuck")->ended);
  kit.open_gate();
  EXPECT_TRUE(kit.wait_until_ended("stuck"));
}

TEST_F(ExtensionManagerTest, AHostEventIsOneSharedPayloadForAllItsRecipients) {
  registry::replace_extension_plugins({extension_entry("a"), extension_entry("b"), extension_entry("c")});
  make_manager()->start_all();
  manager->forward_broadcast_event("devices-changed", nlohmann::json::array({{{"id", "desk"}}}));
  manager->stop_all();

  std::set<const nlohmann::json*> payloads;
  for (const auto& run : kit.runs()) {
    for (const auto& event : run.events) {
      // Collects payload addresses: a single address across all three recipients means they were
      // handed one shared JSON object.
      if (const auto* host = std::get_if<ExtensionEvent::HostEvent>(&event.item)) payloads.insert(host->payload.get());
    }
  }
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(**payloads.begin(), nlohmann::json::array({{{"id", "desk"}}}));
}

// A callback that waits on the stop signal (as a script's sleep does) is released by every way a
// stop is asked for: stopping the one extension, and stopping all, also when its queue is full.
TEST_F(ExtensionManagerTest, EveryStopRaisesTheStopSignalBeforeTheThreadReachesTheStopItem) {
  logging::CaptureSink sink;
  // Runs all four combinations of stopping one or all, with or without a full queue. The sink is
  // shared, so the "did not stop in time" check also covers every earlier round.
  for (const bool fill_queue : {false, true}) {
    for (const bool stop_one : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "stop_one=" << stop_one << " fill_queue=" << fill_queue);
      registry::replace_extension_plugins({extension_entry("sleeper")});
      std::promise<void> sleeping;
      kit.behave("sleeper", [&](ExtensionThreadContext& context, FakeExtensionRuntime&) {
        // Tells the test the callback is running, so the stop arrives while it waits on the
        // signal.
        sleeping.set_value();
        // An hour, unless the signal comes; the ctest time-out turns a missing signal into a failure.
        EXPECT_EQ(context.stop_signal.recv_timeout(std::chrono::hours(1)),
                  std::unexpected(util::channel::RecvTimeoutError::Disconnected));
        // Raised for good: later waits end at once.
        EXPECT_EQ(context.stop_signal.recv_timeout(std::chrono::hours(1)),
                  std::unexpected(util::channel::RecvTimeoutError::Disconnected));
      });
      make_manager()->start_all();
      sleeping.get_future().wait();
      if (fill_queue) {
        // Exactly EVENT_QUEUE_CAPACITY messages fill the queue, because the callback never reads
        // it.
        for (std::size_t i = 0; i < EVENT_QUEUE_CAPACITY; ++i) manager->send_page_message("sleeper", {{"i", i}});
      }
      if (stop_one) {
        manager->stop_extension("sleeper");
      } else {
        manager->stop_all();
      }
      // The stop waited for the thread, which ended at once: nothing was detached.
      const auto runs = kit.runs();
      EXPECT_TRUE(runs.back().ended);
      EXPECT_TRUE(logged_fields(sink, "extension did not stop in time", "extension_id").empty());
      // Drops this round's manager before the registry is replaced for the next round.
      manager.reset();
    }
  }
}

TEST_F(ExtensionManagerTest, HostEventsReachOnlyTheExtensionsEntitledToThem) {
  // Permissions must match exactly. near-miss holds "media:Session" and "system:process "
  // (different case, trailing space) and gets only the events sent to everyone.
  registry::replace_extension_plugins({
      extension_entry("plain"),
      extension_entry("process", {"system:process"}),
      extension_entry("focus", {"system:window-focus"}),
      extension_entry("media", {"media:session"}),
      extension_entry("near-miss", {"media:Session", "system:process "}),
  });
  make_manager()->start_all();

  struct Case {
    std::string_view event;
    std::set<std::string> recipients;
  };
  const std::set<std::string> everyone = {"plain", "process", "focus", "media", "near-miss"};
  const std::vector<Case> cases = {
      {"devices-changed", everyone},
      {"led-locks-changed", everyone},
      {"system.process.changed", {"process"}},
      {"system.focus.changed", {"focus"}},
      {"system.media.changed", {"media"}},
      {"system.media.playback_changed", {"media"}},
      {"system.media.timeline_changed", {"media"}},
      {"not-a-broadcast-event", {}},
  };
  // Every row of the table is covered.
  std::set<std::string_view> rows;
  // Fails when extension_broadcast_events gains a row with no case below; cases absent from the
  // table, such as not-a-broadcast-event, are allowed.
  for (const auto& row : extension_broadcast_events()) rows.insert(row.event);
  for (const auto& c : cases) rows.erase(c.event);
  EXPECT_TRUE(rows.empty());

  // Every case is forwarded before stop_all, which waits for the threads, so each run is complete
  // when inspected.
  for (const auto& c : cases) manager->forward_broadcast_event(c.event, {{"event", c.event}});
  manager->stop_all();

  const auto runs = kit.runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    std::set<std::string> got;
    for (const auto& run : runs) {
      for (const auto& event : run.events) {
        const auto* host = std::get_if<ExtensionEvent::HostEvent>(&event.item);
        if (host != nullptr && host->name == c.event) {
          EXPECT_EQ(*host->payload, (nlohmann::json{{"event", c.event}}));
          got.insert(run.id);
        }
      }
    }
    EXPECT_EQ(got, c.recipients);
  }
  // Each recipient got its events in the order offered, then Stop.
  const auto* media = find_run(runs, "media");
  ASSERT_NE(media, nullptr);
  // media gets the two events for everyone plus the three media events, in forwarding order.
  EXPECT_EQ(host_event_names(*media),
            (std::vector<std::string>{"devices-changed", "led-locks-changed", "system.media.changed",
                                      "system.media.playback_changed", "system.media.timeline_changed"}));
  EXPECT_TRUE(is_stop(media->events.back()));
}

TEST_F(ExtensionManagerTest, PageMessagesReachOnlyTheirExtensionAndScanRequestsReachAll) {
  registry::replace_extension_plugins({extension_entry("one"), extension_entry("two")});
  make_manager()->start_all();
  manager->send_page_message("two", {{"page", 2}});
  manager->send_page_message("nobody", {{"page", 0}});  // not running: nothing happens
  manager->broadcast_scan_devices();
  manager->stop_all();
  const auto runs = kit.runs();
  // two's page message precedes the scan request, following call order, while one gets only the
  // scan request.
  EXPECT_EQ(find_run(runs, "one")->events,
            (std::vector<ExtensionEvent>{{ExtensionEvent::ScanDevices{}}, {ExtensionEvent::Stop{}}}));
  EXPECT_EQ(find_run(runs, "two")->events,
            (std::vector<ExtensionEvent>{{ExtensionEvent::PageMessage{{{"page", 2}}}},
                                         {ExtensionEvent::ScanDevices{}},
                                         {ExtensionEvent::Stop{}}}));
}

TEST_F(ExtensionManagerTest, TheContextCarriesTheSharedObjectsAndAWeakManager) {
  // The permission list reaches the context unchanged.
  registry::replace_extension_plugins({extension_entry("inspect", {"process"})});
  std::promise<std::tuple<bool, bool, bool, std::vector<std::string>>> seen;
  kit.behave("inspect", [&](ExtensionThreadContext& context, FakeExtensionRuntime& kit) {
    // Values are read on the extension thread and handed back through the promise, which the test
    // thread then waits on.
    seen.set_value({context.simple_mode, context.manager.lock() == manager, context.startup == startup,
                    context.plugin.common.permissions});
    kit.serve(context);
  });
  make_manager()->start_all();
  const auto [simple, same_manager, same_startup, permissions] = seen.get_future().get();
  // simple_mode is the true that make_manager passes.
  EXPECT_TRUE(simple);
  EXPECT_TRUE(same_manager);
  EXPECT_TRUE(same_startup);
  EXPECT_EQ(permissions, std::vector<std::string>{"process"});
}

TEST_F(ExtensionManagerTest, DroppingTheLastReferenceStopsEverything) {
  registry::replace_extension_plugins({extension_entry("a"), extension_entry("b")});
  make_manager()->start_all();
  ASSERT_TRUE(kit.wait_for([](const auto& runs) { return runs.size() == 2; }));
  // Contexts hold only a weak reference to the manager, so resetting the fixture's pointer drops
  // the last strong one. Its destruction then ends every run with Stop as the last event.
  manager.reset();
  const auto runs = kit.runs();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.id);
    EXPECT_TRUE(run.ended);
    ASSERT_FALSE(run.events.empty());
    EXPECT_TRUE(is_stop(run.events.back()));
  }
}

}  // namespace
}  // namespace plugin::extension
