/*
 * Collects analytics events from any thread and delivers them in batches over HTTP from one
 * background thread. Producers go through track, capture_exception and send_command, which take
 * the global slot's lock and put a Capture into the installed TelemetryClient's bounded channel
 * without waiting. run_worker drains that channel into a Worker, which holds events in memory,
 * builds BatchEvent lists and hands them to a CaptureBatch, by default HttpCaptureBatch. Two
 * shared atomics tie the sides together: the accepting flag makes the worker discard what it holds
 * once cleared, and the abort flag ends the worker loop and cancels a request in flight. Refused
 * events on either side go into one process-wide counter.
 */
#include "telemetry/client.h"

#include <bit>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"
#include "http/url.h"
#include "logging/logging.h"
#include "telemetry/build_config.h"
#include "telemetry/json_text.h"
#include "telemetry/platform.h"
#include "telemetry/properties.h"
#include "telemetry/spool.h"
#include "telemetry/steps.h"
#include "util/build_info.h"
#include "util/deadline.h"
#include "util/synchronized.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace telemetry::client {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view LOG_TARGET = "corvane::telemetry::client";
constexpr std::chrono::milliseconds REQUEST_TIMEOUT{30000};

std::atomic<std::uint64_t> DROPPED_EVENTS{0};

util::Synchronized<std::unique_ptr<TelemetryClient>>& client_slot() {
  // Allocated once and never freed, so the slot is never destroyed during static destruction at
  // exit.
  static auto* slot = new util::Synchronized<std::unique_ptr<TelemetryClient>>("telemetry client lock");
  return *slot;
}

// Removes spaces, tabs, CR and LF from both ends; an unset variable and a blank one both give an
// empty string, which callers treat as not set.
std::string trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  std::string_view text(raw);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Adds 1 to the refusal count; true when the new count is a power of two (then worth a warning).
std::pair<std::uint64_t, bool> count_drop() {
  // fetch_add returns the old value, so adding 1 gives this drop's number; warnings fall on drops
  // 1, 2, 4, 8, 16 and so on, while drops 5 to 7 are silent.
  const std::uint64_t count = DROPPED_EVENTS.fetch_add(1, std::memory_order_relaxed) + 1;
  return {count, std::has_single_bit(count)};
}

// Sends one batch as a single JSON POST through the shared HTTP client, with the abort flag as the
// request's cancel signal.
class HttpCaptureBatch final : public CaptureBatch {
 public:
  HttpCaptureBatch(std::string url, std::string api_key, std::shared_ptr<const http::Client> http,
                   std::shared_ptr<const std::atomic<bool>> abort)
      : url_(std::move(url)), api_key_(std::move(api_key)), http_(std::move(http)), abort_(std::move(abort)) {}

  // A transport failure returns the client's error message; any status outside 200..299 returns
  // the status and the response body decoded lossily as UTF-8, and the worker then keeps the batch
  // for retry.
  std::expected<void, std::string> capture_batch(const std::vector<BatchEvent>& events) override {
    http::Request request;
    request.method = "POST";
    request.url = url_;
    request.headers.push_back({"content-type", "application/json"});
    request.body = batch_request_body(api_key_, events);
    request.cancel = abort_;
    auto response = http_->send(request);
    if (!response) return std::unexpected(response.error().message);
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("analytics service refused the batch with status {}: {}", response->status,
                                         util::utf8_lossy(response->body)));
    }
    return {};
  }

 private:
  std::string url_;
  std::string api_key_;
  std::shared_ptr<const http::Client> http_;
  std::shared_ptr<const std::atomic<bool>> abort_;
};

}  // namespace

// Each value falls back on its own, so an environment key can be paired with the build's address.
AnalyticsSettings configured_analytics() {
  AnalyticsSettings settings;
  settings.base_url = trimmed_env("CORVANE_ANALYTICS_BASE_URL");
  if (settings.base_url.empty()) settings.base_url = std::string(build_config::analytics_base_url);
  settings.api_key = trimmed_env("CORVANE_ANALYTICS_API_KEY");
  if (settings.api_key.empty()) settings.api_key = std::string(build_config::analytics_api_key);
  return settings;
}

