#pragma once

// Shared by the logging tests: a scratch directory, a stand-in for standard error, file reading
// and hand-made records.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "logging/line_writer.h"
#include "kit/files.h"
#include "logging/record.h"

namespace logging::test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;


// Collects what the logger writes to "standard error"; copies of the sink share the text.
class ErrCapture {
 public:
  detail::TextSink sink() const {
    return [state = state_](std::string_view text) {
      std::lock_guard lock(state->mutex);
      state->text.append(text);
    };
  }
  std::string text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of a JSON object line in the order the text has them.
inline std::vector<std::string> keys_in_text_order(const std::string& line) {
  const auto object = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// 2024-05-01T12:30:05.123456Z
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + hours{12} + minutes{30} + seconds{5} +
         microseconds{123456};
}

inline detail::Record make_record(Level level, std::string_view target, std::string_view message,
                                  std::span<const Field> fields = {}) {
  return detail::Record{
      .level = level,
      .target = target,
      .message = message,
      .fields = fields,
      .file = "core/src/runner/runner.cpp",
      .line = 42,
      .thread_name = "core-runtime",
      .time = fixed_time(),
      .spans = {},
  };
}

}  // namespace logging::test
