/*
 * Checks the Lua bindings that emit notifications and that answer system-state and media-session
 * queries. ext.notify, ext.notify_persistent and ext.dismiss_persistent are checked through the
 * recording broadcaster: each call must add exactly one event, whose JSON dump must match text for
 * text. The notification fixture gives the plug-in locale tables so that titles and descriptions
 * naming a translation key gain per-locale texts. The state tests compare the Lua answers with the
 * native extension_ops functions. They show where the permission checks and the error wording
 * differ between the two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "extension/operations/media_state.h"
#include "extension/operations/notify.h"

namespace lua_extension::test {
namespace {

class ExtNotifications : public ExtTest {
 protected:
  // adjust_plugin edits the plug-in metadata before install. de-DE has both greeting and the
  // nested menu.title, while en-US has only greeting, so a menu.title lookup yields a de-DE text
  // alone.
  ExtNotifications() {
    adjust_plugin = [](plugin::catalog::ExtensionPluginMetadata& plugin) {
      plugin.common.locales = std::make_shared<const std::vector<plugin::catalog::LocaleTranslations>>(
          std::vector<plugin::catalog::LocaleTranslations>{
              {"de-DE", {{"greeting", "Hallo {name}"}, {"menu", {{"title", "Menü"}}}}},
              {"en-US", {{"greeting", "Hello {name}"}}}});
    };
  }
};

TEST_F(ExtNotifications, PayloadsAsJsonText) {
  install_ok();
  struct Case {
    std::string call;
    std::string event;
    std::string payload;
  };
  // A string that is a known key gains byLocale, while "greeting now" stays raw. Non-strings
  // become text: level 7 gives "7", description 12 gives "12", and {1, 2} gives "[1,2]". A key
  // table fills {name} in each translation and in raw. A locale table takes raw from its en-US
  // entry. Keys come out sorted because the dump is of an ordered JSON object.
  const std::vector<Case> cases = {
      {"ext.notify('hello')", "notification",
       R"({"description":{"raw":""},"level":"info","title":{"raw":"hello"},"type":"oneshot"})"},
      {"ext.notify()", "notification",
       R"({"description":{"raw":""},"level":"info","title":{"raw":""},"type":"oneshot"})"},
      {"ext.notify(nil, 'd', 'warning')", "notification",
       R"({"description":{"raw":"d"},"level":"warning","title":{"raw":""},"type":"oneshot"})"},
      {"ext.notify('greeting', 'menu.title', 7)", "notification",
       R"({"description":{"byLocale":{"de-DE":"Menü"},"raw":"menu.title"},"level":"7",)"
       R"("title":{"byLocale":{"de-DE":"Hallo {name}","en-US":"Hello {name}"},"raw":"greeting"},"type":"oneshot"})"},
      {"ext.notify('greeting now')", "notification",
       R"({"description":{"raw":""},"level":"info","title":{"raw":"greeting now"},"type":"oneshot"})"},
      {"ext.notify({key = 'greeting', raw = 'Hi {name}', args = {name = 'Ada'}}, 12, 'info')", "notification",
       R"({"description":{"raw":"12"},"level":"info",)"
       R"("title":{"byLocale":{"de-DE":"Hallo Ada","en-US":"Hello Ada"},"raw":"Hi Ada"},"type":"oneshot"})"},
      {"ext.notify({['fr-FR'] = 'Salut', ['en-US'] = 'Hi'}, true)", "notification",
       R"({"description":{"raw":"true"},"level":"info",)"
       R"("title":{"byLocale":{"en-US":"Hi","fr-FR":"Salut"},"raw":"Hi"},"type":"oneshot"})"},
      {"ext.notify({1, 2})", "notification",
       R"({"description":{"raw":""},"level":"info","title":{"raw":"[1,2]"},"type":"oneshot"})"},
      {"ext.notify_persistent('job-1', 'Working', 'half way')", "notification",
       R"({"description":{"raw":"half way"},"id":"job-1","level":"info","title":{"raw":"Working"},"type":"persistent"})"},
      {"ext.notify_persistent(' spaced ')", "notification",
       R"({"description":{"raw":""},"id":" spaced ","level":"info","title":{"raw":""},"type":"persistent"})"},
      {"ext.dismiss_persistent('never-shown')", "notification-dismiss", R"({"id":"never-shown"})"},
  };
  for (const auto& c : cases) {
    // Counting before each call lets every case check that exactly one new event was added.
    const auto before = broadcaster->events().size();
    ASSERT_TRUE(run(c.call).has_value()) << c.call;
    const auto events = broadcaster->events();
    ASSERT_EQ(events.size(), before + 1) << c.call;
    EXPECT_EQ(events.back().name, c.event) << c.call;
    EXPECT_EQ(events.back().data.dump(), c.payload) << c.call;
  }
}

TEST_F(ExtNotifications, ArgumentAndConversionErrorsEmitNothing) {
  install_ok();
  // NaN as a title and math.huge inside a table both fail the JSON conversion with "non-finite
  // float".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ext.notify(0/0)", "non-finite float"},
      {"ext.notify('t', {bad = math.huge})", "non-finite float"},
      {"ext.notify('t', 'd', {})", "bad argument #3: error converting Lua table to String (expected string or number)"},
      {"ext.notify_persistent({})", "bad argument #1: error converting Lua table to String (expected string or number)"},
      {"ext.notify_persistent()", "bad argument #1: error converting Lua nil to String (expected string or number)"},
      {"ext.dismiss_persistent(false)", "bad argument #1: error converting Lua boolean to String (expected string or number)"},
  };
  for (const auto& [call, error] : cases) EXPECT_EQ(error_of(call), error) << call;
  // None of the failing calls emitted an event, not even those whose arguments were partly valid.
  EXPECT_TRUE(broadcaster->events().empty());
  // A broadcaster that fails is no failure of the call.
  broadcaster->fail_with("nobody listens");
  // Both calls succeed even though every broadcast now fails.
  EXPECT_TRUE(run("ext.notify('x') ext.dismiss_persistent('x')").has_value());
}

TEST(NotificationPayload, NativeCallersGetTheSameShape) {
  // With a persistent id and null title the native builder gives the same shape as
  // notify_persistent, the null title becoming an empty raw text.
  const auto payload = extension_ops::notification_payload(std::string("p"), nullptr, "d", "warning", nullptr);
  EXPECT_EQ(payload.dump(),
            R"({"description":{"raw":"d"},"id":"p","level":"warning","title":{"raw":""},"type":"persistent"})");
}

class ExtMediaAndSystemState : public ExtTest {};

TEST_F(ExtMediaAndSystemState, TopicRowsFollowThePermissions) {
  struct Case {
    std::vector<std::string> permissions;
    std::string rows;
  };
  // Permission names are case-sensitive, so "System:Process" lists nothing. The rows come out as
  // process then window_focus whatever the order of the permissions.
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"system:process"}, R"([{"id":"process","permission":"system:process","supported":false}])"},
      {{"system:window-focus", "system:process"},
       R"([{"id":"process","permission":"system:process","supported":false},)"
       R"({"id":"window_focus","permission":"system:window-focus","supported":false}])"},
      {{"System:Process"}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_ops::list_system_state_topics(c.permissions).dump(), c.rows);
    // Each case installs into a new Lua state; the swap moves the old state into fresh, which
    // releases it at the end of the iteration.
    lua::State fresh = lua::new_state();
    luaL_openlibs(fresh.get());
    std::swap(state_, fresh);
    install_ok(c.permissions);
    // An empty Lua table reads back as an empty object.
    EXPECT_EQ(json_of("ext.list_system_state_topics()"), c.rows == "[]" ? "{}" : c.rows);
  }
}

TEST_F(ExtMediaAndSystemState, SystemStateAnswersAndErrors) {
  install_ok({"system:process"});
  // The topic answers, but with supported false and an empty apps table.
  EXPECT_EQ(json_of("ext.get_system_state('process')"), R"({"apps":{},"supported":false})");
  EXPECT_EQ(eval("ext.get_system_state('process').supported"), "false");
  // Topic names are case-sensitive, and a number is converted to its string before lookup. The
  // permission is checked only for a topic that exists.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"ext.get_system_state('window_focus')",
       "missing permission 'system:window-focus' for system state topic 'window_focus'"},
      {"ext.get_system_state('Process')", "unknown system state topic 'Process'"},
      {"ext.get_system_state(7)", "unknown system state topic '7'"},
      {"ext.get_system_state({})", "bad argument #1: error converting Lua table to String (expected string or number)"},
  };
  for (const auto& [call, error] : errors) EXPECT_EQ(error_of(call), error) << call;

  // The native binding words the permission check its own way.
  const std::vector<std::string> none;
  // The native check stops after the permission name; the Lua binding adds the topic to the text.
  const auto denied = extension_ops::get_system_state(none, "window_focus");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "missing permission 'system:window-focus'");
  const auto focus = extension_ops::get_system_state(std::vector<std::string>{"system:window-focus"}, "window_focus");
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(focus->dump(), R"({"current":null,"supported":false})");
}

TEST_F(ExtMediaAndSystemState, MediaSessionIsAbsentHereWhateverTheLimit) {
  install_ok({"media:session"});
  // Each form, including 0, a negative limit and 2.0, returns exactly one value, nil; select('#')
  // joined with tostring makes "1nil".
  for (const std::string call : {"ext.get_media_session()", "ext.get_media_session(0)", "ext.get_media_session(-5)",
                                 "ext.get_current_media(64)", "ext.get_media_session(2.0)"}) {
    EXPECT_EQ(eval("select('#', " + call + ") .. tostring(" + call + ")"), "1nil") << call;
  }
  // 2.0 passes because it has an integral value, while 1.5 and a non-numeric string fail the
  // integer conversion.
  EXPECT_EQ(error_of("ext.get_media_session(1.5)"),
            "bad argument #1: error converting Lua number to integer");
  EXPECT_EQ(error_of("ext.get_media_session('big')"), "bad argument #1: error converting Lua string to integer");
  // The native call with no limit gives JSON null, matching the Lua nil.
  EXPECT_TRUE(extension_ops::media_session(std::nullopt).is_null());
}

}  // namespace
}  // namespace lua_extension::test
