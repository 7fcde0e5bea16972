// corvane-core as a user starts it, with a Lua extension holding "network:http" in the development
// plug-in folder of its profile: asked by its page, the extension fetches a body from a loopback
// HTTP server, whole and as a stream, and reports both to the page.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/http_server.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

#include "extension_core.h"

namespace {

using kit::CoreProcess;

constexpr std::string_view EXTENSION_ID = "com.example.fetcher";

// The extension's script; BASE stands for the server's address.
constexpr std::string_view SCRIPT = R"(
local M = {}
function M.on_page_message(p)
  if type(p) ~= 'table' or p.cmd ~= 'fetch' then return end
  local r = ext.http_request({url = BASE .. '/greeting', headers = {['X-Asked-By'] = 'page'}})
  local s = ext.net.http.stream({url = BASE .. '/greeting'})
  local streamed = ''
  while true do
    local e = ext.net.http.read(s, 10000)
    if e == nil or e.type == 'error' then streamed = 'failed' break end
    if e.type == 'chunk' then streamed = streamed .. e.data end
    if e.type == 'done' then break end
  end
  ext.page_emit({status = r.status, body = r.body, type = r.headers['content-type'], streamed = streamed})
end
return M
)";

using e2e::profile_dir;
using e2e::wait_event;

TEST(LuaExtensionNetworkEndToEnd, AnExtensionFetchesABodyAndReportsItToItsPage) {
  kit::HttpServer server;
  server.on("GET", "/greeting", {200, "hello from the loopback", "text/plain"});
  test_support::TempDir home;
  const std::string script = "BASE = '" + server.base_url() + "'\n" + std::string(SCRIPT);
  test_support::write_lua_extension(profile_dir(home), std::string(EXTENSION_ID), script, {"network:http"});
  CoreProcess core(home.path(), {});
  auto connections = e2e::connect(core, e2e::Started::SUMMARY);
  ASSERT_TRUE(connections) << connections.error();
  auto& client = connections->client;
  auto& events = *connections->events;

  ASSERT_TRUE(client.call("ext_page_send", {{"extId", EXTENSION_ID}, {"data", {{"cmd", "fetch"}}}}));
  const auto report = wait_event(events, "ext-page-message:" + std::string(EXTENSION_ID), "body");
  ASSERT_TRUE(report) << core.err();
  EXPECT_EQ(report->dump(),
            R"({"body":"hello from the loopback","status":200,"streamed":"hello from the loopback","type":"text/plain"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Asked-By"), "page");
  EXPECT_TRUE(core.logged("lua callback failed").empty()) << core.err();
}

}  // namespace