std::expected<std::shared_ptr<CaptureBatch>, std::string> http_capture_batch(
    const AnalyticsSettings& settings, std::shared_ptr<const std::atomic<bool>> abort) {
  // Either value empty refuses delivery; run_worker then logs it and ends the worker.
  if (settings.api_key.empty() || settings.base_url.empty()) {
    return std::unexpected(std::string("no analytics address or project key is configured"));
  }
  std::string base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = http::Url::parse(base + "/batch/");
  if (!url) return std::unexpected("invalid analytics address: " + url.error());
  const std::string scheme = url->scheme();
  // Plain http is accepted only when the parsed host is loopback; every other scheme is refused.
  if (scheme != "https" && !(scheme == "http" && url->is_loopback_host())) {
    return std::unexpected(std::string("the analytics address must use https"));
  }
  // Every request on this client gets the 30 s REQUEST_TIMEOUT.
  auto http_client = http::Client::create(http::ClientOptions{REQUEST_TIMEOUT});
  if (!http_client) return std::unexpected(http_client.error());
  return std::make_shared<HttpCaptureBatch>(url->to_string(), settings.api_key, *std::move(http_client),
                                            std::move(abort));
}

std::string batch_request_body(std::string_view api_key, const std::vector<BatchEvent>& events) {
  const auto lib_version = parse_version_numbers(build_info::version);
  // ordered_json keeps insertion order, so each item and the body serialize with their members in
  // the order they are set below.
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
  for (const auto& event : events) {
    // A non-object properties value is replaced by an empty object so the library fields can be
    // added.
    nlohmann::json properties = event.properties.is_object() ? event.properties : nlohmann::json::object();
    // Library fields are added only when absent, so a caller's own value wins; the three version
    // parts are written together, keyed only on whether the major part is present.
    if (!properties.contains("$lib")) properties["$lib"] = platform::lib_name;
    if (!properties.contains("$lib_version")) properties["$lib_version"] = build_info::version;
    if (!properties.contains("$lib_version__major")) {
      properties["$lib_version__major"] = lib_version[0];
      properties["$lib_version__minor"] = lib_version[1];
      properties["$lib_version__patch"] = lib_version[2];
    }
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["api_key"] = api_key;
    item["uuid"] = event.uuid;
    item["event"] = event.event;
    item["$distinct_id"] = event.distinct_id;
    item["properties"] = std::move(properties);
    // A missing timestamp is sent as JSON null, not omitted.
    item["timestamp"] = event.timestamp ? nlohmann::ordered_json(*event.timestamp) : nlohmann::ordered_json(nullptr);
    batch.push_back(std::move(item));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["api_key"] = api_key;
  body["historical_migration"] = false;
  body["batch"] = std::move(batch);
  return compact_text(body);
}

std::optional<std::string> captured_event_timestamp(std::int64_t millis, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (millis < 0) return std::nullopt;
  // millis is non-negative here, so division and % split it into whole days and the time within
  // the day.
  const std::int64_t days = millis / 86'400'000;
  // The calendar's last day, 32767-12-31, is day 11248737 after the epoch.
  if (days > 11'248'737) return std::nullopt;
  const sys_time<milliseconds> instant{milliseconds(millis)};
  // A capture up to 1 s after the send time is still stamped; anything later gets no timestamp.
  if (instant > now + seconds(1)) return std::nullopt;
  const sys_days day{std::chrono::days(days)};
  const year_month_day date{day};
  // Example: 90061001 ms is day 1 with 3661001 ms into it, giving "1970-01-02T01:01:01.001".
  const std::int64_t in_day = millis % 86'400'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// ---- the worker's delivery state ---------------------------------------------------------------

Worker::Worker(std::string distinct_id, nlohmann::json person_properties, std::shared_ptr<CaptureBatch> batch,
               std::shared_ptr<const std::atomic<bool>> accepting, std::function<SteadyClock::time_point()> now)
    : distinct_id_(std::move(distinct_id)),
      person_properties_(std::move(person_properties)),
      batch_(std::move(batch)),
      accepting_(std::move(accepting)),
      now_(std::move(now)) {}

// True when no retry is pending or its time has come; now_ is the injected clock, so tests can
// drive it.
bool Worker::retry_due() const { return !retry_at_ || now_() >= *retry_at_; }

void Worker::on_capture(Capture capture) {
  // Events arriving after accepting is cleared are dropped without being counted.
  if (!accepting_->load()) return;
  // The queue holds at most 256 events; a 257th is refused and counted rather than displacing
  // older ones.
  if (queue_.size() >= MEMORY_EVENTS) {
    record_dropped_event(capture);
    return;
  }
  const bool urgent = capture.urgent;
  queue_.push_back(QueuedEvent{capture.captured_at_ms, std::move(capture.event), std::move(capture.spool_path),
                               std::move(capture.properties), std::move(capture.event_id)});
  // An urgent event or the 20th queued event flushes at once, but only outside a back-off window;
  // otherwise the first tick after retry_at_ sends it.
  if ((urgent || queue_.size() >= BATCH_EVENTS) && retry_due()) flush_and_apply();
}

void Worker::on_tick() {
  if (!queue_.empty() && retry_due()) flush_and_apply();
}

// Calls flush_batch directly with no retry delay, so the back-off is neither checked nor changed;
// each pass sends up to 20 events.
void Worker::flush_for_stop() {
  while (!queue_.empty()) {
    if (!flush_batch(std::nullopt)) return;
  }
}

void Worker::flush_and_apply() {
  // Success clears any pending retry and resets the back-off to 5 s; failure schedules a retry
  // after the current back-off and then doubles it up to 300 s, so successive failures wait 5, 10,
  // 20, 40, 80, 160, then 300 s.
  if (flush_batch(backoff_)) {
    retry_at_.reset();
    backoff_ = INITIAL_BACKOFF;
  } else {
    retry_at_ = now_() + backoff_;
    backoff_ = std::min<SteadyClock::duration>(backoff_ * 2, MAX_BACKOFF);
  }
}

bool Worker::flush_batch(std::optional<SteadyClock::duration> retry_delay) {
  // An empty queue counts as done, so a tick or stop with nothing queued never calls the service.
  if (queue_.empty()) return true;
  // Once accepting is cleared, held events are discarded and reported as done, so flush loops end
  // at once.
  if (!accepting_->load()) {
    queue_.clear();
    return true;
  }
  // A batch takes the oldest events, at most 20, and leaves the rest queued; they are copied
  // because a failed send must leave them intact.
  const std::size_t n = std::min(queue_.size(), BATCH_EVENTS);
  std::vector<BatchEvent> events;
  events.reserve(n);
  const auto wall_now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const QueuedEvent& queued = queue_[i];
    BatchEvent event;
    event.uuid = queued.event_id;
    event.event = queued.event;
    event.distinct_id = distinct_id_;
    // Every capture time is checked against one wall-clock reading for the whole batch; an
    // out-of-range time leaves the event without a timestamp instead of dropping it.
    if (queued.captured_at_ms) event.timestamp = captured_event_timestamp(*queued.captured_at_ms, wall_now);
    event.properties = queued.properties.is_object() ? queued.properties : nlohmann::json::object();
    // Person properties go into the first event of every batch until one batch is delivered,
    // overwriting any event property with the same key.
    if (i == 0 && person_properties_held_ && person_properties_.is_object()) {
      for (const auto& [key, value] : person_properties_.items()) event.properties[key] = value;
    }
    events.push_back(std::move(event));
  }
  // Checked again after building the batch, since another thread may clear accepting meanwhile;
  // the send is then skipped.
  if (!accepting_->load()) {
    queue_.clear();
    return true;
  }
  auto delivered = batch_->capture_batch(events);
  if (delivered) {
    person_properties_held_ = false;
    // The sent events are the first n in the queue, because only this thread changes it; each
    // popped error report's spool file is acknowledged only after delivery.
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<std::filesystem::path> spool_path = std::move(queue_.front().spool_path);
      queue_.pop_front();
      if (spool_path) exception::acknowledge_report(*spool_path);
    }
    return true;
  }
  // retry_delay only selects the log message; the failed events stay at the front of the queue for
  // the next attempt.
  if (retry_delay) {
    const auto retry_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_delay).count();
    logging::warn(LOG_TARGET, "failed to flush telemetry batch to PostHog; retaining events for retry",
                  {{"queued_events", queue_.size()}, {"retry_in_ms", static_cast<std::uint64_t>(retry_ms)},
                   {"err", delivered.error()}});
  } else {
    logging::warn(LOG_TARGET, "failed to flush telemetry batch to PostHog during shutdown",
                  {{"queued_events", queue_.size()}, {"err", delivered.error()}});
  }
  return false;
}

