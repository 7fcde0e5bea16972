// corvane-core with a Lua extension that holds "process": the program the extension started is
// gone once the user disables the extension.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/child_processes.h"
#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

#include "extension_core.h"

namespace {

using kit::CoreProcess;
using test_support::eventually;

constexpr std::string_view EXTENSION_ID = "com.example.children";

// The child writes its own process id, then becomes a long sleep.
constexpr std::string_view SCRIPT = R"(
local M = {}
function M.on_start()
  ext.spawn_process('sh', {'-c', 'echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 600', ext.data_dir .. '/child.pid'})
end
return M
)";

TEST(LuaExtensionProcessEndToEnd, TheChildOfAnExtensionEndsWhenTheExtensionIsDisabled) {
  test_support::TempDir home;
  const auto entry = test_support::write_lua_extension(e2e::profile_dir(home), std::string(EXTENSION_ID), SCRIPT, {"process"});
  CoreProcess core(home.path(), {});
  ASSERT_GT(core.pid(), 0);
  const auto port = core.wait_port();
  ASSERT_TRUE(port) << core.err();

  const auto pid_file = entry.common.dir / "data" / "child.pid";
  ASSERT_TRUE(eventually([&] { return kit::read_pids(pid_file, 1).has_value(); }, CoreProcess::START_WAIT)) << core.err();
  const pid_t child = kit::read_pids(pid_file, 1)->front();
  // Should the service fail to end it, the test does not leave it behind.
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGKILL); }
  } reaper{child};
  const auto running = kit::process_stat(child);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->parent, core.pid());
  EXPECT_NE(running->state, 'Z');

  auto client = kit::RpcClient::connect(*port);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->call("set_extension_plugins_enabled", {{"pluginIds", {EXTENSION_ID}}, {"enabled", false}}));
  ASSERT_TRUE(eventually([&] { return !core.logged("extension stopped").empty(); }, CoreProcess::START_WAIT))
      << core.err();
  // Killed and reaped by the service: not even a zombie is left.
  EXPECT_TRUE(eventually([&] { return !kit::process_stat(child).has_value(); })) << core.err();
}

}  // namespace
