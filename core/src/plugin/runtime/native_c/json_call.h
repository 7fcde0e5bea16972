#pragma once

// The JSON-call convention of the `call_json` slot, shared by every native plug-in kind: each kind
// supplies its method runner, and `run_json_call` reads the arguments, runs the method and writes
// the reply with the result codes and `out_len` rules of the interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace native_c::library {

// Runs one method: the reply, or the failure text that becomes {"error": text}.
using JsonMethodRunner =
    std::function<std::expected<nlohmann::json, std::string>(std::string_view method, const nlohmann::json& args)>;

// The reply of a call that could not be delivered (result 1, or -3 with a buffer too small), kept
// for the caller's retry: the documented pattern calls again at once with a bigger buffer, and
// running the method twice would repeat its side effects or lose its data. One reply is kept per
// calling thread of a host context, so plug-in threads calling at the same time do not drop each
// other's; only that thread's very next call, with the same method and argument bytes, is answered
// from it, and any other call of that thread drops it.
class JsonCallMemo {
 public:
  struct Kept {
    std::thread::id thread;
    std::string method;
    std::string args;
    std::int32_t code = 0;
    std::string reply;
  };

  // Takes the calling thread's kept reply out when it answers this call; drops it otherwise.
  std::optional<Kept> take(std::string_view method, std::string_view args);
  // Keeps the reply for `kept.thread`, replacing that thread's previous one.
  void keep(Kept kept);

 private:
  std::mutex mutex_;
  std::vector<Kept> kept_;  // at most one per thread; few threads ever have one
};

// The whole `call_json` convention after the caller checked `ctx` (null: -1). `memo` may be null
// (no retry memory). Never throws.
std::int32_t run_json_call(JsonCallMemo* memo, const char* method, std::size_t method_len, const char* args_json,
                           std::size_t args_len, std::uint8_t* out, std::size_t out_capacity, std::size_t* out_len,
                           const JsonMethodRunner& run) noexcept;

}  // namespace native_c::library