// ---- the client and its worker thread ----------------------------------------------------------

struct TelemetryClient::Shared {
  // Setting it ends the worker loop at its next check and cancels an HTTP request in flight
  // through the request's cancel field.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

namespace {

void run_worker(std::string distinct_id, nlohmann::json person_properties, ClientOptions options,
                std::shared_ptr<const std::atomic<bool>> accepting, std::shared_ptr<const std::atomic<bool>> abort,
                util::channel::Receiver<Command> commands) {
  logging::set_thread_name("telemetry-worker");
  // The delivery is built on the worker thread, so reading the environment and creating the HTTP
  // client never run on the caller of init.
  auto batch = options.make_batch ? options.make_batch(abort) : http_capture_batch(configured_analytics(), abort);
  if (!batch) {
    logging::debug(LOG_TARGET, "analytics delivery is unavailable", {{"err", batch.error()}});
    return;  // the receiver goes, so producers find the channel closed
  }
  Worker worker(std::move(distinct_id), std::move(person_properties), *std::move(batch), std::move(accepting),
                [] { return SteadyClock::now(); });
  util::Deadline next_tick = SteadyClock::now();  // the first tick is due at once; none: no more ticks
  for (;;) {
    // The next deadline is derived from the one that just passed rather than from the current
    // time, and the loop repeats while the deadline is still expired.
    while (util::expired(next_tick)) {
      if (abort->load()) return;
      worker.on_tick();
      next_tick = util::deadline_after(options.tick_period, *next_tick);
    }
    // Abort is checked on both sides of the blocking receive so a destructor or timed-out stop
    // ends the worker without handling another command.
    if (abort->load()) return;
    auto command = commands.recv_until(next_tick);
    if (abort->load()) return;
    if (!command) {
      // A timeout just returns to the tick loop; Disconnected means every sender is gone, as after
      // the destructor resets its sender.
      if (command.error() == util::channel::RecvTimeoutError::Disconnected) return;
      continue;
    }
    if (auto* capture = std::get_if<Capture>(&*command)) {
      worker.on_capture(std::move(*capture));
      continue;
    }
    auto& stop = std::get<Stop>(*command);
    // The reply goes out after flushing; if stop has stopped waiting, the send's result is
    // ignored.
    if (stop.flush) worker.flush_for_stop();
    (void)std::move(stop.reply).send(true);
    return;
  }
}

}  // namespace

TelemetryClient::TelemetryClient(std::string distinct_id, nlohmann::json person_properties, ClientOptions options)
    : shared_(std::make_shared<Shared>()),
      accepting_(std::make_shared<std::atomic<bool>>(true)),
      stop_limit_(options.stop_limit) {
  // Producers never block on this 256-slot channel, so a full channel means refused events.
  auto [sender, receiver] = util::channel::bounded<Command>(COMMAND_SLOTS);
  sender_ = std::move(sender);
  // The worker holds its own references to both flags, so they stay valid for the thread's whole
  // life.
  shared_->thread = std::thread(run_worker, std::move(distinct_id), std::move(person_properties), std::move(options),
                                accepting_, shared_->abort, std::move(receiver));
}

TelemetryClient::~TelemetryClient() {
  // Accepting is cleared before abort, so producers stop queuing and the worker discards rather
  // than sends; resetting the sender disconnects the channel and wakes a worker blocked in
  // recv_until before the join.
  accepting_->store(false);
  shared_->abort->store(true);
  sender_ = {};
  if (shared_->thread.joinable()) shared_->thread.join();
}

std::expected<void, std::string> TelemetryClient::send(Command command) const {
  auto sent = sender_.try_send(std::move(command));
  if (sent) return {};
  const bool full = sent.error().kind == util::channel::TrySendError<Command>::Kind::Full;
  return std::unexpected(std::string(full ? "no available capacity" : "channel closed"));
}

void TelemetryClient::stop(bool flush) {
  // Waiting for room in a full channel and waiting for the reply share this one deadline, 2 s by
  // default.
  const util::Deadline deadline = util::deadline_after(stop_limit_);
  auto [reply_tx, reply_rx] = util::channel::oneshot<bool>();
  Command command = Stop{flush, std::move(reply_tx)};
  bool replied = false;
  for (;;) {
    auto sent = sender_.try_send(std::move(command));
    if (sent) {
      // The reply is awaited only if time remains; replied is true only when the worker answered
      // before the deadline.
      replied = !util::expired(deadline) && reply_rx.recv_until(deadline).has_value();
      break;
    }
    if (sent.error().kind == util::channel::TrySendError<Command>::Kind::Disconnected) break;
    if (util::expired(deadline)) break;
    // A full channel hands the command back in the error, so it is retried every 5 ms until the
    // deadline.
    command = std::move(sent.error().message);
    std::this_thread::sleep_for(5ms);
  }
  // Accepting is cleared only after the reply, because flush_batch discards the queue once it sees
  // the flag cleared; without a timely reply, abort is set so the join does not wait for a flush
  // or request still running.
  accepting_->store(false);
  if (!replied) shared_->abort->store(true);
  if (shared_->thread.joinable()) shared_->thread.join();
}

void init(std::string distinct_id, nlohmann::json person_properties, ClientOptions options) {
  // The new client and its thread start before the lock is taken, so the lock is held only for the
  // swap.
  auto fresh = std::make_unique<TelemetryClient>(std::move(distinct_id), std::move(person_properties),
                                                 std::move(options));
  std::unique_ptr<TelemetryClient> previous;
  auto installed = client_slot().with_lock([&](std::unique_ptr<TelemetryClient>& slot) {
    previous = std::move(slot);
    slot = std::move(fresh);
  });
  (void)installed;
  // Discarded outside the lock; with a poisoned slot the new client is dropped here too.
  previous.reset();
  fresh.reset();
}

bool send_command(Command command) {
  std::optional<std::string> refusal;
  auto sent = client_slot().with_lock([&](const std::unique_ptr<TelemetryClient>& slot) {
    // No client, or one no longer accepting, refuses without counting a drop; only a failed
    // channel send is counted.
    if (!slot || !slot->accepting()) return false;
    auto queued = slot->send(std::move(command));
    if (!queued) refusal = std::move(queued).error();
    return queued.has_value();
  });
  // Counting and logging happen after the lock is released.
  if (refusal) {
    const auto [count, warn] = count_drop();
    if (warn) {
      logging::warn(LOG_TARGET, "telemetry queue is unavailable; events are being dropped",
                    {{"dropped_events", count}, {"err", *refusal}});
    }
  }
  // An empty result from with_lock, as with a poisoned lock, counts as not queued.
  return sent.value_or(false);
}

bool track(std::string_view event, nlohmann::json properties) {
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Capture capture;
  // A clock before the epoch leaves captured_at_ms unset rather than negative.
  if (now_ms >= 0) capture.captured_at_ms = now_ms;
  capture.event = std::string(event);
  capture.properties = std::move(properties);
  capture.event_id = util::new_uuid_v4();
  return send_command(std::move(capture));
}

bool capture_exception(std::string_view event_id, nlohmann::json properties, std::int64_t captured_at_ms,
                       std::optional<std::filesystem::path> spool_path) {
  Capture capture;
  capture.captured_at_ms = captured_at_ms;
  capture.event = "$exception";
  capture.spool_path = std::move(spool_path);
  capture.properties = std::move(properties);
  // An event_id that normalize_uuid rejects is replaced by a fresh random UUID.
  capture.event_id = util::normalize_uuid(event_id).value_or(util::new_uuid_v4());
  // Urgent makes the worker try to send at once instead of waiting for the next tick.
  capture.urgent = true;
  return send_command(std::move(capture));
}

std::unique_ptr<TelemetryClient> take_client() {
  // A failed lock, as when poisoned, yields no client.
  auto taken = client_slot().with_lock([](std::unique_ptr<TelemetryClient>& slot) { return std::move(slot); });
  if (!taken) return nullptr;
  return std::move(*taken);
}

void stop_client(std::unique_ptr<TelemetryClient> client, bool flush) {
  if (!client) return;
  // stop joins the worker thread before the client is destroyed on return.
  client->stop(flush);
}

void record_dropped_event(const Capture& refused) {
  // Shares the counter with send_command refusals, so dropped_events reports both kinds.
  const auto [count, warn] = count_drop();
  if (warn) {
    logging::warn(LOG_TARGET, "telemetry memory buffer is full; events are being dropped",
                  {{"dropped_events", count}, {"exception_persisted", refused.spool_path.has_value()}});
  }
}

// A relaxed load, so the value may lag drops still being counted on other threads.
std::uint64_t dropped_events() { return DROPPED_EVENTS.load(std::memory_order_relaxed); }

}  // namespace telemetry::client
