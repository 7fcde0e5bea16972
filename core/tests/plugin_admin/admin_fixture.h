/*
 * Builds the state each administration test starts from, in the order its parts depend on:
 * runtimes registered, the lighting manager taken from the temp profile and given the scripted
 * machine, plug-in folders resolved and created, the start-up plug-in task marked complete, then
 * the extension manager made over the same manager, broadcaster and start-up status. Tests call
 * the admin functions through context(), which hands over these same objects, so the saved
 * plugins.json, broadcast events and running extensions can be checked afterwards. Files made
 * immutable are remembered so that the destructor can clear the flag again.
 */
#pragma once

// A running service in miniature for administration tests: the real lighting manager on a temp
// profile with a scripted (empty) machine, the real registries over its plug-in directories, the
// extension manager with fake extension runtimes, a recording broadcaster and a finished start-up.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/dirs.h"
#include "catalog/import.h"
#include "extension/runtimes/runtimes.h"
#include "kit/fake_controller.h"
#include "kit/fake_extension_runtime.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "kit/recording_broadcaster.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "plugin_admin/admin.h"
#include "plugin_admin/file_operations.h"
#include "shortcut/shortcut_controller.h"

namespace plugin::admin::test_support {

namespace fs = std::filesystem;
using ::test_support::plugin_manifest;

class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    plugin::register_plugin_runtimes();
    lighting = profile.manager();
    lighting->set_hardware_enumerator(machine);
    dirs = catalog::PluginDirs::resolve(profile.profile());
    catalog::import::ensure_plugin_directories(dirs);
    (void)startup->with_lock([](api::dto::CoreStartupStatusInfo& s) {
      s.plugins.state = api::dto::StartupTaskStateInfo::Complete;
    });
    extensions = extension::ExtensionManager::create(lighting, broadcaster, lighting->led_locks,
                                                     std::make_shared<shortcut::ShortcutController>(), startup, false);
    extensions->set_stop_wait(std::chrono::milliseconds(2000));
  }
  ~AdminTest() override {
    // Extensions are stopped and immutable flags cleared in the body, before the members, the
    // temporary profile among them, are destroyed.
    extensions->stop_all();
    for (const auto& path : immutable_) set_immutable(path, false);
  }

  PluginAdminContext context(std::optional<std::string> caller = std::nullopt) const {
    // An empty caller stands for a user interface call and an extension id for a call from that
    // extension. The extension manager is passed as a weak pointer, and the last field is
    // simple_mode, which tests switch on in the returned copy.
    return PluginAdminContext{std::move(caller), lighting, broadcaster, startup, std::weak_ptr(extensions), false};
  }

  // A plug-in installed in the user plugins directory, as an installation leaves it.
  fs::path install(const std::string& id, const std::string& type, const std::string& version = "1.0.0") {
    // The folder is the one the catalog resolves for this id, so reset and delete see an installed
    // user plug-in; a controller also gets a serial match entry in its manifest.
    const auto dir = catalog::resolve_plugin_install_dir(dirs.plugins, id);
    nlohmann::json extra = {{"version", version}};
    if (type == "controller") extra["match"] = {{"protocol", "serial"}};
    ::test_support::write_plugin(dir, plugin_manifest(id, type, "lua", extra));
    return dir;
  }
  void reload() { ASSERT_TRUE(reload_plugins(profile.profile(), false, "test").has_value()); }

  nlohmann::json plugins_json() const {
    const auto text = ::test_support::read_file(profile.profile() / "plugins.json");
    // A missing plugins.json reads as empty text and gives a null json, so a test indexing a key
    // compares against null instead of failing to parse.
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  std::string add_device(const std::string& serial) {
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "fake:" + serial;
    controller->path = "/dev/fake-" + serial;
    controller->serial_text = serial;
    // Port, path and serial are all derived from the one serial text, so add_device("A") and
    // add_device("B") make two distinct devices.
    return profile.add_device(std::move(controller), manager::CandidateOrigin::Network);
  }
  std::vector<std::string> running() const { return extensions->running_ids(); }

  // A file no one, root included, can delete while the flag is set; false where the file system
  // has no such flag.
  bool make_undeletable(const fs::path& file) {
    ::test_support::write_file(file, "x");
    if (!set_immutable(file, true)) return false;
    immutable_.push_back(file);
    return true;
  }

  ::test_support::TempProfile profile;
  std::shared_ptr<manager::LightingManager> lighting;
  std::shared_ptr<::test_support::ScriptedEnumerator> machine = std::make_shared<::test_support::ScriptedEnumerator>();
  catalog::PluginDirs dirs;
  ::test_support::CleanPluginState clean;
  extension::test_support::FakeExtensionRuntime kit;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
  extension::SharedStartupStatus startup =
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup status");
  std::shared_ptr<extension::ExtensionManager> extensions;

 private:
  // Reads the inode flags, sets or clears only the immutable bit and writes them back; false when
  // the file can't be opened or either ioctl fails. Setting the flag needs a privilege many test
  // runs lack, so false is common.
  static bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::vector<fs::path> immutable_;
};

}  // namespace plugin::admin::test_support
