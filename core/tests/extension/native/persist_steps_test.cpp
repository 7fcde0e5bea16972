// The steps that follow an extension's change, apart from the operations that run them: which
// files they rewrite, what "core.json" holds afterwards, and the "devices-changed" they send.

#include "extension/operations/persist.h"
#include "extension/operations/routes.h"
#include "extension/operations/scope_changes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/profile_writes.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "manager/store/device_store.h"
#include "manager/store/store.h"
#include "resource/screen/limits.h"
#include "shortcut/shortcut_controller.h"

namespace extension_ops {
namespace {

using api::dto::ShortcutAction;
using nlohmann::json;

// The process-wide capture values, put back after each test.
struct CaptureValues {
  CaptureValues() = default;
  ~CaptureValues() {
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(false);
    screen::CAPTURE_MAX_PIXELS.store(max_pixels);
    screen::CAPTURE_FPS.store(fps);
  }
  std::uint32_t max_pixels = screen::CAPTURE_MAX_PIXELS.load();
  std::uint8_t fps = screen::CAPTURE_FPS.load();
};

class PersistSteps : public ::testing::Test {
 protected:
  PersistSteps() {
    profile.catalog->add("Rainbow", {{"speed", 3}}).add("monochrome", {{"level", 1}});
    port_a = add("/dev/ttyA", "A");
    port_b = add("/dev/ttyB", "B");
  }
  ~PersistSteps() override { profile.release_devices(); }

  std::string add(const std::string& path, const std::string& serial) {
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "serial:" + path;
    controller->path = path;
    controller->serial_text = serial;
    controller->output_defs = {interface::test_support::fake_output("main", 4)};
    const auto port = profile.add_device(std::move(controller));
    file_names.emplace(store::device_file_stem(manager::get_device(m(), port)->id) + ".json", serial);
    return port;
  }

  manager::LightingManager& m() { return *profile.manager(); }
  ChangeSink sink(Binding binding) { return ChangeSink{profile.manager(), broadcaster, binding, shortcuts}; }

  // The labels ("A", "B", "core.json") of the files written since the last mark, then a new mark.
  std::set<std::string> written() {
    std::set<std::string> out;
    for (const auto& name : writes.written()) out.insert(file_names.contains(name) ? file_names.at(name) : name);
    writes.mark();
    return out;
  }
  std::size_t devices_changed() {
    std::size_t count = 0;
    for (const auto& event : broadcaster->events()) count += event.name == "devices-changed" ? 1 : 0;
    return count;
  }
  json core_json() const { return json::parse(test_support::read_file(profile.profile() / "core.json")); }

