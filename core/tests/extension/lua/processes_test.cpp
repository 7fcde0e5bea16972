#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extension/lua/ext_support.h"
#include "extension/lua/thread.h"
#include "kit/child_processes.h"
#include "kit/eventually.h"
#include "kit/fake_program.h"
#include "kit/files.h"

namespace lua_extension::test {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;

// A Lua string literal of the text.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class LuaProcesses : public ExtTest {
 protected:
  LuaProcesses() {
    fs::create_directories(work.path() / "dir");
    fs::create_directory_symlink(work.path() / "dir", work.path() / "link");
  }

  // Waits until the child under the handle has exited.
  bool exits(const std::string& handle) {
    return eventually([&] { return eval("ext.is_process_alive(" + handle + ")") == "false"; });
  }

  fs::path dir() const { return fs::canonical(work.path() / "dir"); }

  kit::FakeProgram program{"corvane-record"};
  test_support::TempDir work;
};

TEST_F(LuaProcesses, ArgumentsAndWorkingDirectoryAsTheScriptGivesThem) {
  install_ok({"process"});
  const fs::path here = fs::canonical(fs::current_path());
  const std::string dir_text = quoted((work.path() / "dir").string());
  struct Case {
    std::string rest;  // the Lua arguments after the command
    std::vector<std::string> args;
    fs::path working_dir;
  };
  const std::vector<Case> cases = {
      {"", {}, here},
      {", nil, nil", {}, here},
      {", {}", {}, here},
      // Numbers become their Lua text; strings pass unchanged, no shell in between.
      {", {'a b', 2, 2.5, '$HOME', '', 'x\\ny', \"'q'\"}", {"a b", "2", "2.5", "$HOME", "", "x\ny", "'q'"}, here},
      // Up to the first nil; keys that are not positions are not arguments.
      {", {'x', nil, 'y'}", {"x"}, here},
      {", {'1', n = 'named'}", {"1"}, here},
      {", {}, {working_dir = " + dir_text + "}", {}, dir()},
      {", nil, {working_dir = " + quoted((work.path() / "link").string()) + ", hidden = true}", {}, dir()},
      // The Lua form knows no "cwd"; a working_dir that is no text means none.
      {", {}, {cwd = " + dir_text + "}", {}, here},
      {", {}, {working_dir = true, hidden = 'yes'}", {}, here},
      // Fields are read as the script defines them.
      {", {'m'}, setmetatable({}, {__index = function(_, k) if k == 'working_dir' then return " + dir_text +
           " end end})",
       {"m"}, dir()},
  };
  int expected_handle = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    program.clear();
    const std::string handle = eval("ext.spawn_process('corvane-record'" + c.rest + ")");
    EXPECT_EQ(handle, std::to_string(++expected_handle));
    ASSERT_TRUE(exits(handle));
    EXPECT_EQ(program.runs(), (std::vector<kit::FakeProgram::Run>{{c.args, c.working_dir}}));
  }
}

