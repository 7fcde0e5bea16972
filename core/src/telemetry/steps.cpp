/*
 * Builds the trail of exception steps: each tracked event becomes a small JSON object with its
 * name, a timestamp and a filtered copy of harmless plain properties, and the steps live in one
 * process-wide locked store. Recording appends and then trims the oldest steps until both the
 * count and the byte bound hold; taking moves every step out and empties the store; restoring puts
 * taken steps ahead of those recorded since and trims again. Each step caches the length of its
 * compact text, so the store's byte total changes without serialising again.
 */
#include "telemetry/steps.h"

#include <chrono>
#include <deque>
#include <utility>

#include "telemetry/json_text.h"
#include "util/owned_mutex.h"
#include "util/synchronized.h"

namespace telemetry {
namespace {

constexpr std::size_t MAX_COPIED_MEMBERS = 8;
constexpr std::size_t MAX_KEY_CHARS = 64;
constexpr std::size_t MAX_STEP_STRING_CHARS = 128;
constexpr std::size_t MAX_ARRAY_ELEMENTS = 8;

// Matched as substrings of the lowercased key, so keys such as "userEmail" or "filePath" are
// dropped too.
constexpr std::string_view SENSITIVE_KEY_FRAGMENTS[] = {
    "message", "stack", "location", "path", "url", "token", "secret", "password", "email", "serial", "config_dir_hash",
};

struct Step {
  nlohmann::json value;
  std::size_t bytes = 0;  // of its compact JSON text
};

struct StepStore {
  std::deque<Step> steps;
  // The sum of every held step's bytes; each change to steps must adjust it.
  std::size_t bytes = 0;

  void push(nlohmann::json value) {
    Step step{std::move(value), 0};
    step.bytes = compact_text(step.value).size();
    bytes += step.bytes;
    steps.push_back(std::move(step));
  }
  void trim() {
    // The emptiness test stops the loop before front() on an empty deque; a lone step over 16384
    // bytes is dropped as well. Seventeen steps of 100 bytes lose the oldest one.
    while (steps.size() > MAX_EXCEPTION_STEPS || (!steps.empty() && bytes > MAX_EXCEPTION_STEP_BYTES)) {
      bytes -= steps.front().bytes;
      steps.pop_front();
    }
  }
};

util::Synchronized<StepStore, util::OwnedMutex>& store() {
  static auto* instance = new util::Synchronized<StepStore, util::OwnedMutex>("exception steps lock");
  return *instance;
}

// Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the other bytes counts code
// points of valid UTF-8.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

bool sensitive_key(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view fragment : SENSITIVE_KEY_FRAGMENTS) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool plain(const nlohmann::json& value) { return value.is_boolean() || value.is_number() || value.is_string(); }

nlohmann::json step_form(const nlohmann::json& value) {
  if (value.is_string()) return truncate_step_string(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

std::string truncate_step_string(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Reached at the first byte of the 129th character, so exactly 128 characters are kept and no
    // multi-byte one is split.
    if (chars == MAX_STEP_STRING_CHARS) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

nlohmann::json build_exception_step(std::string_view event, const nlohmann::json& properties, std::int64_t now_ms) {
  nlohmann::json step = nlohmann::json::object();
  step["$message"] = std::string(event);
  step["$timestamp"] = now_ms;
  // Anything but an object gives a step with only the name and timestamp.
  if (!properties.is_object()) return step;
  std::size_t copied = 0;
  for (const auto& [key, value] : properties.items()) {
    // Only stored members count, and nlohmann's default object iterates keys in sorted order, so
    // these are the first 8 kept keys by name.
    if (copied >= MAX_COPIED_MEMBERS) break;
    // Skipping "$" keys keeps properties from overwriting "$message" and "$timestamp".
    if (!key.empty() && key.front() == '$') continue;
    if (char_count(key) > MAX_KEY_CHARS) continue;
    if (sensitive_key(key)) continue;
    if (plain(value)) {
      step[key] = step_form(value);
    } else if (value.is_array()) {
      nlohmann::json kept = nlohmann::json::array();
      for (const auto& element : value) {
        if (kept.size() >= MAX_ARRAY_ELEMENTS) break;
        if (plain(element)) kept.push_back(step_form(element));
      }
      // An array with no plain elements among its first ones adds no key and is not counted.
      if (kept.empty()) continue;
      step[key] = std::move(kept);
    } else {
      continue;
    }
    ++copied;
  }
  return step;
}

void record_exception_step(nlohmann::json step) {
  (void)store().with_lock([&](StepStore& s) {
    s.push(std::move(step));
    s.trim();
  });
}

std::vector<nlohmann::json> take_exception_steps() {
  std::vector<nlohmann::json> out;
  (void)store().try_with_lock([&](StepStore& s) {
    out.reserve(s.steps.size());
    for (auto& step : s.steps) out.push_back(std::move(step.value));
    s.steps.clear();
    s.bytes = 0;
  });
  return out;
}

void restore_exception_steps(std::vector<nlohmann::json> steps) {
  if (steps.empty()) return;
  (void)store().with_lock([&](StepStore& s) {
    StepStore rebuilt;
    // The restored steps are pushed first, so trim drops them before any step recorded since.
    for (auto& step : steps) rebuilt.push(std::move(step));
    for (auto& step : s.steps) {
      rebuilt.bytes += step.bytes;
      rebuilt.steps.push_back(std::move(step));
    }
    rebuilt.trim();
    s = std::move(rebuilt);
  });
}

void reset_exception_steps() {
  (void)store().with_lock([](StepStore& s) {
    s.steps.clear();
    s.bytes = 0;
  });
}

}  // namespace telemetry
