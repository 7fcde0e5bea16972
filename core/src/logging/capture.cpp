/*
 * Keeps a process-wide list of live CaptureSink objects; each sink adds itself on construction and
 * removes itself on destruction. The registry also stores the lowest minimum level among the sinks
 * in an atomic, so wants can answer without taking the mutex. deliver turns a Record into one
 * owning CapturedRecord and appends a copy to each sink whose minimum the level reaches. It holds
 * the registry mutex, then each sink's own mutex in turn.
 */
#include "logging/capture.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace logging {
namespace detail {
namespace {

// The lowest level any live sink takes, as a number; above every level when there is no sink.
constexpr int no_sink = static_cast<int>(Level::Error) + 1;

struct Registry {
  std::mutex mutex;
  std::vector<CaptureSink*> sinks;
  // Written only under the mutex; relaxed reads in wants may briefly see an older value.
  std::atomic<int> lowest{no_sink};
};

Registry& registry() {
  // Never destroyed: threads may still log while static objects go away at exit.
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

void CaptureRegistry::add(CaptureSink& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(&sink);
  // Adding a sink can only lower the minimum, so taking the min with the old value is enough.
  r.lowest.store(std::min(r.lowest.load(std::memory_order_relaxed), static_cast<int>(sink.min_)),
                 std::memory_order_relaxed);
}

void CaptureRegistry::remove(CaptureSink& sink) noexcept {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, &sink);
  int lowest = no_sink;
  // Removal must recompute from the remaining sinks: with sinks at Debug and Warn, removing Debug
  // raises the value to Warn; with no sinks it becomes no_sink, and wants returns false for every
  // level.
  for (const auto* s : r.sinks) lowest = std::min(lowest, static_cast<int>(s->min_));
  r.lowest.store(lowest, std::memory_order_relaxed);
}

bool CaptureRegistry::wants(Level level) noexcept {
  return static_cast<int>(level) >= registry().lowest.load(std::memory_order_relaxed);
}

void CaptureRegistry::deliver(const Record& record) {
  // The text is converted to owned strings once, before the lock, so the mutex covers only the
  // appends.
  CapturedRecord captured{
      .level = record.level,
      .target = std::string(record.target),
      .message = std::string(record.message),
      .fields = {},
      .file = std::string(record.file),
      .line = record.line,
      .thread_name = std::string(record.thread_name),
      .spans = {},
  };
  for (const auto& field : record.fields) captured.fields.emplace_back(field.name, field.value);
  // Each span is copied by value from its pointer.
  for (const auto* span : record.spans) captured.spans.push_back(*span);

  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto* sink : r.sinks) {
    // `lowest` reflects only the most permissive sink, so each sink's own minimum is checked again
    // here.
    if (record.level < sink->min_) continue;
    std::lock_guard sink_lock(sink->mutex_);
    sink->records_.push_back(captured);
  }
}

}  // namespace detail

CaptureSink::CaptureSink(Level min) : min_(min) { detail::CaptureRegistry::add(*this); }

CaptureSink::~CaptureSink() { detail::CaptureRegistry::remove(*this); }

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  // A copy is returned under the lock, so the caller can read it while logging goes on.
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::optional<std::string> CapturedRecord::field_text(std::string_view name) const {
  const auto found = std::ranges::find(fields, name, [](const auto& field) -> std::string_view {
    return field.first;
  });
  if (found == fields.end()) return std::nullopt;
  return detail::value_text(found->second);
}

}  // namespace logging
