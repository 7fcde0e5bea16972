// Lua extensions and the extension host, each case against a baseline measured in the same run:
//
// - one proxy-device frame into a Lua `on_device_frame` that reads every element, for 300, 1,000
//   and 10,000 LEDs, against a memcpy of the frame's colours: "ns_per_led" and "share_of_60hz"
//   (the time as a share of a 16.7 ms frame) beside the memcpy's;
// - the whole path of a frame to an extension's own device, from `Controller::update` on its
//   proxy controller on the render thread to the return of the Lua `on_device_frame` on the
//   extension's thread, for 300 and 1,000 LEDs, against a kit controller's `update` of the same
//   frame until its bytes arrived at the other end of a pseudo-terminal; "share_of_60hz" of both;
// - the fan-out of a 100-device "devices-changed" payload to 1, 8 and 32 running extensions
//   (which drain their queues meanwhile) against one deep copy of the payload; the parts of the
//   fan-out's cost: the copy into the shared payload, and dropping it on another thread;
// - ext.json_encode and ext.json_decode of a 16-device "devices-changed" payload against
//   nlohmann's dump and parse of it;
// - write_all and read_exact of 1 MiB over loopback TCP through the Lua binding and through native
//   JSON calls (byte data as Base64, byte replies) against plain send and recv loops on a loopback
//   connection, each with a peer thread that drains or floods the other end: "MiB_s";
// - an 8 MiB HTTP stream read event by event through both bindings against a plain libcurl
//   transfer of the same body from the same loopback server: "MiB_s".
// "MiB_s" is over wall-clock time: a transfer waits on its peer thread, which CPU time leaves out.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <lua.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/registry.h"
#include "extension/extension_manager.h"
#include "extension/lua/host_api.h"
#include "extension/lua/thread.h"
#include "extension/native/callbacks.h"
#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/proxy_controller.h"
#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/lua_extension.h"
#include "kit/pty.h"
#include "kit/tcp_peer.h"
#include "kit/terminal_controller.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/bootstrap.h"
#include "plugin/runtime/lua/state.h"
#include "plugin/runtime/lua/value.h"
#include "util/channel.h"

namespace {

using plugin::extension::ExtensionThreadContext;

nlohmann::json devices_payload(int count) {
  nlohmann::json devices = nlohmann::json::array();
  for (int d = 0; d < count; ++d) {
    nlohmann::json outputs = nlohmann::json::array();
    for (int o = 0; o < 3; ++o) {
      nlohmann::json segments = nlohmann::json::array();
      for (int s = 0; s < 2; ++s) {
        segments.push_back({{"id", "seg-" + std::to_string(s)}, {"name", "Segment"}, {"segmentType", "Linear"},
                            {"ledsCount", 30}, {"transform", {{"flipHorizontal", false}, {"flipVertical", false}}}});
      }
      outputs.push_back({{"id", "out-" + std::to_string(o)}, {"name", "Output"}, {"outputType", "Linear"},
                         {"ledsCount", 60}, {"editable", true}, {"minTotalLeds", 1}, {"maxTotalLeds", 300},
                         {"segments", segments}});
    }
    devices.push_back({{"port", "port-" + std::to_string(d)}, {"id", "device-" + std::to_string(d)},
                       {"manufacturer", "Maker"}, {"model", "Strip"}, {"serialId", "S" + std::to_string(d)},
                       {"deviceType", "LedStrip"}, {"brightness", 80}, {"power", {{"off", false}}},
                       {"outputs", outputs}});
  }
  return devices;
}

// ---- frames ----------------------------------------------------------------------------------

plugin::extension::FrameDelivery frame_of(std::int64_t leds) {
  std::vector<interface::Color> colors(static_cast<std::size_t>(leds));
  for (std::size_t i = 0; i < colors.size(); ++i) {
    colors[i] = interface::Color{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 3),
                                 static_cast<std::uint8_t>(i * 7)};
  }
  return {"bench:device", {{"strip", std::move(colors)}}};
}

// "per_led": the time of one frame per LED (shown in seconds, so 5n is 5 ns); "share_of_60hz":
// the time of one frame over 16.7 ms.
void frame_counters(benchmark::State& state) {
  using C = benchmark::Counter;
  state.counters["per_led"] = C(static_cast<double>(state.range(0)), C::kIsIterationInvariantRate | C::kInvert);
  state.counters["share_of_60hz"] = C(1.0 / 60.0, C::kIsIterationInvariantRate | C::kInvert);
}

