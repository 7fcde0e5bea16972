// Render threads stopped from every side at once: previews that expire inside the runner (whose
// own preview callback then stops it), restarts after a plug-in change, devices taken out of the
// table and put back, and previews begun and ended by clients. Nothing may hang, race or leak a
// thread.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "manager/change_hooks.h"
#include "manager/runner_lifecycle.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using interface::test_support::fake_output;
using interface::test_support::ScriptedController;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::unique_ptr<ScriptedController> controller(const std::string& path) {
  auto c = std::make_unique<ScriptedController>();
  c->path = path;
  c->port = "fake:" + path;
  c->output_defs = {fake_output("main", 8, interface::OutputCapabilities{true, 0, 64, std::nullopt})};
  return c;
}

TEST(RunnerStress, ExpiryRestartsRemovalsAndPreviewsRaceWithoutHangsOrLeftoverThreads) {
  wait_for_released_runners();
  // Sanitizer runtimes start a helper thread of their own with the first thread the process makes.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();
  {
    test_support::TempProfile profile;
    profile.catalog->add("solid");
    auto broadcaster = std::make_shared<event::test_support::RecordingBroadcaster>();
    auto manager = profile.manager();
    init_lock_change_callback(manager, broadcaster);
    init_edit_preview_change_callback(manager, broadcaster);
    // Keepalives stamped long ago: every session expires on its runner's next frame, and that
    // runner's own callback then stops it.
    manager->led_edit_preview->set_clock([] { return state::Clock::now() - 30s; });

    const std::vector<std::string> paths = {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
    for (const auto& path : paths) profile.add_device(controller(path));

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // Clients opening previews (each starts a runner that ends it again) and ending them.
    workers.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        const auto& port = paths[static_cast<std::size_t>(i) % paths.size()];
        (void)manager->begin_led_edit_preview(port, "main", "s" + std::to_string(i % 2));
        if (i % 3 == 0) (void)manager->end_led_edit_preview(port, "main", "s" + std::to_string(i % 2));
        std::this_thread::sleep_for(1ms);
      }
    });
    // Plug-in changes.
    workers.emplace_back([&] {
      while (!stop.load()) {
        restart_active_runners(*manager, broadcaster);
        std::this_thread::sleep_for(3ms);
      }
    });
    // Devices unplugged and plugged back; the dropped record takes its runner along.
    workers.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        const auto& path = paths[static_cast<std::size_t>(i) % paths.size()];
        (void)manager->devices->with_lock([&](DeviceTable& table) { table.erase(path); });
        std::this_thread::sleep_for(2ms);
        profile.add_device(controller(path));
        (void)refresh_device_runtime(*manager, path, broadcaster);
      }
    });
    // Extensions locking LEDs, which starts and stops runners through the lock callback.
    workers.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        const auto& port = paths[static_cast<std::size_t>(i) % paths.size()];
        manager->led_locks->lock_leds("ext", port, "main", std::vector<std::size_t>{1, 2}, interface::Color{1, 2, 3});
        std::this_thread::sleep_for(2ms);
        manager->led_locks->unlock_all_by_owner("ext");
      }
    });

    std::this_thread::sleep_for(1500ms);
    stop.store(true);
    for (auto& worker : workers) worker.join();

    (void)manager->devices->with_lock([](DeviceTable& table) { table.clear(); });
  }
  wait_for_released_runners();
  // The reaper's own worker may have started during the test; nothing else is left.
  EXPECT_LE(thread_count(), threads_before + 1);
}

}  // namespace
}  // namespace manager
