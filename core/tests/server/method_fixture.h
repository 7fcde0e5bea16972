#pragma once

// The method tables over a real loopback connection: an in-process server on a temp profile with a
// real lighting manager, two kit devices ("A" and "B", one editable output "main" of four LEDs, up to eight) and
// compiled-in fake effects: "Rainbow" (a "speed" slider), "monochrome", and "mirror", which
// declares "screen:capture". A call sends one request from the kit client and gives its reply,
// the events it caused apart from the frame previews (as a subscription of the broadcaster saw them, after checking the client
// received the same ones) and the profile files it rewrote.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/compiled_effect.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_server.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/operations/device_records.h"
#include "manager/store/device_store.h"
#include "manager/store/store.h"

namespace server::testing {

using nlohmann::json;

// One table row: the request, the reply (the result's compact text or the error message; a
// trailing "*" matches the beginning only), the events the client saw and the files the call
// rewrote ("A", "B" for the device files, "core.json").
struct Row {
  std::string method;
  json params;
  std::string reply;
  std::vector<std::string> events = {};
  std::set<std::string> written = {};
};

struct SeenEvent {
  std::string name;
  json data;
};

class MethodTest : public ::testing::Test {
 protected:
  // The running devices' frame previews stream on their own; calls leave them out.
  static constexpr std::string_view LED_PREVIEW_EVENT = "device-led-update";
  // A bound for a busy machine, not a speed expectation.
  static constexpr std::chrono::seconds REPLY_WAIT{30};

  MethodTest() {
    compiled_.add(test_support::compiled_effect("Rainbow", {{"speed", {0, 10, 1, 3}}}, {}, rainbow))
        .add(test_support::compiled_effect("monochrome", {}, {}, monochrome))
        .add(test_support::compiled_effect("mirror", {}, {"screen:capture"}, mirror));
    rainbow->paint = {200, 100, 50};
    monochrome->paint = {0, 0, 255};
    mirror->paint = {0, 255, 0};
    port_a = add_device("/dev/ttyA", "A");
    port_b = add_device("/dev/ttyB", "B");
  }

  // The server starts at the first call, so a test can prepare the profile and the limits first.
  void start(profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced) {
    state_ = parts_.make_state(runtime_profile);
    server_ = std::make_unique<kit::LoopbackServer>(state_);
    subscription_ = parts_.broadcaster->subscribe();
    auto client = kit::WsTestClient::connect(server_->port());
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    // The server subscribes the connection before it answers its first request.
    ASSERT_TRUE(client_->send(R"({"jsonrpc":"2.0","id":0,"method":"get_led_locks"})"));
    for (;;) {
      auto text = client_->read(REPLY_WAIT);
      ASSERT_TRUE(text);
      if (json::parse(*text).contains("id")) break;
    }
  }