void BM_FrameMemcpy(benchmark::State& state) {
  const auto delivery = frame_of(state.range(0));
  const auto& colors = delivery.frames[0].colors;
  std::vector<interface::Color> target(colors.size());
  for (auto _ : state) {
    std::memcpy(target.data(), colors.data(), colors.size() * sizeof(interface::Color));
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  frame_counters(state);
}
BENCHMARK(BM_FrameMemcpy)->Arg(300)->Arg(1000)->Arg(10000);

// A Lua runtime whose `on_device_frame` reads every element of every frame it is given.
class LuaFrameReader {
 public:
  LuaFrameReader() {
    test_support::write_file(dir_.path() / "main.lua", R"(
      local M = {}
      local sum = 0
      function M.on_device_frame(key, frames)
        for _, colors in pairs(frames) do
          for i = 1, #colors do sum = sum + colors[i] end
        end
      end
      return M)");
    auto prepared = bootstrap::prepare_lua_runtime({"bench", dir_.path(), "extensions", nullptr});
    if (!prepared) {
      error_ = prepared.error();
      return;
    }
    prepared_.emplace(std::move(*prepared));
    if (auto loaded = bootstrap::load_plugin_entry(L(), dir_.path() / "main.lua"); !loaded) {
      error_ = loaded.error();
      return;
    }
    auto taken = lua::RegistryRef::take(L());
    if (!taken) {
      error_ = taken.error();
      return;
    }
    callbacks_ = std::move(*taken);
  }
  ~LuaFrameReader() { callbacks_.reset(); }

  // Empty once the callback is ready.
  const std::string& error() const { return error_; }
  void read(const plugin::extension::FrameDelivery& delivery) {
    lua_extension::call_lua_frame_callback(L(), callbacks_, id_, delivery);
  }

 private:
  lua_State* L() { return prepared_->state.get(); }

  test_support::TempDir dir_;
  std::optional<bootstrap::PreparedLuaRuntime> prepared_;
  lua::RegistryRef callbacks_;
  std::string error_;
  const std::string id_ = "bench";
};

void BM_FrameIntoLua(benchmark::State& state) {
  LuaFrameReader reader;
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  const auto delivery = frame_of(state.range(0));
  for (auto _ : state) reader.read(delivery);
  frame_counters(state);
}
BENCHMARK(BM_FrameIntoLua)->Arg(300)->Arg(1000)->Arg(10000);

// ---- the proxy path ---------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// An extension thread in miniature: takes the deliveries of its frame channel and hands each to
// a Lua `on_device_frame` that reads every element, noting when the callback returned.
class FrameTaker {
 public:
  explicit FrameTaker(util::channel::Receiver<plugin::extension::FrameDelivery> frames) : frames_(std::move(frames)) {
    if (!reader_.error().empty()) return;
    thread_ = std::thread([this] {
      while (auto delivery = frames_.recv()) {
        reader_.read(*delivery);
        returned_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        returned_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~FrameTaker() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& error() const { return reader_.error(); }
  std::uint64_t returned() const { return returned_.load(std::memory_order_acquire); }
  Clock::time_point returned_at() const {
    return Clock::time_point(Clock::duration(returned_at_.load(std::memory_order_relaxed)));
  }

 private:
  util::channel::Receiver<plugin::extension::FrameDelivery> frames_;
  LuaFrameReader reader_;
  std::atomic<std::uint64_t> returned_{0};
  std::atomic<Clock::rep> returned_at_{0};
  std::thread thread_;
};

interface::DeviceFrame device_frame_of(std::int64_t leds) {
  auto delivery = frame_of(leds);
  return interface::DeviceFrame{std::move(delivery.frames)};
}

void BM_ProxyUpdateToLuaReturn(benchmark::State& state) {
  auto [frame_tx, frame_rx] = util::channel::rendezvous<plugin::extension::FrameDelivery>();
  plugin::extension::ProxyDeviceInfo info;
  info.controller_port = "bench:device";
  info.outputs.push_back({});
  info.outputs.back().id = "strip";
  info.outputs.back().leds_count = static_cast<std::uint64_t>(state.range(0));
  plugin::extension::ProxyController proxy(std::move(info), frame_tx);
  FrameTaker taker(std::move(frame_rx));
  if (!taker.error().empty()) {
    state.SkipWithError(taker.error().c_str());
    frame_tx.close();
    return;
  }
  const auto frame = device_frame_of(state.range(0));
  for (auto _ : state) {
    // A frame offered while the taker is still busy with the last one is lost, as on a real
    // render thread; only a frame that was taken counts.
    for (;;) {
      const auto before = taker.returned();
      auto copy = frame;
      const auto offered = Clock::now();
      (void)proxy.update(std::move(copy));
      const auto give_up = offered + std::chrono::milliseconds(5);
      while (taker.returned() == before && Clock::now() < give_up) {
      }
      if (taker.returned() != before) {
        state.SetIterationTime(std::chrono::duration<double>(taker.returned_at() - offered).count());
        break;
      }
    }
  }
  frame_tx.close();
  frame_counters(state);
}
BENCHMARK(BM_ProxyUpdateToLuaReturn)->Arg(300)->Arg(1000)->UseManualTime();

void BM_KitControllerUpdateToWire(benchmark::State& state) {
  test_support::PtyPair pty;
  interface::test_support::TerminalController controller(pty.slave());
  const auto frame = device_frame_of(state.range(0));
  for (auto _ : state) {
    auto copy = frame;
    const auto offered = Clock::now();
    (void)controller.update(std::move(copy));
    if (!interface::test_support::TerminalController::read_frame(pty.master(), std::chrono::seconds(2))) {
      state.SkipWithError("the frame never arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - offered).count());
  }
  frame_counters(state);
}
BENCHMARK(BM_KitControllerUpdateToWire)->Arg(300)->Arg(1000)->UseManualTime();

// ---- fan-out ---------------------------------------------------------------------------------

// An extension that takes its events as fast as it can until it is stopped.
void drain(ExtensionThreadContext context) {
  while (auto event = context.event_rx.recv()) {
    if (std::holds_alternative<plugin::extension::ExtensionEvent::Stop>(event->item)) return;
  }
}

void BM_DeepCopyOnce(benchmark::State& state) {
  const auto payload = devices_payload(100);
  for (auto _ : state) {
    nlohmann::json copy = payload;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyOnce);

// The fan-out's own copy: into the shared payload, dropped on the publishing thread.
void BM_CopyIntoSharedPayload(benchmark::State& state) {
  const auto payload = devices_payload(100);
  for (auto _ : state) {
    auto shared = std::make_shared<const nlohmann::json>(payload);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_CopyIntoSharedPayload);

// The same copy, dropped by another thread as the last recipient would.
void BM_CopyDroppedOnAnotherThread(benchmark::State& state) {
  const auto payload = devices_payload(100);
  auto [tx, rx] = util::channel::bounded<std::shared_ptr<const nlohmann::json>>(256);
  std::thread dropper([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  for (auto _ : state) (void)tx.send(std::make_shared<const nlohmann::json>(payload));
  tx = {};
  dropper.join();
}
BENCHMARK(BM_CopyDroppedOnAnotherThread)->UseRealTime();

struct RunningExtensions {
  explicit RunningExtensions(std::int64_t count) {
    runtimes.extension(plugin::catalog::PluginRuntime::Lua, &drain);
    std::vector<plugin::catalog::ExtensionPluginMetadata> entries;
    for (std::int64_t i = 0; i < count; ++i) {
      plugin::catalog::ExtensionPluginMetadata entry;
      entry.common.id = "bench-" + std::to_string(i);
      entry.common.runtime = plugin::catalog::PluginRuntime::Lua;
      entries.push_back(std::move(entry));
    }
    plugin::registry::replace_extension_plugins(std::move(entries));
    manager = plugin::extension::ExtensionManager::create(nullptr, nullptr, nullptr, nullptr, nullptr, false);
    manager->start_all();
  }
  ~RunningExtensions() {
    manager->stop_all();
    plugin::registry::clear_registries();
  }
  plugin::runtime::ScopedRuntimes runtimes;
  std::shared_ptr<plugin::extension::ExtensionManager> manager;
};

void BM_FanOutDevicesChanged(benchmark::State& state) {
  RunningExtensions running(state.range(0));
  const auto payload = devices_payload(100);
  for (auto _ : state) running.manager->forward_broadcast_event("devices-changed", payload);
  state.counters["extensions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FanOutDevicesChanged)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// A caller that owns its payload (the event bridge parses one per event) hands it over: the copy
// is made outside the timing.
void BM_FanOutOwnedPayload(benchmark::State& state) {
  RunningExtensions running(state.range(0));
  const auto payload = devices_payload(100);
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json owned = payload;
    state.ResumeTiming();
    running.manager->forward_broadcast_event("devices-changed", std::move(owned));
  }
  state.counters["extensions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FanOutOwnedPayload)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// ---- JSON texts --------------------------------------------------------------------------------

class ExtState {
 public:
  explicit ExtState(std::vector<std::string> permissions = {}) {
    auto plugin = test_support::write_lua_extension(dir.path(), "bench", "return {}", std::move(permissions));
    extension.emplace(test_support::hand_built_extension(std::move(plugin), nullptr, nullptr));
    auto prepared = bootstrap::prepare_lua_runtime({"bench", dir.path(), "extensions", nullptr});
    if (!prepared) return;
    runtime.emplace(std::move(*prepared));
    if (auto injected = lua_extension::inject_extension_host_api(L(), extension->context); injected) {
      resources = std::move(*injected);
      ready = true;
    }
  }
  lua_State* L() { return runtime->state.get(); }
  // Pushes ext[name].
  void push_function(const char* name) {
    lua_getglobal(L(), "ext");
    lua_getfield(L(), -1, name);
    lua_remove(L(), -2);
  }
  // Runs a chunk of setup code; on failure the bench is skipped with the interpreter's error.
  bool run(benchmark::State& state, const std::string& chunk) {
    if (luaL_dostring(L(), chunk.c_str()) == LUA_OK) return true;
    state.SkipWithError(lua_tostring(L(), -1));
    return false;
  }
  // Calls the global function `name` without arguments: whether it returned `expected`.
  bool call_returns(const char* name, lua_Integer expected) {
    lua_getglobal(L(), name);
    const bool returned = lua_pcall(L(), 0, 1, 0) == LUA_OK && lua_tointeger(L(), -1) == expected;
    lua_pop(L(), 1);
    return returned;
  }

  test_support::TempDir dir;
  std::optional<test_support::HandBuiltExtension> extension;
  std::optional<bootstrap::PreparedLuaRuntime> runtime;
  lua_extension::ExtensionRuntimeResources resources;
  bool ready = false;
};

void BM_NlohmannDump(benchmark::State& state) {
  const auto payload = devices_payload(16);
  for (auto _ : state) benchmark::DoNotOptimize(payload.dump());
}
BENCHMARK(BM_NlohmannDump);

void BM_NlohmannParse(benchmark::State& state) {
  const auto text = devices_payload(16).dump();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_NlohmannParse);

void BM_ExtJsonEncode(benchmark::State& state) {
  ExtState ext;
  if (!ext.ready) {
    state.SkipWithError("ext not built");
    return;
  }
  lua_State* L = ext.L();
  if (!value::json_value_to_lua(L, devices_payload(16))) return;
  const int table = lua_gettop(L);
  for (auto _ : state) {
    ext.push_function("json_encode");
    lua_pushvalue(L, table);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      return;
    }
    lua_pop(L, 1);
  }
}
BENCHMARK(BM_ExtJsonEncode);

void BM_ExtJsonDecode(benchmark::State& state) {
  ExtState ext;
  if (!ext.ready) {
    state.SkipWithError("ext not built");
    return;
  }
  lua_State* L = ext.L();
  const auto text = devices_payload(16).dump();
  lua_pushlstring(L, text.data(), text.size());
  const int string = lua_gettop(L);
  for (auto _ : state) {
    ext.push_function("json_decode");
    lua_pushvalue(L, string);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      return;
    }
    lua_pop(L, 1);
  }
}
BENCHMARK(BM_ExtJsonDecode);

// ---- TCP and HTTP ------------------------------------------------------------------------------

constexpr std::size_t MIB = 1 << 20;

void mib_per_second(benchmark::State& state, std::size_t bytes) {
  state.counters["MiB_s"] = benchmark::Counter(static_cast<double>(bytes) / MIB, benchmark::Counter::kIsIterationInvariantRate);
}

// How a loopback peer serves its connection until the bench ends: draining it (reading and
// dropping everything) or flooding it (sending without pause).
kit::TcpPeer::Behaviour drain_or_flood(bool flood) {
  return [flood](int fd, kit::TcpPeer&) {
    std::vector<char> buffer(256 * 1024, 'f');
    for (;;) {
      const ssize_t n = flood ? ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL)
                              : ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
    }
  };
}

// A plain client socket connected to the loopback port.
int connect_plain(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Plain send loops of 1 MiB (arg 0) or recv loops of 1 MiB (arg 1).
void BM_TcpPlainSocket1MiB(benchmark::State& state) {
  const bool read = state.range(0) == 1;
  kit::TcpPeer peer(drain_or_flood(read));
  const int fd = connect_plain(peer.port());
  std::vector<char> data(MIB, 'd');
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < MIB) {
      const ssize_t n = read ? ::recv(fd, data.data() + done, MIB - done, 0)
                             : ::send(fd, data.data() + done, MIB - done, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("socket failed");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  mib_per_second(state, MIB);
}
BENCHMARK(BM_TcpPlainSocket1MiB)->Arg(0)->Arg(1)->ArgName("read")->UseRealTime();

// ext.tcp_write_all (arg 0) or ext.tcp_recv_exact (arg 1) of 1 MiB.
void BM_TcpLua1MiB(benchmark::State& state) {
  const bool read = state.range(0) == 1;
  kit::TcpPeer peer(drain_or_flood(read));
  ExtState ext({"network:tcp"});
  if (!ext.ready) {
    state.SkipWithError("ext not built");
    return;
  }
  const std::string setup = "H = ext.tcp_connect('127.0.0.1', " + std::to_string(peer.port()) +
                            ") DATA = string.rep('d', 1048576) "
                            "WRITE = function() return ext.tcp_write_all(H, DATA) end "
                            "READ = function() return #ext.tcp_recv_exact(H, 1048576) end";
  if (!ext.run(state, setup)) return;
  for (auto _ : state) {
    if (!ext.call_returns(read ? "READ" : "WRITE", static_cast<lua_Integer>(MIB))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  mib_per_second(state, MIB);
}
BENCHMARK(BM_TcpLua1MiB)->Arg(0)->Arg(1)->ArgName("read")->UseRealTime();

// A native extension's host with the network tables, called through the C entry.
struct NativeNetHost {
  NativeNetHost() {
    auto [event_tx, event_rx] = util::channel::bounded<plugin::extension::ExtensionEvent>(4);
    auto [frame_tx, frame_rx] = util::channel::rendezvous<plugin::extension::FrameDelivery>();
    auto [stop_tx, stop_rx] = util::channel::bounded<std::monostate>(1);
    plugin::catalog::ExtensionPluginMetadata plugin;
    plugin.common.id = "bench.net";
    plugin.common.permissions = {"network"};
    ExtensionThreadContext context{std::move(plugin), std::move(event_rx), std::move(stop_rx),
                                   std::move(frame_tx), std::move(frame_rx), nullptr,
                                   nullptr,             nullptr,             nullptr,
                                   nullptr,             {},                  false};
    plugin::extension::native::HandleTables tables;
    tables.tcp = std::make_shared<util::Synchronized<plugin::extension::NetworkHandles>>("bench tcp handles");
    tables.http = std::make_shared<util::Synchronized<plugin::extension::HttpHandles>>("bench http handles");
    host = std::make_unique<plugin::extension::native::NativeExtensionHost>(context, std::move(tables));
  }
  // The reply of one call, or none when it failed.
  std::optional<std::string_view> call(std::string_view method, const std::string& args) {
    std::size_t length = 0;
    std::int32_t status = plugin::extension::native::extension_call_json(
        host.get(), method.data(), method.size(), args.data(), args.size(),
        reinterpret_cast<std::uint8_t*>(reply.data()), reply.size(), &length);
    if (status == 1) {
      reply.resize(length);
      status = plugin::extension::native::extension_call_json(host.get(), method.data(), method.size(), args.data(),
                                                              args.size(), reinterpret_cast<std::uint8_t*>(reply.data()),
                                                              reply.size(), &length);
    }
    if (status != 0) return std::nullopt;
    return std::string_view(reply.data(), length);
  }

  std::unique_ptr<plugin::extension::native::NativeExtensionHost> host;
  std::string reply = std::string(64 * 1024, '\0');
};

// "tcp_write_all" with Base64 byte data (arg 0) or "tcp_read_exact" with its byte reply (arg 1) of 1 MiB.
void BM_TcpNative1MiB(benchmark::State& state) {
  const bool read = state.range(0) == 1;
  kit::TcpPeer peer(drain_or_flood(read));
  NativeNetHost native;
  if (!native.call("tcp_connect", nlohmann::json{{"host", "127.0.0.1"}, {"port", peer.port()}}.dump())) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto data = plugin::extension::native::args::bytes_response(std::vector<std::uint8_t>(MIB, 'd'));
  const std::string write_args = nlohmann::json{{"handle", 1}, {"data", {{"base64", data["base64"]}}}}.dump();
  const std::string read_args = nlohmann::json{{"handle", 1}, {"len", MIB}}.dump();
  for (auto _ : state) {
    const auto reply = read ? native.call("tcp_read_exact", read_args) : native.call("tcp_write_all", write_args);
    if (!reply) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(reply->data());
  }
  mib_per_second(state, MIB);
}
BENCHMARK(BM_TcpNative1MiB)->Arg(0)->Arg(1)->ArgName("read")->UseRealTime();

constexpr std::size_t HTTP_BODY = 8 * MIB;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_HttpPlainCurl8MiB(benchmark::State& state) {
  kit::HttpServer server;
  server.on("GET", "/body", {200, std::string(HTTP_BODY, 'b'), "application/octet-stream"});
  const std::string url = server.base_url() + "/body";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(curl);
  }
  mib_per_second(state, HTTP_BODY);
}
BENCHMARK(BM_HttpPlainCurl8MiB)->UseRealTime();

void BM_HttpStreamLua8MiB(benchmark::State& state) {
  kit::HttpServer server;
  server.on("GET", "/body", {200, std::string(HTTP_BODY, 'b'), "application/octet-stream"});
  ExtState ext({"network:http"});
  if (!ext.ready) {
    state.SkipWithError("ext not built");
    return;
  }
  const std::string setup = "URL = '" + server.base_url() + "/body' "
                            "FETCH = function() "
                            "  local h, got = ext.http_open({url = URL, max_response_bytes = 1 << 30}), 0 "
                            "  while true do "
                            "    local e = ext.http_read(h, 10000) "
                            "    if e == nil or e.type == 'error' then return -1 end "
                            "    if e.type == 'chunk' then got = got + #e.data end "
                            "    if e.type == 'done' then return got end "
                            "  end "
                            "end";
  if (!ext.run(state, setup)) return;
  for (auto _ : state) {
    if (!ext.call_returns("FETCH", static_cast<lua_Integer>(HTTP_BODY))) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  mib_per_second(state, HTTP_BODY);
}
BENCHMARK(BM_HttpStreamLua8MiB)->UseRealTime();

void BM_HttpStreamNative8MiB(benchmark::State& state) {
  kit::HttpServer server;
  server.on("GET", "/body", {200, std::string(HTTP_BODY, 'b'), "application/octet-stream"});
  NativeNetHost native;
  const std::string open_args = nlohmann::json{{"url", server.base_url() + "/body"}, {"max_response_bytes", 1u << 30}}.dump();
  std::uint64_t handle = 0;
  for (auto _ : state) {
    ++handle;
    if (!native.call("http_stream", open_args)) {
      state.SkipWithError("open failed");
      break;
    }
    const std::string read_args = nlohmann::json{{"handle", handle}, {"timeout_ms", 10000}}.dump();
    std::size_t got = 0;
    for (;;) {
      const auto reply = native.call("http_read", read_args);
      if (!reply) {
        state.SkipWithError("read failed");
        return;
      }
      const auto event = nlohmann::json::parse(*reply);
      const std::string type = event.is_object() ? event.value("type", "") : "";
      if (type == "chunk") got += event["len"].get<std::size_t>();
      if (type == "done" || type == "error" || type.empty()) break;
    }
    if (got != HTTP_BODY) {
      state.SkipWithError("short stream");
      break;
    }
  }
  mib_per_second(state, HTTP_BODY);
}
BENCHMARK(BM_HttpStreamNative8MiB)->UseRealTime();

}  // namespace