TEST_F(LuaProcesses, AnArgumentThatIsNoTextStartsNothing) {
  install_ok({"process"});
  const std::string missing = (work.path() / "missing").string();
  struct Case {
    std::string call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ext.spawn_process()", "bad argument #1: error converting Lua nil to String (expected string or number)"},
      {"ext.spawn_process({})", "bad argument #1: error converting Lua table to String (expected string or number)"},
      {"ext.spawn_process('corvane-record', {'a', true, 'b'})",
       "bad argument #2: error converting Lua boolean to String (expected string or number)"},
      {"ext.spawn_process('corvane-record', {'a', {}})",
       "bad argument #2: error converting Lua table to String (expected string or number)"},
      {"ext.spawn_process('corvane-record', {'a\\xff'})",
       "bad argument #2: error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 1)"},
      {"ext.spawn_process('corvane-record', 'a b')", "bad argument #2: error converting Lua string to table"},
      {"ext.spawn_process('corvane-record', {}, 5)", "bad argument #3: error converting Lua integer to table"},
      {"ext.spawn_process('corvane-record', {}, {working_dir = 5})", "Working directory does not exist: 5"},
      {"ext.spawn_process('corvane-record', {}, {working_dir = " + quoted(missing) + "})",
       "Working directory does not exist: " + missing},
      // No shell splits a command: this is one program name, and there is no such program.
      {"ext.spawn_process('corvane-record --flag')",
       "Failed to spawn process 'corvane-record --flag': No such file or directory (os error 2)"},
      {"ext.spawn_process('corvane-record', {'a\\0b'})",
       "Failed to spawn process 'corvane-record': an argument holds a NUL byte"},
      {"ext.spawn_process('corvane-record', {}, setmetatable({}, {__index = function() error('no fields', 0) end}))",
       "no fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(error_of("return " + c.call), c.error);
  }
  // None of them took a handle number or ran anything.
  const std::string handle = eval("ext.spawn_process('corvane-record', {'after'})");
  EXPECT_EQ(handle, "1");
  ASSERT_TRUE(exits(handle));
  EXPECT_EQ(program.calls(), (std::vector<std::vector<std::string>>{{"after"}}));
}

TEST_F(LuaProcesses, AliveKillAndHandles) {
  install_ok({"process"});
  const kit::ChildrenBefore earlier;
  EXPECT_EQ(eval("ext.spawn_process('sleep', {'30'})"), "1");
  const auto sleeper = earlier.newest();
  ASSERT_TRUE(sleeper.has_value());
  // In a group of its own, holding the null device as its standard streams and nothing else.
  EXPECT_EQ(::getpgid(*sleeper), *sleeper);
  EXPECT_TRUE(kit::holds_only_null_streams(*sleeper));
  EXPECT_EQ(eval("ext.is_process_alive(1)"), "true");
  EXPECT_EQ(eval("select('#', ext.kill_process(1))"), "0");
  // Killed and reaped at once: not even a zombie is left.
  EXPECT_FALSE(kit::process_stat(*sleeper).has_value());
  EXPECT_EQ(error_of("return ext.is_process_alive(1)"), "Invalid process handle 1");
  EXPECT_EQ(error_of("return ext.kill_process(1)"), "Invalid process handle 1");

  // A child that ended by itself keeps its entry until it is killed once.
  EXPECT_EQ(eval("ext.spawn_process('true')"), "2");
  ASSERT_TRUE(exits("2"));
  EXPECT_EQ(eval("ext.is_process_alive(2)"), "false");
  EXPECT_EQ(eval("select('#', ext.kill_process(2))"), "0");
  EXPECT_EQ(error_of("return ext.kill_process(2)"), "Invalid process handle 2");
  EXPECT_TRUE(kit::zombie_children().empty());

  struct Case {
    std::string call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ext.is_process_alive(0)", "Invalid process handle 0"},
      {"ext.kill_process(0)", "Invalid process handle 0"},
      {"ext.is_process_alive(3)", "Invalid process handle 3"},
      // A negative handle is the unsigned number with the same bits.
      {"ext.is_process_alive(-1)", "Invalid process handle 18446744073709551615"},
      {"ext.kill_process(-2)", "Invalid process handle 18446744073709551614"},
      {"ext.kill_process(math.mininteger)", "Invalid process handle 9223372036854775808"},
      {"ext.is_process_alive('x')",
       "bad argument #1: error converting Lua string to i64 (expected number or string coercible to number)"},
      {"ext.kill_process()",
       "bad argument #1: error converting Lua nil to i64 (expected number or string coercible to number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(error_of("return " + c.call), c.error);
  }
  // Failed starts and lookups took no number.
  EXPECT_EQ(eval("ext.spawn_process('true')"), "3");
}

TEST_F(LuaProcesses, AChattyChildProducesNothingTheScriptSees) {
  install_ok({"process"});
  EXPECT_EQ(eval("ext.spawn_process('sh', {'-c', 'head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2'})"), "1");
  EXPECT_TRUE(eventually([&] { return eval("ext.is_process_alive(1)") == "false"; }, std::chrono::seconds(20)));
}

// The extension thread, started and stopped as the manager does.
class LuaProcessLifecycle : public ::testing::Test {
 protected:
  ~LuaProcessLifecycle() override { profile.release_devices(); }

  std::string id = "com.example.children";
  ::test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  test_support::TempDir work;
};

// The ids of the child and of its background child, once the file holds both.
std::optional<std::vector<pid_t>> read_pids(const fs::path& file) { return kit::read_pids(file, 2); }

TEST_F(LuaProcessLifecycle, StoppingTheExtensionEndsItsChildrenAndWhatTheyStarted) {
  const fs::path pids_file = work.path() / "pids";
  // The child writes its own id and its background child's once both run; the file appears whole.
  const std::string script = R"(
    local M = {}
    function M.on_start()
      ext.spawn_process('sh', {'-c', 'sleep 60 & echo $$ $! > "$0.tmp" && mv "$0.tmp" "$0"; wait', ')" +
                             pids_file.string() + R"('})
      ext.spawn_process('sleep', {'60'})
    end
    return M)";
  auto plugin = ::test_support::write_lua_extension(profile.profile(), id, script, {"process"});
  auto extension = ::test_support::hand_built_extension(std::move(plugin), profile.manager(), broadcaster);
  const kit::ChildrenBefore earlier;
  std::thread thread([context = std::move(extension.context)]() mutable { run_lua_extension_thread(std::move(context)); });
  ASSERT_TRUE(eventually([&] { return read_pids(pids_file).has_value(); }));
  const auto pids = *read_pids(pids_file);
  const std::vector<pid_t> children = earlier.started();
  EXPECT_EQ(children.size(), 2u);
  for (const pid_t pid : pids) EXPECT_FALSE(kit::process_ended(pid)) << pid;

  extension.request_stop();
  thread.join();
  for (const pid_t pid : children) EXPECT_FALSE(kit::process_stat(pid).has_value()) << pid;
  // The grandchild went with its parent's group; whoever inherited it reaps it.
  EXPECT_TRUE(eventually([&] { return kit::process_ended(pids[1]); })) << pids[1];
  EXPECT_TRUE(kit::zombie_children().empty());
}

}  // namespace
}  // namespace lua_extension::test
