#pragma once

// Broken invariants. `corvane::panic` is the one way to report one: it runs the process-wide
// panic hook on the failing thread (so a report can be written before anything unwinds) and then
// throws `corvane::Panic`, which ends the thread's current work. The hook also runs for an
// exception that escapes a thread started with `spawn_named_thread` (which then ends only that
// thread) and, through the terminate handler, for one that escapes anywhere else.
//
// The default hook prints "thread '<name>' panicked at <file:line:column>:" and the message to
// standard error. A hook must not throw and must never wait for a lock its thread may hold.

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace corvane {

struct PanicInfo {
  std::optional<std::string_view> message;  // none: the failure carried no text
  std::optional<std::source_location> location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Thrown by `panic` after the hook has run.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location location)
      : std::runtime_error(message), location_(location) {}
  const std::source_location& location() const { return location_; }

 private:
  std::source_location location_;
};

[[noreturn]] void panic(const std::string& message, std::source_location location = std::source_location::current());

// The installed hook (the default one at first); `set_panic_hook` replaces it. A new hook that
// chains to the old one takes it first.
std::shared_ptr<const PanicHook> take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the installed hook; used by `panic` and by the catch sites below.
void run_panic_hook(const PanicInfo& info);

// Runs the hook for the exception being handled unless it is a Panic (whose hook already ran).
// Call only inside a catch block.
void report_caught_exception();

// Runs `body`. An exception escaping it runs the hook (see report_caught_exception) and its text
// ("Unknown panic" for one that is not a std::exception) is returned; thread cancellation passes.
template <class Body>
std::optional<std::string> catch_panic(Body&& body) {
  try {
    std::forward<Body>(body)();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    report_caught_exception();
    return std::string(e.what());
  } catch (...) {
    report_caught_exception();
    return std::string("Unknown panic");
  }
}

// Installs the terminate handler that runs the hook for an exception nobody caught. Idempotent.
void install_terminate_handler();

// A thread named `name` (see logging::set_thread_name) running `body`; a failure escaping the
// body runs the hook and ends this thread only.
std::thread spawn_named_thread(std::string name, std::function<void()> body);

}  // namespace corvane