  // The result as compact text, or the error message.
  std::string call(const std::string& method, const json& params = json::object()) {
    if (!server_) start();
    const auto before = file_stamps();
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    last_events.clear();
    EXPECT_TRUE(client_->send(request.dump()));
    std::optional<json> reply;
    std::vector<SeenEvent> client_events;
    auto take = [&](const std::string& text) {
      auto message = json::parse(text);
      if (message.contains("id")) {
        EXPECT_EQ(message["id"], id_) << text;
        reply = message;
      } else if (message["params"]["event"] != LED_PREVIEW_EVENT) {
        client_events.push_back({message["params"]["event"], message["params"]["data"]});
      }
    };
    while (!reply) {
      auto text = client_->read(REPLY_WAIT);
      if (!text) {
        ADD_FAILURE() << method << ": no reply";
        return "<no reply>";
      }
      take(*text);
    }
    // Everything the handler published is in the ring by the time its reply is sent.
    for (;;) {
      auto received = subscription_->try_receive();
      if (auto* text = std::get_if<EventTextPtr>(&received)) {
        auto message = json::parse(**text);
        if (message["params"]["event"] == LED_PREVIEW_EVENT) continue;
        last_events.push_back({message["params"]["event"], message["params"]["data"]});
        continue;
      }
      break;
    }
    while (client_events.size() < last_events.size()) {
      auto text = client_->read(REPLY_WAIT);
      if (!text) break;
      take(*text);
    }
    EXPECT_EQ(names(client_events), names(last_events)) << method << ": the client saw other events";
    last_written = written_since(before);
    if (reply->contains("error")) return (*reply)["error"]["message"].get<std::string>();
    return (*reply)["result"].dump();
  }

  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.method + " " + row.params.dump());
      const auto reply = call(row.method, row.params);
      if (row.reply.ends_with('*')) {
        EXPECT_TRUE(reply.starts_with(row.reply.substr(0, row.reply.size() - 1))) << reply;
      } else {
        EXPECT_EQ(reply, row.reply);
      }
      EXPECT_EQ(event_names(), row.events);
      EXPECT_EQ(last_written, row.written);
    }
  }

  static std::vector<std::string> names(const std::vector<SeenEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.name);
    return out;
  }
  std::vector<std::string> event_names() const { return names(last_events); }

  // "core.json" as stored now (null when there is none).
  json core_json() const {
    const auto path = parts_.config_dir() / "core.json";
    if (!std::filesystem::exists(path)) return nullptr;
    return json::parse(test_support::read_file(path));
  }
  // The device file of a port as stored now (null when there is none).
  json device_file(const std::string& port) const {
    const auto path = parts_.config_dir() / "devices" / (file_stems_.at(port) + ".json");
    if (!std::filesystem::exists(path)) return nullptr;
    return json::parse(test_support::read_file(path));
  }

  manager::LightingManager& m() { return *parts_.manager(); }
  std::shared_ptr<interface::test_support::FakeControllerScript> script(const std::string& port) {
    return scripts_.at(port);
  }

  inventory::ScopedCompiledEffects compiled_;
  std::shared_ptr<test_support::FakeEffectRecord> rainbow = std::make_shared<test_support::FakeEffectRecord>();
  std::shared_ptr<test_support::FakeEffectRecord> monochrome = std::make_shared<test_support::FakeEffectRecord>();
  std::shared_ptr<test_support::FakeEffectRecord> mirror = std::make_shared<test_support::FakeEffectRecord>();
  kit::ServerStateParts parts_;
  std::string port_a;
  std::string port_b;
  std::vector<SeenEvent> last_events;
  // The labels of the files the last call rewrote: "A", "B" (the device files) and "core.json".
  std::set<std::string> last_written;

 private:
  std::string add_device(const std::string& path, const std::string& label) {
    auto controller = std::make_unique<interface::test_support::ScriptedController>();
    controller->port = "serial:" + path;
    controller->path = path;
    controller->serial_text = label;
    controller->output_defs = {interface::test_support::fake_output("main", 4, {.editable = true, .min_total_leds = 1, .max_total_leds = 8, .allowed_total_leds = std::nullopt})};
    auto script = controller->script;
    const auto port = parts_.add_device(std::move(controller));
    scripts_[port] = script;
    file_stems_[port] = store::device_file_stem(manager::get_device(m(), port)->id);
    labels_[file_stems_[port] + ".json"] = label;
    return port;
  }

  // Atomic writes replace the file, so a rewrite shows as a new inode.
  std::map<std::string, ino_t> file_stamps() const {
    std::map<std::string, ino_t> stamps;
    auto stamp = [&](const std::filesystem::path& path) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) stamps[path.filename().string()] = st.st_ino;
    };
    stamp(parts_.config_dir() / "core.json");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(parts_.config_dir() / "devices", ec)) {
      if (entry.path().extension() == ".json") stamp(entry.path());
    }
    return stamps;
  }
  std::set<std::string> written_since(const std::map<std::string, ino_t>& before) const {
    std::set<std::string> written;
    for (const auto& [name, inode] : file_stamps()) {
      auto old = before.find(name);
      if (old != before.end() && old->second == inode) continue;
      auto label = labels_.find(name);
      written.insert(label != labels_.end() ? label->second : name);
    }
    return written;
  }

  std::map<std::string, std::shared_ptr<interface::test_support::FakeControllerScript>> scripts_;
  std::map<std::string, std::string> file_stems_;
  std::map<std::string, std::string> labels_;
  SharedServerState state_;
  std::unique_ptr<kit::LoopbackServer> server_;
  std::unique_ptr<EventSubscription> subscription_;
  std::unique_ptr<kit::WsTestClient> client_;
  int id_ = 0;
};

}  // namespace server::testing
