#pragma once

// The analytics client: a bounded command queue (256 slots, never waited on by producers) in front
// of one worker thread, "telemetry-worker", which keeps up to 256 events in memory and delivers them
// in batches of at most 20 to the analytics ingest service: on every tick (5 s), at once when 20
// are waiting and at once after an error report. A failed batch stays in memory and is tried again
// after a delay that doubles from 5 s up to 300 s. At most one client is installed at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/channel.h"

namespace telemetry::client {

inline constexpr std::size_t COMMAND_SLOTS = 256;
inline constexpr std::size_t MEMORY_EVENTS = 256;
inline constexpr std::size_t BATCH_EVENTS = 20;
inline constexpr std::chrono::seconds INITIAL_BACKOFF{5};
inline constexpr std::chrono::seconds MAX_BACKOFF{300};

// One event to queue. `event_id` is lower-case hyphenated UUID text; `spool_path` names the file
// of an error report that was written to disk.
struct Capture {
  std::optional<std::int64_t> captured_at_ms;
  std::string event;
  std::optional<std::filesystem::path> spool_path;
  nlohmann::json properties;
  std::string event_id;
  bool urgent = false;
};

// Ends the worker, after sending what it holds when `flush` is set; the reply is signalled then.
struct Stop {
  bool flush = false;
  util::channel::OneshotSender<bool> reply;
};

using Command = std::variant<Capture, Stop>;

// One event as the batch request carries it.
struct BatchEvent {
  std::string uuid;
  std::string event;
  std::string distinct_id;
  nlohmann::json properties;             // an object
  std::optional<std::string> timestamp;  // ISO 8601, UTC, no zone designator
};

// Delivers one batch; blocks until it is delivered or has failed with a text.
class CaptureBatch {
 public:
  virtual ~CaptureBatch() = default;
  virtual std::expected<void, std::string> capture_batch(const std::vector<BatchEvent>& events) = 0;
};

// The ingest address and project key: the environment's CORVANE_ANALYTICS_BASE_URL and
// CORVANE_ANALYTICS_API_KEY when set and not blank, else the build's values (empty by default).
struct AnalyticsSettings {
  std::string base_url;
  std::string api_key;
};
AnalyticsSettings configured_analytics();

// The batch request on the HTTP client: POST "<base>/batch/" with the key and up to 20 events; a
// 2xx status is success. Fails when no key or address is configured, or the address is not https
// (plain http only to a loopback host). `abort` stops a request in flight.
std::expected<std::shared_ptr<CaptureBatch>, std::string> http_capture_batch(
    const AnalyticsSettings& settings, std::shared_ptr<const std::atomic<bool>> abort);

// The request body of one batch, members in the order the service documents.
std::string batch_request_body(std::string_view api_key, const std::vector<BatchEvent>& events);

// The UTC date and time of a capture, or nothing when it is negative, out of the calendar's range
// or more than 1 s after `now`.
std::optional<std::string> captured_event_timestamp(std::int64_t millis, std::chrono::system_clock::time_point now);

struct ClientOptions {
  std::chrono::milliseconds tick_period{5000};
  std::chrono::milliseconds stop_limit{2000};
  // Builds the delivery on the worker thread; the default speaks HTTP with the configured
  // settings. A failure ends the worker at once.
  std::function<std::expected<std::shared_ptr<CaptureBatch>, std::string>(std::shared_ptr<const std::atomic<bool>>)>
      make_batch;
};

// The worker's delivery state, driven by its thread (or directly by tests).
class Worker {
 public:
  Worker(std::string distinct_id, nlohmann::json person_properties, std::shared_ptr<CaptureBatch> batch,
         std::shared_ptr<const std::atomic<bool>> accepting,
         std::function<std::chrono::steady_clock::time_point()> now);

  void on_capture(Capture capture);
  void on_tick();
  // Sends what is held, ignoring any back-off, until empty or a batch fails.
  void flush_for_stop();

  std::size_t queued() const { return queue_.size(); }
  std::chrono::steady_clock::duration backoff() const { return backoff_; }

 private:
  struct QueuedEvent {
    std::optional<std::int64_t> captured_at_ms;
    std::string event;
    std::optional<std::filesystem::path> spool_path;
    nlohmann::json properties;
    std::string event_id;
  };

  bool retry_due() const;
  void flush_and_apply();
  // True when nothing is left to do for now; false when the batch failed.
  bool flush_batch(std::optional<std::chrono::steady_clock::duration> retry_delay);

  std::string distinct_id_;
  nlohmann::json person_properties_;
  bool person_properties_held_ = true;
  std::shared_ptr<CaptureBatch> batch_;
  std::shared_ptr<const std::atomic<bool>> accepting_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::deque<QueuedEvent> queue_;
  std::chrono::steady_clock::duration backoff_ = INITIAL_BACKOFF;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
};

// An installed client: the producer end of the command queue and the worker thread.
class TelemetryClient {
 public:
  TelemetryClient(std::string distinct_id, nlohmann::json person_properties, ClientOptions options);
  ~TelemetryClient();  // discards: clears the accepting flag and aborts the worker
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  // Puts the command into the queue without waiting; else "no available capacity" or
  // "channel closed".
  std::expected<void, std::string> send(Command command) const;
  bool accepting() const { return accepting_->load(); }
  // Asks the worker to stop (flushing when set) within the stop limit, else aborts it.
  void stop(bool flush);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> accepting_;
  util::channel::Sender<Command> sender_;
  std::chrono::milliseconds stop_limit_;
};

// Starts a client and installs it, discarding one installed before.
void init(std::string distinct_id, nlohmann::json person_properties, ClientOptions options = {});

// Queues an ordinary event under a new id, captured now. Whether it was queued.
bool track(std::string_view event, nlohmann::json properties);

// Queues an error report as "$exception", urgent, under its own id when that is a UUID.
bool capture_exception(std::string_view event_id, nlohmann::json properties, std::int64_t captured_at_ms,
                       std::optional<std::filesystem::path> spool_path);

bool send_command(Command command);

// The installed client, removed from its slot; nothing when none is installed.
std::unique_ptr<TelemetryClient> take_client();
// Stops a taken client (see TelemetryClient::stop) and drops it.
void stop_client(std::unique_ptr<TelemetryClient> client, bool flush);

// Counts one event refused by the worker's memory buffer.
void record_dropped_event(const Capture& refused);
// Events refused anywhere in the client since the process started.
std::uint64_t dropped_events();

}  // namespace telemetry::client
