#pragma once

// Extension runtimes for tests of the extension host. While a FakeExtensionRuntime lives, it is
// the runtime of "lua" and "native-c" extensions (through the runtime lists' test seam) and runs,
// on each extension thread, the behaviour the test chose for that plug-in id; by default `serve`,
// which takes events and frames as a runtime does until Stop or a closed queue. Every thread's run
// is recorded: its names, the events and frames it took and how it ended.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/extension_manager.h"
#include "logging/thread_name.h"
#include "plugin/runtime/lists.h"

namespace plugin::extension::test_support {

// What one extension thread did.
struct FakeExtensionRun {
  std::string id;
  std::string thread_name;     // as its log records carry it
  std::string os_thread_name;  // as the kernel keeps it (15 bytes)
  std::vector<ExtensionEvent> events;
  std::vector<FrameDelivery> frames;
  bool saw_closed_queue = false;  // ended on a closed queue instead of Stop
  bool ended = false;
};

class FakeExtensionRuntime {
 public:
  using Behaviour = std::function<void(ExtensionThreadContext&, FakeExtensionRuntime&)>;
  // Called by `serve` for every event it takes, before Stop ends the loop.
  using EventHook = std::function<void(ExtensionThreadContext&, const ExtensionEvent&)>;

  FakeExtensionRuntime() {
    slot() = this;
    runtimes_.extension(catalog::PluginRuntime::Lua, &entry).extension(catalog::PluginRuntime::NativeC, &entry);
  }
  // Opens the gate and waits (bounded) for every thread it ran to end, detached ones too.
  ~FakeExtensionRuntime() {
    open_gate();
    wait_for([](const std::vector<FakeExtensionRun>&) { return true; }, std::chrono::seconds(10), true);
    slot() = nullptr;
  }
  FakeExtensionRuntime(const FakeExtensionRuntime&) = delete;
  FakeExtensionRuntime& operator=(const FakeExtensionRuntime&) = delete;

  void behave(const std::string& id, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviours_[id] = std::move(behaviour);
  }

  // Takes events and frames, recording them, until Stop or a closed queue.
  void serve(ExtensionThreadContext& context, const EventHook& hook = {}) {
    for (;;) {
      auto got = util::channel::select(context.event_rx, context.frame_rx);
      if (got.index() == 1) {
        if (auto frame = std::move(std::get<1>(got))) record([&](FakeExtensionRun& run) { run.frames.push_back(*frame); });
        continue;
      }
      auto event = std::move(std::get<0>(got));
      if (!event) {
        record([](FakeExtensionRun& run) { run.saw_closed_queue = true; });
        return;
      }
      record([&](FakeExtensionRun& run) { run.events.push_back(*event); });
      if (std::holds_alternative<ExtensionEvent::Stop>(event->item)) return;
      if (hook) hook(context, *event);
    }
  }

  // A behaviour: busy (reading nothing) until the gate opens, then `serve`.
  static Behaviour serve_after_gate() {
    return [](ExtensionThreadContext& context, FakeExtensionRuntime& kit) {
      kit.wait_at_gate();
      kit.serve(context);
    };
  }

  // Blocks the calling extension thread until the test opens the gate.
  void wait_at_gate() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gate_open_; });
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }

  std::vector<FakeExtensionRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t live_threads() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

  // Waits until `done` holds for the runs so far (and, when asked, no thread is left); false on
  // timeout.
  bool wait_for(const std::function<bool(const std::vector<FakeExtensionRun>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5), bool all_ended = false) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(runs_) && (!all_ended || live_ == 0); });
  }
  bool wait_until_ended(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for(
        [&](const std::vector<FakeExtensionRun>& runs) {
          for (const auto& run : runs) {
            if (run.id == id && run.ended) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  static FakeExtensionRuntime*& slot() {
    static FakeExtensionRuntime* current = nullptr;
    return current;
  }

  static void entry(ExtensionThreadContext context) { slot()->run(context); }

  void run(ExtensionThreadContext& context) {
    char os_name[16] = {};
    ::pthread_getname_np(::pthread_self(), os_name, sizeof os_name);
    Behaviour behaviour;
    {
      std::lock_guard lock(mutex_);
      current_run_ = runs_.size();
      runs_.push_back(FakeExtensionRun{context.plugin.common.id, std::string(logging::detail::current_thread_name()),
                                       os_name, {}, {}, false, false});
      ++live_;
      if (auto it = behaviours_.find(context.plugin.common.id); it != behaviours_.end()) behaviour = it->second;
    }
    changed_.notify_all();
    // Marks the end also when the behaviour throws on purpose.
    struct Ended {
      FakeExtensionRuntime& kit;
      // Notifies under the lock: once it is released the kit may be gone.
      ~Ended() {
        std::lock_guard lock(kit.mutex_);
        kit.runs_[current_run_].ended = true;
        --kit.live_;
        kit.changed_.notify_all();
      }
    } ended{*this};
    if (behaviour) {
      behaviour(context, *this);
    } else {
      serve(context);
    }
  }

  template <class F>
  void record(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(runs_[current_run_]);
    }
    changed_.notify_all();
  }

  static inline thread_local std::size_t current_run_ = 0;

  plugin::runtime::ScopedRuntimes runtimes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<FakeExtensionRun> runs_;
  std::size_t live_ = 0;
  bool gate_open_ = false;
};

}  // namespace plugin::extension::test_support