  CaptureValues capture;
  test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  std::map<std::string, std::string> file_names;
  std::string port_a;
  std::string port_b;
  test_support::ProfileWrites writes{profile.profile()};
};

TEST_F(PersistSteps, EachStepWritesItsFilesAndAnnouncesOnce) {
  ASSERT_TRUE(manager::set_scope_effect_with_options(m(), port_a, std::nullopt, std::nullopt, "Rainbow", broadcaster));
  ASSERT_TRUE(manager::set_scope_effect_with_options(m(), port_b, std::nullopt, std::nullopt, "monochrome", broadcaster));
  writes.mark();
  const auto steps = sink(Binding::Lua);

  // Linked control off: re-seeding has nothing to do.
  steps.persist_with_reseed(manager::dto::ScopeRef::device(port_a));
  EXPECT_EQ(written(), (std::set<std::string>{"A"}));
  steps.save_and_announce(manager::dto::ScopeRef::output(port_b, "main"));
  EXPECT_EQ(written(), (std::set<std::string>{"B"}));
  steps.announce();
  EXPECT_EQ(written(), (std::set<std::string>{}));
  EXPECT_EQ(devices_changed(), 3u);
  // The render threads send events of their own in between, so the list is looked up by name.
  const auto events = broadcaster->events();
  const auto last = std::find_if(events.rbegin(), events.rend(),
                                 [](const auto& event) { return event.name == "devices-changed"; });
  ASSERT_NE(last, events.rend());
  EXPECT_TRUE(last->data.is_array());

  // Linked control on, seeded from A: a re-seed from B makes B's effect the root's and saves it.
  manager::set_linked_control_enabled(m(), true, port_a, std::nullopt, std::nullopt, broadcaster);
  writes.mark();
  ASSERT_EQ(manager::linked_control_config(m()).selected, "Rainbow");
  ASSERT_TRUE(manager::set_scope_effect_with_options(m(), port_b, std::nullopt, std::nullopt, "monochrome", broadcaster));
  writes.mark();
  steps.persist_with_reseed(manager::dto::ScopeRef::device(port_b));
  EXPECT_EQ(written(), (std::set<std::string>{"B", "core.json"}));
  EXPECT_EQ(manager::linked_control_config(m()).selected, "monochrome");
  EXPECT_EQ(core_json()["linkedControlState"]["selected"], "monochrome");
  EXPECT_EQ(core_json()["linkedControl"], true);
  steps.save_and_announce(manager::dto::ScopeRef::device(port_a));
  EXPECT_EQ(written(), (std::set<std::string>{"A"}));
  manager::set_linked_brightness(m(), 40);
  steps.linked_root_change();
  EXPECT_EQ(written(), (std::set<std::string>{"core.json"}));
  EXPECT_EQ(core_json()["linkedControlState"]["brightness"], 40);
  EXPECT_EQ(devices_changed(), 6u);
}

TEST_F(PersistSteps, CoreSettingsTakeTheLiveValuesPerBinding) {
  // What another writer left: old capture values and a shortcut of its own.
  test_support::write_file(profile.profile() / "core.json",
                           R"({"schemaVersion":3,"screenCapture":{"maxPixels":576,"fps":10,"method":"gdi"},)"
                           R"("shortcuts":{"bindings":[{"action":"toggle_all_lights","accelerator":"Control+F9"}]}})");
  screen::CAPTURE_MAX_PIXELS.store(14400);
  screen::CAPTURE_FPS.store(24);
  m().linked_control.store(true);
  api::dto::LinkedControlConfigDto linked;
  linked.selected = "Rainbow";
  linked.brightness = 55;
  manager::apply_linked_control_config(m(), linked);
  shortcuts->set_initial_config({{{ShortcutAction::TurnAllLightsOn, "Control+F2"}}});

  save_core_settings(m(), Binding::Lua);
  auto stored = store::load_core_config(profile.profile()).value();
  EXPECT_EQ(stored.screen_capture, (api::dto::ScreenCaptureConfigDto{14400, 24, "native"}));
  EXPECT_TRUE(stored.linked_control);
  EXPECT_EQ(stored.linked_control_state, manager::linked_control_config(m()));
  EXPECT_EQ(core_json()["shortcuts"]["bindings"],
            json::parse(R"([{"action":"toggle_all_lights","accelerator":"Control+F9"}])"));

  save_core_settings(m(), Binding::Native, shortcuts.get());
  stored = store::load_core_config(profile.profile()).value();
  EXPECT_EQ(stored.shortcuts, shortcuts->snapshot());

  // Locked sampling: the file's budget and rate stay, the rest is live.
  test_support::write_file(profile.profile() / "core.json",
                           R"({"schemaVersion":3,"screenCapture":{"maxPixels":576,"fps":10,"method":"gdi"}})");
  screen::set_capture_sampling_config_locked(true);
  for (const auto binding : {Binding::Lua, Binding::Native}) {
    save_core_settings(m(), binding, shortcuts.get());
    stored = store::load_core_config(profile.profile()).value();
    EXPECT_EQ(stored.screen_capture, (api::dto::ScreenCaptureConfigDto{576, 10, "native"}));
    EXPECT_TRUE(stored.linked_control);
  }
}

TEST_F(PersistSteps, AnUnreadableFileIsLeftAloneWithTheBindingsWarning) {
  const std::string garbage = "{ not json";
  for (const auto& [binding, warning] : {std::pair{Binding::Lua, LUA_CORE_SAVE_WARNING},
                                         std::pair{Binding::Native, NATIVE_CORE_SAVE_WARNING}}) {
    test_support::write_file(profile.profile() / "core.json", garbage);
    logging::CaptureSink logs;
    save_core_settings(m(), binding, shortcuts.get());
    EXPECT_EQ(test_support::read_file(profile.profile() / "core.json"), garbage);
    const auto errors = test_support::logged_fields(logs, warning, "err");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("core.json"), std::string::npos) << errors[0];
  }
}

// Whether the thread of this process is asleep ("S" in its stat line).
bool thread_sleeps(pid_t tid) {
  const auto stat = test_support::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST_F(PersistSteps, AWriterThatHoldsTheFileFirstIsNotOverwritten) {
  const auto path = store::core_config_file_path(profile.profile()).value();
  std::thread saver;
  {
    // The user interface holds the file; the extension's save waits, then reads what it wrote.
    store::ConfigFileLock held(path);
    std::atomic<pid_t> tid{0};
    saver = std::thread([&] {
      tid.store(::gettid());
      save_core_settings(m(), Binding::Lua);
    });
    // Once the saver sleeps it waits for the file.
    ASSERT_TRUE(test_support::eventually([&] { return tid.load() != 0 && thread_sleeps(tid.load()); }));
    test_support::write_file(path, R"({"schemaVersion":3,"screenCapture":{"maxPixels":576,"fps":10,"method":"gdi"},"shortcuts":{"bindings":[]}})");
  }
  saver.join();
  EXPECT_EQ(core_json()["shortcuts"]["bindings"], json::array());
  EXPECT_EQ(core_json()["screenCapture"]["method"], "native");
}

TEST_F(PersistSteps, AFailureAfterAChangeStillRunsTheStep) {
  const auto steps = sink(Binding::Native);
  const auto scope = manager::dto::ScopeRef::device(port_a);
  const Route route{Target::Scope, Step::SaveAndAnnounce, true};
  writes.mark();
  // Nothing changed: nothing saved or announced.
  auto untouched = finish(steps, route, scope, {false, std::unexpected(std::string("refused"))});
  EXPECT_EQ(untouched.error(), "refused");
  EXPECT_EQ(written(), (std::set<std::string>{}));
  EXPECT_EQ(devices_changed(), 0u);
  // Changed, then failed (a runner refresh, a merge): saved, announced, and the failure returned.
  auto failed = finish(steps, route, scope, {true, std::unexpected(std::string("refresh failed"))});
  EXPECT_EQ(failed.error(), "refresh failed");
  EXPECT_EQ(written(), (std::set<std::string>{"A"}));
  EXPECT_EQ(devices_changed(), 1u);
}

TEST(ChangeRoutes, EveryOperationHasOneRowPerBindingAndLinkedState) {
  const ChangeOp lua_only[] = {ChangeOp::SetEffect, ChangeOp::UpdateEffectParams, ChangeOp::SetBrightness};
  std::set<std::tuple<ChangeOp, Binding, bool>> seen;
  for (const auto& row : route_table()) {
    SCOPED_TRACE(std::string(op_name(row.op)));
    EXPECT_TRUE(seen.emplace(row.op, row.binding, row.linked).second) << "row given twice";
    // A scope change reads its scope; native methods read it also on their way to the root.
    if (row.route.target == Target::Scope || (row.binding == Binding::Native && row.route.target == Target::Root)) {
      EXPECT_TRUE(row.route.reads_scope);
    }
    // Only a change of the root (or the switch) rewrites "core.json" as its own step.
    EXPECT_EQ(row.route.target == Target::Root, row.route.step == Step::LinkedRootChange);
    // With linked control off nothing goes to the root.
    if (!row.linked) {
      EXPECT_NE(row.route.target, Target::Root);
    }
  }
  for (int op = 0; op <= static_cast<int>(ChangeOp::SetLinkedControl); ++op) {
    const auto change = static_cast<ChangeOp>(op);
    const bool native = std::find(std::begin(lua_only), std::end(lua_only), change) == std::end(lua_only);
    for (const bool linked : {false, true}) {
      EXPECT_TRUE(find_route(change, Binding::Lua, linked)) << op_name(change);
      EXPECT_EQ(find_route(change, Binding::Native, linked).has_value(), native) << op_name(change);
    }
  }
}

}  // namespace
}  // namespace extension_ops
