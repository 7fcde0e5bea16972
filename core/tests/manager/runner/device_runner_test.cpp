/*
 * Tests the render thread that drives one device: the frames it builds from effects, segments, LED
 * locks and edit previews, the preview events it broadcasts, and the inputs it forwards. It also
 * covers the single recovery request after a failed delivery, parameter updates, the frame rate
 * slot and pacing, and the pieces RunnerSchedule, restore_output_hardware, render_thread_name and
 * led_preview_payload. RunnerRig builds every input start_device_runner takes and keeps the
 * receiving ends of the channels and the controller's script, so tests can read what the thread
 * produced. Tests configure the rig before start(), then wait for frames the script records. The
 * rig's destructor stops a started runner.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/eventually.h"
#include "kit/fake_controller.h"
#include "kit/fake_effect_catalog.h"
#include "kit/recording_broadcaster.h"
#include "kit/thread_names.h"
#include "logging/logging.h"
#include "manager/runner/device_runner.h"
#include "util/base64.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using event::test_support::RecordingBroadcaster;
using interface::Color;
using interface::DeviceFrame;
using interface::test_support::FakeControllerScript;
using interface::test_support::fake_output;
using interface::test_support::ScriptedController;

constexpr Color BLACK{0, 0, 0};
constexpr Color SOLID{10, 20, 30};

// Builds n copies of one colour to write expected output colours.
std::vector<Color> repeat(Color color, std::size_t n) { return std::vector<Color>(n, color); }

// A device's parts, wired to a render thread as the lifecycle would wire them.
class RunnerRig {
 public:
  // "red" and "blue" paint fixed colours so the segment test can tell its targets apart; "solid"
  // keeps the fake catalog's own behaviour.
  explicit RunnerRig(std::vector<interface::OutputPortDefinition> outputs) {
    catalog->add("solid").add("red").add("blue");
    catalog->behaviour("red").paint = Color{200, 0, 0};
    catalog->behaviour("blue").paint = Color{0, 0, 200};
    auto fake = std::make_unique<ScriptedController>();
    fake->output_defs = outputs;
    // The script is kept before the fake is moved into the shared controller, because tests read
    // and script the fake through it.
    script = fake->script;
    controller = interface::make_shared_controller(std::move(fake));
    // The configuration is built from the same output definitions the controller reports.
    config = std::make_shared<util::Synchronized<config::DeviceConfig>>(
        "Device config lock", config::DeviceConfig::from_output_defs(*catalog, std::move(outputs)));
    auto [tx, rx] = util::channel::unbounded<SwitchEvent>();
    switch_tx = std::move(tx);
    // Receivers sit in optionals because they are only emplaced from the channel pairs created
    // here.
    switch_rx.emplace(std::move(rx));
    auto [rtx, rrx] = util::channel::unbounded<ControllerRecoveryRequest>();
    recovery_tx = std::move(rtx);
    recovery_rx.emplace(std::move(rrx));
    auto [itx, irx] = util::channel::unbounded<ControllerInputDispatch>();
    input_tx = std::move(itx);
    input_rx.emplace(std::move(irx));
  }

  // The destructor body runs before the members are destroyed, so the render thread is stopped
  // while the config, controller and channels it uses still exist.
  ~RunnerRig() {
    if (runner) runner->stop_inner();
  }

  // Runs `fn` on the live configuration.
  template <class F>
  void configure(F&& fn) {
    // A failed ASSERT inside fn only leaves the lambda; the outer assert catches a failure to take
    // the configuration lock.
    ASSERT_TRUE(config->with_lock([&](config::DeviceConfig& device) { fn(device); }));
  }
  void select(std::string_view output_id, std::string_view effect) {
    configure([&](config::DeviceConfig& device) {
      ASSERT_TRUE(device.output_mut(output_id)->mode.set_effect(*catalog, effect, state::Clock::now()));
    });
  }
  // The target shows its first frame without the fade-in from black.
  void skip_fade(std::string output_id, std::optional<std::string> segment_id = std::nullopt) {
    // A skipped target is named by output id plus an optional segment id; the whole output uses no
    // segment id.
    ASSERT_TRUE(transition_skips->with_lock(
        [&](TransitionSkipSet& set) { set.insert(SwitchTarget{std::move(output_id), std::move(segment_id)}); }));
  }

  void start() {
    // The port and controller port are fixed; tests check them in preview payloads, inputs and
    // recovery requests, and check discovery_order 7 as well.
    auto started = start_device_runner(RunnerInputs{.port = "/dev/ttyFAKE0",
                                                    .controller_port = "fake:0",
                                                    .started_at = state::Clock::now(),
                                                    .catalog = catalog,
                                                    .previews = previews,
                                                    .config = config,
                                                    .locks = locks,
                                                    .controller = controller,
                                                    .transition_skips = transition_skips,
                                                    .switch_tx = switch_tx,
                                                    .recovery_tx = recovery_tx,
                                                    .input_tx = input_tx,
                                                    .broadcaster = broadcaster,
                                                    .frame_rate = fps,
                                                    .discovery_order = 7});
    ASSERT_TRUE(started);
    runner.emplace(std::move(*started));
  }

  std::size_t frame_count() { return script->with([](FakeControllerScript& s) { return s.frames.size(); }); }
  DeviceFrame frame(std::size_t n) {
    // Frames are numbered from 1: frame(frame_count()) is the latest recorded frame.
    auto recorded = script->wait_for_frame(n);
    EXPECT_TRUE(recorded) << "frame " << n << " never arrived";
    // A missing frame is reported as a test failure and replaced by an empty frame, so callers can
    // go on.
    return recorded ? recorded->frame : DeviceFrame{};
  }
  // Keeps only the LED preview events among everything the broadcaster recorded.
  std::vector<event::test_support::EmittedEvent> previews_sent() const {
    std::vector<event::test_support::EmittedEvent> out;
    for (auto& e : broadcaster->events()) {
      if (e.name == "device-led-update") out.push_back(e);
    }
    return out;
  }
  double frame_rate() const { return fps->with_lock([](double& v) { return v; }).value(); }

  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  std::shared_ptr<FakeControllerScript> script;
  interface::SharedController controller;
  SharedDeviceConfig config;
  std::shared_ptr<edit_preview::LedEditPreviewManager> previews = std::make_shared<edit_preview::LedEditPreviewManager>();
  std::shared_ptr<LedLockManager> locks = std::make_shared<LedLockManager>();
  SharedTransitionSkips transition_skips = make_transition_skips();
  SwitchSender switch_tx;
  std::optional<SwitchReceiver> switch_rx;
  util::channel::Sender<ControllerRecoveryRequest> recovery_tx;
  std::optional<util::channel::Receiver<ControllerRecoveryRequest>> recovery_rx;
  util::channel::Sender<ControllerInputDispatch> input_tx;
  std::optional<util::channel::Receiver<ControllerInputDispatch>> input_rx;
  std::shared_ptr<RecordingBroadcaster> broadcaster = std::make_shared<RecordingBroadcaster>();
  // The slot starts at 0.0; the runner fills it while running and sets it back to 0.0 when it
  // stops.
  SharedFrameRate fps = std::make_shared<util::Synchronized<double>>("Device fps lock", 0.0);
  std::optional<DeviceRunner> runner;
};

// Editable outputs allow counts from 0 to 1000, the range quoted in the restore refusal below.
interface::OutputPortDefinition editable_output(std::string id, std::uint64_t leds) {
  return fake_output(std::move(id), leds, interface::OutputCapabilities{true, 0, 1000, std::nullopt});
}

// ---- the frame --------------------------------------------------------------------------------

TEST(DeviceRunner, FramesCarryTheMappedColoursWithPreviewsAndLocksLaidOver) {
  RunnerRig rig({fake_output("strip", 6), editable_output("pane", 4)});
  rig.select("strip", "solid");
  rig.select("pane", "solid");
  rig.configure([](config::DeviceConfig& device) { device.output_mut("strip")->brightness = 50; });
  rig.skip_fade("strip");
  rig.locks->lock_leds("ext", "/dev/ttyFAKE0", "strip", std::vector<std::size_t>{2}, Color{1, 2, 3});
  rig.locks->lock_leds("ext", "/dev/ttyFAKE0", "pane", std::vector<std::size_t>{0}, Color{7, 7, 7});
  // The preview session changes the pane from its configured 4 LEDs to 8.
  rig.previews->begin_session("/dev/ttyFAKE0", "pane", "s", 4, 8);
  // Two colours written from offset 5 land on LEDs 5 and 6.
  ASSERT_TRUE(rig.previews->update_session("/dev/ttyFAKE0", "pane", "s", 5, {Color{9, 8, 7}, Color{6, 5, 4}}));
  rig.start();

  // Waiting for the second frame gives a frame built after the thread has started up; strip skips
  // its fade so its colours are full at once.
  const DeviceFrame frame = rig.frame(2);
  ASSERT_EQ(frame.outputs.size(), 2u);
  EXPECT_EQ(frame.outputs[0].output_id, "strip");
  auto strip = repeat(Color{5, 10, 15}, 6);  // brightness 50
  strip[2] = Color{1, 2, 3};
  EXPECT_EQ(frame.outputs[0].colors, strip);
  EXPECT_EQ(frame.outputs[1].output_id, "pane");
  auto pane = repeat(BLACK, 8);  // the preview's LED count, not the configured 4
  pane[0] = Color{7, 7, 7};      // a lock shows on a previewed output too
  pane[5] = Color{9, 8, 7};
  pane[6] = Color{6, 5, 4};
  EXPECT_EQ(frame.outputs[1].colors, pane);
  // Only the strip's effect was created; the pane shows the preview instead.
  EXPECT_TRUE(rig.catalog->created().size() == 1) << "the previewed output runs no effect";

  ASSERT_TRUE(eventually([&] { return rig.previews_sent().size() >= 2; }));
  // The count 14 is the strip's 6 LEDs plus the pane's 8 previewed LEDs.
  const auto payload = rig.previews_sent()[1].data;
  EXPECT_EQ(payload["count"], 14);
  EXPECT_EQ(payload["port"], "/dev/ttyFAKE0");
  std::string bytes;
  // The rgb payload is every LED's r, g, b bytes, strip first, then pane, in base64.
  for (const auto& c : strip) bytes += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  for (const auto& c : pane) bytes += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  EXPECT_EQ(payload["rgb"], base64::encode(bytes));

  // When the session ends, the output's effect starts again as a new runtime.
  ASSERT_TRUE(rig.previews->end_session("/dev/ttyFAKE0", "pane", "s"));
  ASSERT_TRUE(eventually([&] { return rig.catalog->created().size() == 2; }));
}

TEST(DeviceRunner, SegmentsThatFillTheirOutputRenderAsTargetsAtTheirOffsets) {
  RunnerRig rig({editable_output("a", 30), editable_output("b", 30)});
  const auto segment = [](std::string id, std::uint64_t leds) {
    config::SegmentConfig s;
    s.id = std::move(id);
    s.segment_type = interface::SegmentType::Linear;
    s.leds_count = leds;
    return s;
  };
  // Output a's segments, 10 + 0 + 20 LEDs, fill its 30 LEDs, so a1 and a3 render as their own
  // targets at offsets 0 and 10. The empty a2 contributes no LEDs.
  rig.configure([&](config::DeviceConfig& device) {
    auto& a = *device.output_mut("a");
    a.segments = {segment("a1", 10), segment("a2", 0), segment("a3", 20)};
    ASSERT_TRUE(a.segments[0].mode.set_effect(*rig.catalog, "red", state::Clock::now()));
    ASSERT_TRUE(a.segments[2].mode.set_effect(*rig.catalog, "blue", state::Clock::now()));
    // Segments that do not add up to the output: the whole output is one target.
    auto& b = *device.output_mut("b");
    // 10 + 10 LEDs fall short of b's 30, so b renders its own blue effect across all 30 LEDs and
    // b1's red is not used.
    b.segments = {segment("b1", 10), segment("b2", 10)};
    ASSERT_TRUE(b.segments[0].mode.set_effect(*rig.catalog, "red", state::Clock::now()));
    ASSERT_TRUE(b.mode.set_effect(*rig.catalog, "blue", state::Clock::now()));
  });
  rig.skip_fade("a", "a1");
  rig.skip_fade("a", "a3");
  rig.skip_fade("b");
  rig.start();

  const DeviceFrame frame = rig.frame(1);
  ASSERT_EQ(frame.outputs.size(), 2u);
  auto a = repeat(Color{200, 0, 0}, 10);
  const auto blue = repeat(Color{0, 0, 200}, 20);
  a.insert(a.end(), blue.begin(), blue.end());
  EXPECT_EQ(frame.outputs[0].colors, a);
  EXPECT_EQ(frame.outputs[1].colors, repeat(Color{0, 0, 200}, 30));
  // Three effects were created: red for a1, blue for a3 and blue for b.
  EXPECT_EQ(rig.catalog->created().size(), 3u);
}

TEST(DeviceRunner, ADeviceWithoutLitOutputsStillDeliversEmptyFrames) {
  RunnerRig rig({fake_output("empty", 0)});
  rig.start();
  // With zero LEDs each frame is still delivered, just with no outputs.
  EXPECT_TRUE(rig.frame(3).outputs.empty());
  ASSERT_TRUE(eventually([&] { return !rig.previews_sent().empty(); }));
  EXPECT_EQ(rig.previews_sent()[0].data.dump(), R"({"count":0,"port":"/dev/ttyFAKE0","rgb":""})");
}

// ---- what a frame reports -----------------------------------------------------------------------

TEST(DeviceRunner, TheFirstDeliveredFrameIsLoggedOnceAndInputsArriveInOrder) {
  logging::CaptureSink sink(logging::Level::Info);
  RunnerRig rig({fake_output("strip", 3)});
  // The fake hands out these inputs from its updates; the runner forwards each one, with the
  // device port, on the input channel.
  rig.script->with([](FakeControllerScript& s) { s.inputs = {{"a"}, {"b"}, {"c"}}; });
  rig.start();
  rig.frame(4);
  for (const char* key : {"a", "b", "c"}) {
    auto input = rig.input_rx->recv_timeout(2s);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->port, "/dev/ttyFAKE0");
    EXPECT_EQ(input->event.key, key);
  }
  // An input scripted after the first ones still arrives, so forwarding goes on while the thread
  // runs.
  rig.script->with([](FakeControllerScript& s) { s.inputs = {{"d"}}; });
  auto later = rig.input_rx->recv_timeout(2s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->event.key, "d");

  int first_frames = 0;
  for (const auto& record : sink.records()) {
    // Counts the first-frame records; the test expects exactly one over at least four frames.
    if (record.message != "device runner first frame sent") continue;
    ++first_frames;
    EXPECT_EQ(record.field_text("port"), "/dev/ttyFAKE0");
    EXPECT_EQ(record.field_text("output_count"), "1");
    EXPECT_EQ(record.field_text("led_count"), "3");
    EXPECT_TRUE(record.field_text("duration_ms"));
  }
  EXPECT_EQ(first_frames, 1);
}

TEST(DeviceRunner, AFailedDeliveryAsksForRecoveryOnceAndEndsTheThread) {
  logging::CaptureSink sink(logging::Level::Warn);
  RunnerRig rig({fake_output("strip", 3)});
  rig.script->with(
      [](FakeControllerScript& s) { s.fail_from_update = std::pair<std::size_t, std::string>(3, "unplugged"); });
  rig.start();
  ASSERT_TRUE(eventually([&] { return !rig.runner->is_running(); }));

  auto request = rig.recovery_rx->recv_timeout(1s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->port, "/dev/ttyFAKE0");
  EXPECT_EQ(request->controller_port, "fake:0");
  EXPECT_EQ(request->reason, "unplugged");
  EXPECT_EQ(request->discovery_order, 7u);
  // Gives a second recovery request time to arrive before checking that none came.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(rig.recovery_rx->try_recv()) << "exactly one request";
  // The failed third attempt is among the three recorded frames, and no later one follows it.
  EXPECT_EQ(rig.frame_count(), 3u) << "no retry";
  // Only the two frames that went through produced preview events.
  EXPECT_EQ(rig.previews_sent().size(), 2u) << "previews only for delivered frames";
  EXPECT_EQ(rig.frame_rate(), 0.0);

  std::vector<std::string> warnings;
  for (const auto& record : sink.records()) {
    if (record.message == "controller update failed") warnings.push_back(record.field_text("err").value_or(""));
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"unplugged"});
}

TEST(DeviceRunner, AControllerThatThrowsCountsAsAFailedDelivery) {
  RunnerRig rig({fake_output("strip", 3)});
  ASSERT_TRUE(rig.controller->with_lock([](std::unique_ptr<interface::Controller>& c) {
    static_cast<ScriptedController&>(*c).throw_in_update = true;
  }));
  rig.start();
  auto request = rig.recovery_rx->recv_timeout(2s);
  ASSERT_TRUE(request);
  // The recovery reason includes the text of what the controller threw.
  EXPECT_NE(request->reason.find("plug-in blew up"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return !rig.runner->is_running(); }));
}

TEST(DeviceRunner, ParamsReachTheEffectOnceForEachChangeAndANewInstanceStartsWithTheLatest) {
  RunnerRig rig({fake_output("strip", 3)});
  rig.catalog->add("solid", {{"speed", 1}});
  rig.select("strip", "solid");
  rig.start();
  rig.frame(2);
  const auto first = rig.catalog->last_instance("solid");
  ASSERT_TRUE(first);
  const auto params_of = [](const std::shared_ptr<test_support::FakeEffectRecord>& record) {
    return record->with([](test_support::FakeEffectRecord& r) { return std::pair(r.param_updates, r.last_params); });
  };
  const auto merge = [&](nlohmann::json params) {
    rig.configure([&](config::DeviceConfig& device) {
      ASSERT_TRUE(device.output_mut("strip")->mode.merge_params(*rig.catalog, "solid", std::move(params)));
    });
  };
  // At creation the instance holds speed 1, the value the catalog registered for "solid".
  const auto [updates_at_start, initial] = params_of(first);
  EXPECT_EQ(initial.value("speed", 0), 1);

  for (const int speed : {7, 3}) {
    merge({{"speed", speed}});
    // Each merge reaches the running instance; waiting on the value alone does not fix how many
    // updates carried it.
    ASSERT_TRUE(eventually([&] { return params_of(first).second.value("speed", 0) == speed; }));
    const int updates = params_of(first).first;
    rig.frame(rig.frame_count() + 5);
    // Frames rendered with unchanged parameters add no further updates.
    EXPECT_EQ(params_of(first).first, updates) << "steady frames hand the effect nothing";
    EXPECT_EQ(params_of(first).second.at("__screen_index"), 0) << "the reserved parameters come along";
  }
  // Two merges, two updates in total.
  EXPECT_EQ(params_of(first).first, updates_at_start + 2);

  // Away and back: the new instance is made with the params of that moment.
  rig.select("strip", "red");
  ASSERT_TRUE(eventually([&] { return rig.catalog->last_instance("red") != nullptr; }));
  // Merged while "red" is selected; the new "solid" instance must start with speed 9.
  merge({{"speed", 9}});
  rig.select("strip", "solid");
  // Waits until selecting "solid" again has made an instance other than the first one.
  ASSERT_TRUE(eventually([&] { return rig.catalog->last_instance("solid") != first; }));
  const auto second = rig.catalog->last_instance("solid");
  ASSERT_TRUE(eventually([&] { return params_of(second).second.value("speed", 0) == 9; }));
}

TEST(DeviceRunner, TheFrameRateSlotFillsWhileRunningAndReturnsToZero) {
  RunnerRig rig({fake_output("strip", 3)});
  rig.start();
  // The slot is filled only once the first rate window has closed, hence the longer wait.
  ASSERT_TRUE(eventually([&] { return rig.frame_rate() > 0.0; }, 4s));
  EXPECT_EQ(test_support::threads_named("render-ttyFAKE0"), 1) << "the render thread is named after its port";
  EXPECT_GT(rig.frame_rate(), 20.0);
  // The rate stays between 20 and 61 frames per second on a fake that answers at once.
  EXPECT_LT(rig.frame_rate(), 61.0);
  const auto frames = rig.frame_count();
  rig.runner->stop_inner();
  EXPECT_EQ(rig.frame_rate(), 0.0);
  EXPECT_FALSE(rig.runner->is_running());
  std::this_thread::sleep_for(40ms);
  const auto after = rig.frame_count();
  // One frame may already be on its way when the stop is requested.
  EXPECT_LE(after, frames + 1) << "at most the frame in flight finishes";
  const DeviceFrame last = rig.frame(after);
  EXPECT_EQ(last.outputs.size(), 1u) << "stopping sends no black or clearing frame";
}

TEST(DeviceRunner, ASlowControllerMovesTheScheduleInsteadOfCausingABurst) {
  RunnerRig rig({fake_output("strip", 3)});
  // Each update takes 100 ms, so frames miss their slots while this delay lasts.
  rig.script->with([](FakeControllerScript& s) { s.update_delay = 100ms; });
  rig.start();
  rig.frame(3);
  rig.script->with([](FakeControllerScript& s) { s.update_delay = 0ms; });
  const std::size_t fast_from = rig.frame_count() + 1;
  rig.frame(fast_from + 12);
  std::vector<std::chrono::steady_clock::time_point> at;
  rig.script->with([&](FakeControllerScript& s) {
    // Index fast_from - 1 holds frame number fast_from, the first frame sent after the delay was
    // removed.
    for (std::size_t i = fast_from - 1; i < s.frames.size(); ++i) at.push_back(s.frames[i].at);
  });
  int bursts = 0;
  for (std::size_t i = 1; i < at.size(); ++i) {
    // Gaps under 8 ms count as frames sent back to back.
    if (at[i] - at[i - 1] < 8ms) ++bursts;
  }
  // Catching up on the ~250 ms of missed slots would send about fifteen frames back to back.
  EXPECT_LE(bursts, 4);
}

// ---- edit previews ending in the runner -------------------------------------------------------

TEST(DeviceRunner, AnExpiredPreviewIsEndedAndItsHardwareRestored) {
  struct Case {
    const char* name;
    bool effect;
    bool black_frame;
  } cases[] = {{"nothing else lit", false, true}, {"an effect selected", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerRig rig({editable_output("pane", 4)});
    if (c.effect) {
      rig.select("pane", "solid");
      rig.skip_fade("pane");  // so that its first frame is not black
    }
    std::vector<std::vector<std::string>> notified;
    std::mutex notified_mutex;
    // Records each set of ports the preview manager reports as changed.
    rig.previews->set_on_change([&](const std::vector<std::string>& ports) {
      std::lock_guard lock(notified_mutex);
      notified.push_back(ports);
    });
    // Keepalives stamped long ago: the first frame finds the session expired.
    rig.previews->set_clock([] { return state::Clock::now() - 10s; });
    rig.previews->begin_session("/dev/ttyFAKE0", "pane", "s", 4, 8);
    ASSERT_TRUE(rig.previews->update_session("/dev/ttyFAKE0", "pane", "s", 0, {Color{1, 1, 1}}));
    // Drops the notifications caused by beginning and updating the session, leaving only those
    // caused by its expiry.
    notified.clear();
    rig.start();
    ASSERT_TRUE(eventually([&] { return !rig.previews->session("/dev/ttyFAKE0", "pane"); }));
    rig.frame(3);
    rig.runner->stop_inner();

    {
      std::lock_guard lock(notified_mutex);
      EXPECT_EQ(notified, (std::vector<std::vector<std::string>>{{"/dev/ttyFAKE0"}}));
    }
    rig.script->with([&](FakeControllerScript& s) {
      // The pane's hardware is set back from the preview's 8 LEDs to the configured 4.
      EXPECT_EQ(s.led_count_changes, (std::vector<std::pair<std::string, std::uint64_t>>{{"pane", 4}}));
      // A black frame is recognised as the first recorded frame holding only the pane with 4 black
      // LEDs.
      const bool sent_black = !s.frames.empty() && s.frames[0].frame.outputs.size() == 1 &&
                              s.frames[0].frame.outputs[0].colors == repeat(BLACK, 4) &&
                              s.frames[0].frame.outputs[0].output_id == "pane";
      EXPECT_EQ(sent_black, c.black_frame);
    });
  }
}

// ---- the pieces ---------------------------------------------------------------------------------

TEST(RunnerSchedule, ALateFrameCountsOneMissYieldsAndReanchorsTheSchedule) {
  const Instant t0 = state::Clock::now();
  RunnerSchedule schedule(t0);
  // The first deadline is t0 + FRAME_PERIOD; a frame ending 3 ms in sleeps until then.
  auto on_time = schedule.pace(t0 + 3ms);
  ASSERT_TRUE(on_time.sleep_until);
  EXPECT_EQ(*on_time.sleep_until, t0 + FRAME_PERIOD);
  EXPECT_EQ(schedule.deadline_misses(), 0u);

  // After the first pace the deadline is t0 + 2 * FRAME_PERIOD, so ending 5 ms past it is one
  // miss.
  const Instant late = t0 + 2 * FRAME_PERIOD + 5ms;  // the second frame ends 5 ms after its deadline
  auto paced = schedule.pace(late);
  EXPECT_FALSE(paced.sleep_until) << "a late frame yields instead of sleeping";
  EXPECT_EQ(schedule.deadline_misses(), 1u);
  // The missed deadline is replaced by the late moment itself.
  EXPECT_EQ(schedule.deadline(), late);
  auto next = schedule.pace(late + 1ms);
  ASSERT_TRUE(next.sleep_until);
  EXPECT_EQ(*next.sleep_until, late + FRAME_PERIOD) << "one period after the late moment, no catch-up";
  EXPECT_EQ(schedule.deadline_misses(), 1u);
}

TEST(RunnerSchedule, PreviewsAreDueAtMostOncePerPeriodAndMissedSlotsAreSkipped) {
  const Instant t0 = state::Clock::now();
  RunnerSchedule schedule(t0);
  // The first preview is due at once; the next one is due a full period after it.
  EXPECT_TRUE(schedule.preview_due(t0));
  EXPECT_FALSE(schedule.preview_due(t0 + 1ms));
  EXPECT_FALSE(schedule.preview_due(t0 + FRAME_PERIOD - 1ns));
  EXPECT_TRUE(schedule.preview_due(t0 + FRAME_PERIOD));
  // Ten periods have passed, yet only one preview is due, and the next slot is t0 + 11 *
  // FRAME_PERIOD.
  EXPECT_TRUE(schedule.preview_due(t0 + 10 * FRAME_PERIOD + 1ms));
  EXPECT_FALSE(schedule.preview_due(t0 + 10 * FRAME_PERIOD + 2ms)) << "missed slots are not made up";
  EXPECT_TRUE(schedule.preview_due(t0 + 11 * FRAME_PERIOD));
}

TEST(RunnerSchedule, TheWindowsCloseOnTimeAndReport) {
  const Instant t0 = state::Clock::now();
  RunnerSchedule schedule(t0);
  // Thirty frames recorded before any pace call.
  for (int i = 0; i < 30; ++i) schedule.frame_delivered();
  auto early = schedule.pace(t0 + 999ms);
  EXPECT_FALSE(early.frame_rate);
  // 30 frames over a 1.5 s window give 20 frames per second.
  auto closed = schedule.pace(t0 + 1500ms);
  ASSERT_TRUE(closed.frame_rate);
  EXPECT_DOUBLE_EQ(*closed.frame_rate, 20.0);
  EXPECT_FALSE(closed.health);
  // Each of the first three pace calls comes long after its deadline, so each counts one miss; the
  // call at 60 s is 1 ms after the third and within its period.
  EXPECT_FALSE(schedule.pace(t0 + 59999ms).health) << "59 whole seconds are not more than 59";
  auto health = schedule.pace(t0 + 60s);
  ASSERT_TRUE(health.health);
  EXPECT_EQ(health.health->window_ms, 60000u);
  EXPECT_EQ(health.health->successful_frames, 30u);
  // 30 frames over 60 s give 0.5; after the report both counters start again from zero.
  EXPECT_DOUBLE_EQ(health.health->fps, 0.5);
  EXPECT_EQ(health.health->deadline_misses, 3u);
  EXPECT_EQ(schedule.successful_frames(), 0u);
  EXPECT_EQ(schedule.deadline_misses(), 0u);
}

TEST(RestoreOutputHardware, SetsTheCountThenSendsABlackFrameWhenAsked) {
  interface::test_support::FakeController controller;
  controller.output_defs = {editable_output("main", 10)};
  // Changing the count without asking for black sends no frame.
  ASSERT_TRUE(restore_output_hardware(controller, "main", 20, false));
  EXPECT_TRUE(controller.frames.empty());
  ASSERT_TRUE(restore_output_hardware(controller, "main", 5, true));
  ASSERT_EQ(controller.frames.size(), 1u);
  // The black frame has the new count of 5 LEDs.
  EXPECT_EQ(controller.frames[0], (DeviceFrame{{interface::OutputFrame{"main", repeat(BLACK, 5)}}}));

  // A refused count is returned and nothing is sent.
  EXPECT_EQ(restore_output_hardware(controller, "main", 5000, true).error(),
            "LED count 5000 out of range [0, 1000]");
  // A controller update error is returned as the error text.
  controller.update_error = "pipe closed";
  EXPECT_EQ(restore_output_hardware(controller, "main", 5, true).error(), "pipe closed");
}

TEST(RenderThreadName, IsRenderAndTheShortPortWithinFifteenBytes) {
  struct Case {
    std::string_view port;
    std::string_view name;
  };
  // The name is "render-" plus the port after "/dev/", cut to its last 8 bytes so that "render-"
  // and the rest fit in 15. In the last case the last 8 bytes would begin halfway through "é", so
  // only "abcdefg", 7 bytes, remains.
  const Case cases[] = {
      {"/dev/ttyUSB0", "render-ttyUSB0"},
      {"/dev/pts/12", "render-pts/12"},
      {"/dev/ttyACM10", "render-ttyACM10"},
      {"/dev/serial/by-id/usb-Corvane-if00", "render-ane-if00"},  // the end tells ports apart
      {"COM3", "render-COM3"},
      {"", "render-"},
      {"/dev/x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "render-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"/dev/\xC3\xA9" "abcdefg", "render-abcdefg"},  // never half a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto name = render_thread_name(c.port);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), 15u);
  }
}

TEST(LedPreviewPayload, WritesCountPortAndBase64InThatOrder) {
  const std::vector<Color> colors{{1, 2, 3}, {255, 0, 128}};
  // The count is the number of colours, 2, and rgb is their six bytes 1, 2, 3, 255, 0, 128 in
  // base64.
  EXPECT_EQ(led_preview_payload("/dev/ttyACM0", colors).dump(),
            R"({"count":2,"port":"/dev/ttyACM0","rgb":"AQID/wCA"})");
}

}  // namespace
}  // namespace manager::runner
