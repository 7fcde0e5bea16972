#include "logging/thread_name.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "logging/logging.h"

namespace logging {
namespace {

thread_local std::string thread_name;

// The kernel keeps 15 bytes of a thread's name; cut at a character boundary so that tools showing
// the name do not get half a UTF-8 sequence.
std::string system_thread_name(std::string_view name) {
  constexpr std::size_t limit = 15;
  if (name.size() <= limit) return std::string(name);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace

void set_thread_name(std::string name) {
  ::pthread_setname_np(::pthread_self(), system_thread_name(name).c_str());
  thread_name = std::move(name);
}

namespace detail {

std::string_view current_thread_name() {
  if (thread_name.empty()) {
    static std::atomic<std::uint64_t> unnamed_threads{0};
    thread_name = ::gettid() == ::getpid() ? std::string("main")
                                           : fmt::format("ThreadId({})", ++unnamed_threads);
  }
  return thread_name;
}

std::optional<std::string_view> given_thread_name() {
  if (!thread_name.empty() && !thread_name.starts_with("ThreadId(")) return std::string_view(thread_name);
  if (::gettid() == ::getpid()) return std::string_view("main");
  return std::nullopt;
}

}  // namespace detail
}  // namespace logging
