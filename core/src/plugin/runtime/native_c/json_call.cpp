/*
 * Implements the call_json convention. run_json_call decodes the method name and argument text,
 * and answers from the memo when the calling thread repeats a call whose reply did not fit.
 * Otherwise it parses the arguments, runs the supplied runner and serialises the reply. answer
 * then copies the reply out and, when it did not fit, stores it back in the memo for the retry.
 * The memo is a mutex-guarded list with at most one entry per thread.
 */
#include "plugin/runtime/native_c/json_call.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "corvane/corvane_plugin.h"
#include "plugin/runtime/native_c/abi.h"
#include "util/utf8.h"

namespace native_c::library {

// The thread's entry is erased before the comparison, so a call that does not match discards it
// instead of leaving it for later.
std::optional<JsonCallMemo::Kept> JsonCallMemo::take(std::string_view method, std::string_view args) {
  std::lock_guard lock(mutex_);
  const auto thread = std::this_thread::get_id();
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.thread == thread; });
  if (it == kept_.end()) return std::nullopt;
  Kept kept = std::move(*it);
  kept_.erase(it);
  // The match is on exact bytes: the lossy-decoded method name and the raw argument text.
  if (kept.method == method && kept.args == args) return kept;
  return std::nullopt;
}

void JsonCallMemo::keep(Kept kept) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& other) { return other.thread == kept.thread; });
  if (it != kept_.end()) {
    *it = std::move(kept);
  } else {
    kept_.push_back(std::move(kept));
  }
}

namespace {

// Writes the reply when it fits; whether it was written.
bool deliver(const std::string& reply, std::uint8_t* out, std::size_t out_capacity, std::size_t* out_len) {
  // out_len always receives the full reply size, even when nothing is written, so the caller
  // learns the buffer size to retry with.
  if (out_len != nullptr) *out_len = reply.size();
  if (out == nullptr || out_capacity < reply.size()) return false;
  if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
  return true;
}

std::int32_t answer(JsonCallMemo* memo, JsonCallMemo::Kept kept, std::uint8_t* out, std::size_t out_capacity,
                    std::size_t* out_len) {
  const bool written = deliver(kept.reply, out, out_capacity, out_len);
  std::int32_t code = kept.code;
  // Only success-like codes follow delivery. A kept OK reply retried with a big enough buffer
  // returns OK, and one still too small returns BUFFER_SMALL. A FAILED reply keeps its code
  // whether or not its text fit.
  if (code == CORVANE_CALL_OK || code == CORVANE_CALL_BUFFER_SMALL) code = written ? CORVANE_CALL_OK : CORVANE_CALL_BUFFER_SMALL;
  // An undelivered FAILED reply is kept too, so the retry returns the same error text without
  // running the method again.
  if (!written && memo != nullptr) {
    kept.code = code;
    memo->keep(std::move(kept));
  }
  return code;
}

}  // namespace

std::int32_t run_json_call(JsonCallMemo* memo, const char* method, std::size_t method_len, const char* args_json,
                           std::size_t args_len, std::uint8_t* out, std::size_t out_capacity, std::size_t* out_len,
                           const JsonMethodRunner& run) noexcept {
  try {
    const std::string method_name = util::utf8_lossy(abi::bytes_view(method, method_len));
    const std::string args_text =
        args_json == nullptr || args_len == 0 ? std::string() : std::string(args_json, args_len);
    // The thread id is recorded so that, if this reply is kept, only this thread's next call can
    // claim it.
    JsonCallMemo::Kept call{std::this_thread::get_id(), method_name, args_text, 0, {}};
    if (memo != nullptr) {
      if (auto kept = memo->take(method_name, args_text)) return answer(memo, std::move(*kept), out, out_capacity, out_len);
    }

    nlohmann::json args;  // null when absent
    // Absent or empty arguments leave args as JSON null. Parsing with exceptions off yields a
    // discarded value on malformed text, which returns BAD_ARGS before the method runs.
    if (!args_text.empty()) {
      args = nlohmann::json::parse(args_text, nullptr, false);
      if (args.is_discarded()) return CORVANE_CALL_BAD_ARGS;
    }
    auto result = run(method_name, args);
    if (result) {
      try {
        // dump with the default strict handler throws on invalid UTF-8 in strings. The error
        // branch uses the replace handler, so the error text always serialises.
        call.reply = result->dump();
      } catch (const nlohmann::json::exception&) {
        return CORVANE_CALL_NO_CONTEXT;  // not writable as JSON text (invalid UTF-8)
      }
      call.code = CORVANE_CALL_OK;
    } else {
      call.reply = nlohmann::json{{"error", result.error()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      call.code = CORVANE_CALL_FAILED;
    }
    return answer(memo, std::move(call), out, out_capacity, out_len);
  } catch (...) {
    return CORVANE_CALL_NO_CONTEXT;
  }
}

}  // namespace native_c::library
