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
#include "kit/eventually.h"
#include "kit/http_server.h"
#include "kit/lua_extension.h"
#include "kit/ws_client.h"

namespace {

using kit::CoreProcess;
using test_support::eventually;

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

std::filesystem::path profile_dir(const test_support::TempDir& home) {
  return home.path() / "config" / "com.corvane.desktop" / "profiles" / "advanced";
}

// The data of the first event with this name whose data holds `key`; none after `wait`.
std::optional<nlohmann::json> wait_event(kit::WsTestClient& events, std::string_view name, std::string_view key,
                                         std::chrono::milliseconds wait = CoreProcess::START_WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto message = events.read(left);
    if (!message) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("params") || !parsed["params"].is_object()) continue;
    const auto& params = parsed["params"];
    if (params.value("event", "") != name) continue;
    auto data = params.value("data", nlohmann::json());
    if (data.is_object() && data.contains(key)) return data;
  }
}

TEST(LuaExtensionNetworkEndToEnd, AnExtensionFetchesABodyAndReportsItToItsPage) {
  kit::HttpServer server;
  server.on("GET", "/greeting", {200, "hello from the loopback", "text/plain"});
  test_support::TempDir home;
  const std::string script = "BASE = '" + server.base_url() + "'\n" + std::string(SCRIPT);
  test_support::write_lua_extension(profile_dir(home), std::string(EXTENSION_ID), script, {"network:http"});
  CoreProcess core(home.path(), {});
  ASSERT_GT(core.pid(), 0);
  const auto port = core.wait_port();
  ASSERT_TRUE(port) << core.err();
  ASSERT_TRUE(eventually([&] { return !core.logged("startup summary").empty(); }, CoreProcess::START_WAIT))
      << core.err();

  auto client = kit::RpcClient::connect(*port);
  ASSERT_TRUE(client) << client.error();
  auto events = kit::WsTestClient::connect(*port);
  ASSERT_TRUE(events) << events.error();

  ASSERT_TRUE(client->call("ext_page_send", {{"extId", EXTENSION_ID}, {"data", {{"cmd", "fetch"}}}}));
  const auto report = wait_event(**events, "ext-page-message:" + std::string(EXTENSION_ID), "body");
  ASSERT_TRUE(report) << core.err();
  EXPECT_EQ(report->dump(),
            R"({"body":"hello from the loopback","status":200,"streamed":"hello from the loopback","type":"text/plain"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Asked-By"), "page");
  EXPECT_TRUE(core.logged("lua callback failed").empty()) << core.err();
}

}  // namespace
