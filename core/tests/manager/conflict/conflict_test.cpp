/*
 * Tests the device manager's process-conflict handling. Process names are normalised and matched
 * against the names each device's script declares. Each process snapshot pauses the render thread
 * of every device with a match, announces each change, and lets the user ignore the warning until
 * that device's matched set changes. Every announcement is a "notification" event and also a call
 * to a fake notify-send program, whose argument lists are checked. ConflictTest extends
 * DevicesTest with en-US text so that announced() can read the process list back. The last tests
 * check that restores and controller choices ask the installed snapshot step, and that registering
 * with the system-state watcher applies its state at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../devices/devices_support.h"
#include "i18n/i18n.h"
#include "kit/build_paths.h"
#include "kit/fake_program.h"
#include "kit/files.h"
#include "manager/conflict/conflict.h"

namespace devices_test {
namespace {

using manager::conflict::matched_running_processes;
using manager::conflict::normalize_process_name;
using manager::conflict::running_set;
using system_state::ProcessApplication;
using system_state::ProcessStateSnapshot;

// The whole name is trimmed, a trailing slash is ignored, and the last slash-separated part is
// trimmed again and lower-cased in A-Z only; a part that is empty, "." or ".." gives an empty
// name.
TEST(ProcessNames, NormalisingKeepsTheLowerCasedLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FooCtl", "fooctl"},
      {"  /opt/Vendor/FooCtl ", "fooctl"},
      {"bin/ Tool.EXE ", "tool.exe"},
      {"dir/", "dir"},
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"/", ""},
      {R"(C:\Tools\Foo.exe)", R"(c:\tools\foo.exe)"},  // a backslash is no separator
      {"ÄPFEL", "Äpfel"},                               // only A-Z change
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(normalize_process_name(name), expected);
  }
}

TEST(ProcessNames, MatchingLooksUpTheNameAndItsExeForm) {
  struct Case {
    std::vector<std::string> declared;
    std::vector<std::string> running;
    std::vector<std::string> matched;
  };
  // A declared name matches a running name equal to it or to it plus ".exe", but a declared name
  // already ending in .exe matches only itself; duplicates after normalising collapse, and the
  // result comes out ascending, so {zeta, alpha} gives {alpha, zeta}.
  const std::vector<Case> cases = {
      {{"Foo"}, {"foo.exe"}, {"foo.exe"}},
      {{"Foo.EXE"}, {"foo", "foo.exe"}, {"foo.exe"}},
      {{"Foo"}, {"foo", "foo.exe"}, {"foo", "foo.exe"}},
      {{"/usr/bin/FooCtl "}, {"fooctl"}, {"fooctl"}},
      {{"foo", "FOO", " foo"}, {"foo"}, {"foo"}},
      {{"", "..", "bar"}, {"foo"}, {}},
      {{"zeta", "alpha"}, {"alpha", "zeta"}, {"alpha", "zeta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.declared));
    manager::conflict::RunningSet running(c.running.begin(), c.running.end());
    EXPECT_EQ(matched_running_processes(c.declared, running), c.matched);
  }
  // Applications without instances do not run; names are normalised, blanks dropped.
  EXPECT_EQ(running_set({{"Foo.exe", 0}, {" /bin/Bar ", 2}, {"  ", 1}}), (manager::conflict::RunningSet{"bar"}));
}

class ConflictTest : public DevicesTest {
 protected:
  // locale_before_ is initialised before this body runs, so it keeps the locale from before en-US
  // is set, and the destructor puts it back.
  ConflictTest() { i18n::set_current_locale("en-US"); }
  ~ConflictTest() override { i18n::set_current_locale(locale_before_); }

  // The controller port is path + "#c" and the device path is path itself; restore_device_config
  // follows, and that is where a current snapshot gets applied.
  void add_device(const std::string& path, std::vector<std::string> declared) {
    auto made = controller(path + "#c", path, "acme.strip", path);
    made->script->conflict = interface::DeviceConflictMetadata{std::move(declared), std::nullopt};
    ASSERT_TRUE(manager::add_controller(*manager(), std::move(made), CandidateOrigin::Inventory));
    manager::restore_device_config(*manager(), path, events);
  }

  std::vector<std::string> processes(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) { return d.conflict_processes; });
  }
  bool ignored(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) { return d.conflict_warning_ignored; });
  }
  // Counts events of one name recorded so far, so a test can take differences to see what a single
  // step emitted.
  std::size_t count(const std::string& name) {
    const auto names = events->names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // The "processes" of every "notification" so far, read back from the en-US body.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    const std::string tail = " may also be controlling this device.";
    for (const auto& event : events->events()) {
      if (event.name != "notification") continue;
      const std::string raw = event.data["description"]["raw"];
      // What precedes the fixed tail is the comma-joined process list, such as "bar, foo.exe"; if
      // the tail is absent, find gives npos and the whole body is kept.
      out.push_back(raw.substr(0, raw.find(tail)));
    }
    return out;
  }

  // Records each call to a program named notify-send, so tests can wait for the calls and check
  // their arguments.
  kit::FakeProgram notify_send{"notify-send"};

 private:
  const std::string locale_before_ = i18n::current_locale();
};

// A snapshot flagged as supported, holding the given applications and their instance counts.
ProcessStateSnapshot running(std::vector<ProcessApplication> apps) { return {true, std::move(apps)}; }

TEST_F(ConflictTest, SnapshotsDisableAnnounceAndIgnoreDevicesAsTheirProcessesChange) {
  add_device("/dev/a", {"Foo"});
  add_device("/dev/b", {"foo", "Bar"});
  add_device("/dev/c", {});
  // /dev/c declares no processes, so it keeps its render thread through every step.
  ASSERT_TRUE(has_runner("/dev/a") && has_runner("/dev/b") && has_runner("/dev/c"));

  // Each step applies an optional snapshot, then an optional ignore flag, and checks only the
  // ports it lists in processes and ignored.
  struct Step {
    std::string name;
    std::optional<ProcessStateSnapshot> snapshot;
    std::optional<std::pair<std::string, bool>> ignore;  // port, flag
    std::map<std::string, std::vector<std::string>> processes;
    std::map<std::string, bool> ignored;
    std::vector<std::string> runners;    // devices with a render thread afterwards
    std::vector<std::string> announced;  // notifications of this step, in any order
    bool devices_changed;
  };
  // For example, in step five b declares foo and Bar, so the running bar joins foo.exe and is
  // announced as "bar, foo.exe", while a's set is unchanged and it stays ignored; in step six FOO
  // normalises to foo, which changes a's set, so a's warning returns and a is announced.
  const std::vector<Step> steps = {
      {"a conflicting process starts: both devices that declare it are paused, each announced",
       running({{"foo.exe", 1}, {"other", 3}}), std::nullopt,
       {{"/dev/a", {"foo.exe"}}, {"/dev/b", {"foo.exe"}}, {"/dev/c", {}}},
       {{"/dev/a", false}, {"/dev/b", false}},
       {"/dev/c"}, {"foo.exe", "foo.exe"}, true},
      {"the same processes again: nothing to say", running({{"other", 3}, {"foo.exe", 2}}), std::nullopt,
       {{"/dev/a", {"foo.exe"}}, {"/dev/b", {"foo.exe"}}}, {}, {"/dev/c"}, {}, false},
      {"the user ignores the warning of a: it runs again", std::nullopt, std::pair{std::string("/dev/a"), true},
       {{"/dev/a", {"foo.exe"}}}, {{"/dev/a", true}}, {"/dev/a", "/dev/c"}, {}, true},
      {"ignoring it again changes nothing", std::nullopt, std::pair{std::string("/dev/a"), true},
       {}, {{"/dev/a", true}}, {"/dev/a", "/dev/c"}, {}, false},
      {"another process of b starts: b is announced again, a stays ignored",
       running({{"foo.exe", 1}, {"bar", 1}}), std::nullopt,
       {{"/dev/a", {"foo.exe"}}, {"/dev/b", {"bar", "foo.exe"}}}, {{"/dev/a", true}},
       {"/dev/a", "/dev/c"}, {"bar, foo.exe"}, true},
      {"another process of a starts as well: its warning returns",
       running({{"foo.exe", 1}, {"bar", 1}, {"FOO", 1}}), std::nullopt,
       {{"/dev/a", {"foo", "foo.exe"}}, {"/dev/b", {"bar", "foo", "foo.exe"}}}, {{"/dev/a", false}},
       {"/dev/c"}, {"foo, foo.exe", "bar, foo, foo.exe"}, true},
      {"the processes end without instances left: everything runs, nothing announced",
       running({{"foo.exe", 0}, {"bar", 0}, {"FOO", 0}}), std::nullopt,
       {{"/dev/a", {}}, {"/dev/b", {}}}, {{"/dev/a", false}}, {"/dev/a", "/dev/b", "/dev/c"}, {}, true},
      {"ignoring a device without a conflict does nothing", std::nullopt, std::pair{std::string("/dev/b"), true},
       {{"/dev/b", {}}}, {{"/dev/b", false}}, {"/dev/a", "/dev/b", "/dev/c"}, {}, false},
      {"a conflict again", running({{"foo.exe", 1}}), std::nullopt,
       {{"/dev/a", {"foo.exe"}}, {"/dev/b", {"foo.exe"}}}, {}, {"/dev/c"}, {"foo.exe", "foo.exe"}, true},
      {"process listing stops being supported: every conflict clears, no notice",
       ProcessStateSnapshot{false, {{"foo.exe", 1}}}, std::nullopt,
       {{"/dev/a", {}}, {"/dev/b", {}}}, {{"/dev/a", false}, {"/dev/b", false}},
       {"/dev/a", "/dev/b", "/dev/c"}, {}, true},
  };
  std::size_t notices = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // These counts are taken before the step, so only what this step emits is compared.
    const std::size_t announced_before = announced().size();
    const std::size_t changed_before = count("devices-changed");
    if (step.snapshot) manager::apply_process_conflict_snapshot(*manager(), *step.snapshot, events);
    if (step.ignore) {
      ASSERT_TRUE(manager::set_device_conflict_warning_ignored(*manager(), step.ignore->first, step.ignore->second, events));
    }
    for (const auto& [port, expected] : step.processes) EXPECT_EQ(processes(port), expected) << port;
    for (const auto& [port, expected] : step.ignored) EXPECT_EQ(ignored(port), expected) << port;
    for (const std::string port : {"/dev/a", "/dev/b", "/dev/c"}) {
      const bool expected = std::find(step.runners.begin(), step.runners.end(), port) != step.runners.end();
      EXPECT_EQ(has_runner(port), expected) << port;
    }
    auto now = announced();
    // Skipping the first announced_before entries keeps this step's notifications, which are
    // sorted because their order is not fixed.
    std::vector<std::string> fresh(now.begin() + static_cast<std::ptrdiff_t>(announced_before), now.end());
    std::sort(fresh.begin(), fresh.end());
    auto expected = step.announced;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fresh, expected);
    // A step that changes anything emits exactly one devices-changed event, even when it touches
    // two devices.
    EXPECT_EQ(count("devices-changed") - changed_before, step.devices_changed ? 1u : 0u);
    notices += step.announced.size();
  }
  // Every notification also reached the desktop, in the current language, as plain arguments.
  const auto calls = notify_send.wait_for_calls(notices);
  ASSERT_EQ(calls.size(), notices);
  for (const auto& call : calls) {
    // Index 5 is the title and index 6 the body, after the -a, -u and -- options checked in the
    // next test.
    ASSERT_EQ(call.size(), 7u);
    EXPECT_EQ(call[5], "Device control paused");
    EXPECT_TRUE(call[6].ends_with(" may also be controlling this device. Corvane has stopped sending lighting data to "
                                  "reduce the risk of flicker, unstable colors, or hardware damage."))
        << call[6];
  }

  // An unknown port gives an error value with the text "Device not found" instead of changing any
  // device.
  const auto unknown = manager::set_device_conflict_warning_ignored(*manager(), "/dev/none", true, events);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Device not found");
}

TEST_F(ConflictTest, TheNotificationEventCarriesBothTextsInEveryLanguage) {
  // The event data must equal the golden file, which holds the raw text and the body in every
  // locale, while notify-send gets the German title and the German body.
  i18n::set_current_locale("de");
  manager::conflict::emit_conflict_notification(*events, {"bar.exe", "foo"});
  ASSERT_EQ(events->names(), std::vector<std::string>{"notification"});
  const auto golden = nlohmann::json::parse(
      test_support::read_file(test_support::build_path("manager_tests") / "conflict/golden/notification.json"));
  EXPECT_EQ(events->events()[0].data, golden);
  const auto calls = notify_send.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The -- ends the options, so a title or body that starts with a dash is not read as one.
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "-a", "Corvane", "-u", "normal", "--", "Gerätesteuerung pausiert",
                          golden["description"]["byLocale"]["de"].get<std::string>()}));
}

TEST_F(ConflictTest, RestoresAndControllerChoicesApplyTheCurrentSnapshot) {
  std::atomic<int> asked{0};
  // The installed step is the snapshot source here, and the counter shows how many times each
  // manager call asks it.
  manager::conflict::install_process_snapshot_step(*manager(), [&] {
    ++asked;
    return running({{"fooctl", 1}});
  });
  // The declared "/opt/Vendor/FooCtl " normalises to fooctl, so it matches the running fooctl;
  // adding the device asks the step once.
  add_device("/dev/a", {"/opt/Vendor/FooCtl "});
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(processes("/dev/a"), std::vector<std::string>{"fooctl"});
  EXPECT_FALSE(has_runner("/dev/a"));
  EXPECT_EQ(announced(), std::vector<std::string>{"fooctl"});

  ASSERT_TRUE(manager::set_device_conflict_warning_ignored(*manager(), "/dev/a", true, events));
  EXPECT_TRUE(has_runner("/dev/a"));
  // Choosing the controller again asks the step once more, and because the matched processes are
  // unchanged, the ignore flag survives.
  ASSERT_TRUE(manager::set_device_controller(*manager(), "/dev/a", std::string("acme.strip"), events));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(ignored("/dev/a")) << "the same processes keep the warning ignored";

  // Only the first conflict reached the desktop; ignoring the warning and choosing the controller
  // again announce nothing.
  EXPECT_EQ(notify_send.wait_for_calls(1).size(), 1u);

  // A port without a device restores nothing and asks for no snapshot.
  manager::restore_device_config(*manager(), "/dev/none", events);
  // Neither call for an unknown port asks the step, so the counter stays at 2, and
  // set_device_controller reports failure.
  EXPECT_FALSE(manager::set_device_controller(*manager(), "/dev/none", std::nullopt, events));
  EXPECT_EQ(asked.load(), 2);
}

// This system's watcher lists no processes: its snapshot is unsupported, so whatever it reports
// clears every conflict.
TEST_F(ConflictTest, TheServiceFollowsTheSystemStateWatcher) {
  add_device("/dev/a", {"foo"});
  manager::apply_process_conflict_snapshot(*manager(), running({{"foo", 1}}), events);
  ASSERT_EQ(processes("/dev/a"), std::vector<std::string>{"foo"});
  const auto changed_before = count("devices-changed");

  // Registering the callback hands it the watcher's current state at once.
  manager::init_process_conflict_callback(manager(), events);
  // The watcher's snapshot is unsupported, so applying it clears a's conflict, restarts its render
  // thread and emits one devices-changed event.
  EXPECT_EQ(processes("/dev/a"), std::vector<std::string>{});
  EXPECT_TRUE(has_runner("/dev/a"));
  EXPECT_EQ(count("devices-changed"), changed_before + 1);

  // And a restore now applies the watcher's snapshot.
  manager::apply_process_conflict_snapshot(*manager(), running({{"foo", 1}}), events);
  ASSERT_EQ(processes("/dev/a"), std::vector<std::string>{"foo"});
  // The restore now takes the watcher's snapshot, not the supported one applied just before, so
  // the conflict clears again.
  manager::restore_device_config(*manager(), "/dev/a", events);
  EXPECT_EQ(processes("/dev/a"), std::vector<std::string>{});
  EXPECT_TRUE(has_runner("/dev/a"));
  // Two desktop notifications, one for each supported snapshot that matched foo.
  EXPECT_EQ(notify_send.wait_for_calls(2).size(), 2u);
}

}  // namespace
}  // namespace devices_test
