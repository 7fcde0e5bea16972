/*
 * Holds the process-wide panic hook in an atomic shared pointer and runs it from every reporting
 * path: `panic` runs it and then throws, `report_caught_exception` runs it for the exception being
 * handled, the terminate handler runs it for an exception nobody caught, and threads from
 * `spawn_named_thread` run it when their body throws. Because each run loads its own shared
 * pointer, a hook replaced by `set_panic_hook` while it runs stays alive until it returns.
 */
#include "logging/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "logging/logging.h"
#include "logging/thread_name.h"

namespace corvane {
namespace {

void default_hook(const PanicInfo& info) {
  const std::string_view name = logging::detail::current_thread_name();
  std::string where = "<unknown>";
  if (info.location) {
    where = std::string(info.location->file_name()) + ":" + std::to_string(info.location->line()) + ":" +
            std::to_string(info.location->column());
  }
  const std::string_view message = info.message.value_or("(no message)");
  std::fprintf(stderr, "thread '%.*s' panicked at %s:\n%.*s\n", static_cast<int>(name.size()), name.data(),
               where.c_str(), static_cast<int>(message.size()), message.data());
}

// Allocated once and never deleted, so threads that panic while static objects are being destroyed
// still find a live slot.
std::atomic<std::shared_ptr<const PanicHook>>& hook_slot() {
  static auto* slot =
      new std::atomic<std::shared_ptr<const PanicHook>>(std::make_shared<const PanicHook>(default_hook));
  return *slot;
}

std::terminate_handler previous_terminate = nullptr;

// The exception is rethrown and caught here because `report_caught_exception` uses a bare `throw;`
// and must run inside a catch block.
void on_terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (...) {
      report_caught_exception();
    }
  }
  // If the previous handler returns, abort still ends the process.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

std::shared_ptr<const PanicHook> take_panic_hook() { return hook_slot().load(); }

void set_panic_hook(PanicHook hook) {
  hook_slot().store(std::make_shared<const PanicHook>(std::move(hook)));
}

void run_panic_hook(const PanicInfo& info) {
  const auto hook = hook_slot().load();
  try {
    if (hook && *hook) (*hook)(info);
  } catch (...) {
    // A hook that fails must not turn one failure into two.
  }
}

void panic(const std::string& message, std::source_location location) {
  run_panic_hook(PanicInfo{message, location});
  throw Panic(message, location);
}

// A Panic is skipped because `panic` already ran the hook before throwing; other exceptions have
// no source location to give.
void report_caught_exception() {
  try {
    throw;
  } catch (const Panic&) {
  } catch (const std::exception& e) {
    run_panic_hook(PanicInfo{std::string_view(e.what()), std::nullopt});
  } catch (...) {
    run_panic_hook(PanicInfo{std::nullopt, std::nullopt});
  }
}

void install_terminate_handler() {
  static std::once_flag once;
  // Run only once, so that `previous_terminate` never ends up as `on_terminate` itself.
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    logging::set_thread_name(std::move(name));
    try {
      body();
    } catch (...) {
      report_caught_exception();
    }
  });
}

}  // namespace corvane
