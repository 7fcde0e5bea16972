/*
 * Checks that system_notification::show runs notify-send with fixed leading options and passes the
 * title and body as two separate arguments after "--", unchanged. A kit::FakeProgram put on PATH
 * under that name records each call's argument list, which the tests read back with
 * wait_for_calls. The texts cover shell metacharacters, leading dashes, empty strings, control
 * characters and UTF-8. Other tests cover a spawn failure's error text and the reaping of many
 * quick children.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/child_processes.h"
#include "kit/fake_program.h"
#include "kit/scoped_env.h"
#include "kit/files.h"
#include "system_notification/system_notification.h"

namespace {

using Args = std::vector<std::string>;

// "--" ends option parsing, so a title such as "-u" or a body such as "--help" reaches notify-send
// as text.
Args expected_args(const std::string& title, const std::string& body) {
  return {"-a", "Corvane", "-u", "normal", "--", title, body};
}

TEST(SystemNotification, PassesTitleAndBodyUnchanged) {
  kit::FakeProgram notify_send("notify-send");
  const struct {
    const char* name;
    std::string title, body;
  } cases[] = {
      {"plain", "Device control paused", "alpha may also be controlling this device."},
      {"quotes and shell characters", "it's \"paused\"", "$(touch /tmp/x) `id` ; rm -rf * | cat > y & $HOME"},
      {"line breaks and tabs", "two\nlines", "a\tb\r\nc\n"},
      {"starts with a dash", "-u", "--help -x prog"},
      {"empty texts", "", ""},
      {"UTF-8", "\u5df2\u66ab\u505c", "Contr\u00f4le de l\u2019appareil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls directory is emptied for each case, so wait_for_calls(1) sees only this case's
    // call.
    std::filesystem::remove_all(notify_send.calls_dir());
    std::filesystem::create_directories(notify_send.calls_dir());
    ASSERT_TRUE(system_notification::show(c.title, c.body).has_value());
    const auto calls = notify_send.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], expected_args(c.title, c.body));
  }
}

TEST(SystemNotification, MissingCommandIsReportedWithTheSystemText) {
  test_support::TempDir empty;
  kit::ScopedEnv env;
  // PATH points at an empty directory, so the spawn fails with ENOENT, reported as the system text
  // plus "(os error 2)".
  env.set("PATH", empty.path().string());
  auto shown = system_notification::show("title", "body");
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "failed to spawn notify-send: No such file or directory (os error 2)");
}

TEST(SystemNotification, ManyNoticesLeaveNoZombie) {
  kit::FakeProgram notify_send("notify-send");
  constexpr std::size_t count = 40;
  for (std::size_t i = 0; i < count; ++i) {
    // show returns success once the process is spawned; the calls are collected afterwards.
    ASSERT_TRUE(system_notification::show("title", std::to_string(i)).has_value());
  }
  const auto calls = notify_send.wait_for_calls(count);
  ASSERT_EQ(calls.size(), count);
  std::vector<std::string> bodies;
  // The body is the last argument, and all 40 must be distinct, so no call was lost or repeated.
  for (const auto& call : calls) bodies.push_back(call.back());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
  // No zombie children means every finished notify-send was waited for.
  EXPECT_TRUE(kit::zombie_children().empty());
}

}  // namespace
