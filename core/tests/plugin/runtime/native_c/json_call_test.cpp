/*
 * Tests how run_json_call keeps a reply that did not fit the caller's buffer. A call with no
 * buffer answers status 1, and the same thread's next call for that method gets the kept reply
 * without running the method again. The fixture's runner numbers each run, so a kept reply can be
 * told apart from a fresh one.
 */
#include "plugin/runtime/native_c/json_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace native_c::library {
namespace {

struct Call {
  std::int32_t status = 0;
  std::string reply;
};

class KeptReplies : public ::testing::Test {
 protected:
  // Capacity 0 passes a null buffer. The reply text is taken only on status 0, so any other status
  // returns an empty reply.
  Call call(const std::string& method, std::size_t capacity) {
    std::string buffer(capacity, '\0');
    std::size_t length = 0;
    const auto status = run_json_call(&memo, method.data(), method.size(), nullptr, 0,
                                      capacity == 0 ? nullptr : reinterpret_cast<std::uint8_t*>(buffer.data()),
                                      capacity, &length, runner);
    buffer.resize(status == 0 ? length : 0);
    return {status, buffer};
  }

  JsonCallMemo memo;
  std::atomic<int> runs{0};
  JsonMethodRunner runner = [this](std::string_view method, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
    return nlohmann::json{{"method", std::string(method)}, {"run", ++runs}};
  };
};

TEST_F(KeptReplies, EachCallingThreadKeepsItsOwnReplyForItsRetry) {
  EXPECT_EQ(call("m", 0).status, 1);
  std::thread other([&] {
    EXPECT_EQ(call("m", 0).status, 1);
    EXPECT_EQ(call("m", 64).reply, R"({"method":"m","run":2})");
  });
  other.join();
  // The other thread's calls did not drop this thread's kept reply.
  EXPECT_EQ(call("m", 64).reply, R"({"method":"m","run":1})");
  // Each thread ran the method once, and both retries were served from kept replies.
  EXPECT_EQ(runs.load(), 2);
}

// Calling "n" in between drops the kept "m" reply, so the retry runs the method again (run 3).
TEST_F(KeptReplies, AnyOtherCallOfTheThreadDropsIt) {
  EXPECT_EQ(call("m", 0).status, 1);
  EXPECT_EQ(call("n", 64).reply, R"({"method":"n","run":2})");
  EXPECT_EQ(call("m", 64).reply, R"({"method":"m","run":3})");
  // A delivered reply is not kept.
  EXPECT_EQ(call("m", 64).reply, R"({"method":"m","run":4})");
}

}  // namespace
}  // namespace native_c::library
