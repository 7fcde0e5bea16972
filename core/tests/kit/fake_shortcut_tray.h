#pragma once

// The tray's side of a ShortcutController without a GUI: a thread that applies every update
// through a ShortcutRuntime on a FakeHotKeyDesktop and answers it, as the tray thread does. The
// test sees the combinations held on the desktop, can have another program hold one, and can make
// the tray keep the next update without answering, so that the controller's wait runs out.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_hotkey_facility.h"
#include "shortcut/accelerator.h"
#include "shortcut/shortcut_controller.h"
#include "shortcut/shortcut_runtime.h"

namespace kit {

class FakeShortcutTray {
 public:
  // A controller whose updates this tray answers; it waits at most `reply_wait` for an answer.
  explicit FakeShortcutTray(std::chrono::milliseconds reply_wait = shortcut::ShortcutController::DEFAULT_REPLY_WAIT) {
    auto [controller, requests] = shortcut::ShortcutController::create(reply_wait);
    controller_ = std::move(controller);
    thread_ = std::thread([this, requests = std::move(requests)]() mutable { serve(requests); });
  }
  ~FakeShortcutTray() {
    stop_ = true;
    thread_.join();
  }
  FakeShortcutTray(const FakeShortcutTray&) = delete;
  FakeShortcutTray& operator=(const FakeShortcutTray&) = delete;

  const std::shared_ptr<shortcut::ShortcutController>& controller() const { return controller_; }
  FakeHotKeyDesktop& desktop() { return desktop_; }

  // The next update is taken but never answered (the controller times out); later ones are
  // answered again.
  void hold_next() { hold_next_ = true; }

  // Runs on the tray thread before each answered update, while the caller waits; set it before the
  // update is sent.
  void before_answer(std::function<void()> step) { before_answer_ = std::move(step); }

  // The ids of the combinations that the accelerators name, as the desktop records them.
  static std::set<std::uint32_t> ids_of(const std::vector<std::string>& accelerators) {
    std::set<std::uint32_t> ids;
    for (const auto& text : accelerators) ids.insert(shortcut::parse_accelerator(text).value().id());
    return ids;
  }

 private:
  void serve(util::channel::Receiver<shortcut::ShortcutRuntimeRequest>& requests) {
    auto runtime = shortcut::ShortcutRuntime::create(shortcut::make_routes_table(), desktop_.factory(), nullptr);
    std::vector<shortcut::ShortcutRuntimeRequest> held;
    while (!stop_) {
      auto request = requests.recv_timeout(std::chrono::milliseconds(10));
      if (!request) {
        if (request.error() == util::channel::RecvTimeoutError::Disconnected) break;
        continue;
      }
      if (hold_next_.exchange(false)) {
        held.push_back(std::move(*request));
        continue;
      }
      if (before_answer_) before_answer_();
      shortcut::ShortcutRuntimeReply reply =
          runtime ? (*runtime)->apply_config(request->config)
                  : shortcut::ShortcutRuntimeReply(std::unexpected(runtime.error()));
      (void)std::move(request->reply).send(std::move(reply));
    }
  }

  FakeHotKeyDesktop desktop_;
  std::shared_ptr<shortcut::ShortcutController> controller_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_next_{false};
  std::function<void()> before_answer_;
  std::thread thread_;
};

}  // namespace kit
