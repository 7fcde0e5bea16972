#pragma once

// LED edit previews: while the user edits an output's layout, the UI lights LEDs on the real
// hardware, also beyond the output's configured count. One session per output holds the colours
// to show, the hardware LED count during the preview and the count to restore at its end. The
// device's render thread lays the colours over its frames and ends sessions whose client stopped
// sending keepalives; while a session has colours, the device needs its render thread.
//
// The session table and the change callback sit behind separate read-write locks. The callback
// is called with no session lock held, under the read side of its own slot, so it must not install
// a callback. No session lock is ever held while a controller is called.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interface/geometry.h"
#include "manager/lock/output_key.h"
#include "manager/lock/runner_demand.h"
#include "manager/scope/state.h"

namespace manager::edit_preview {

using Instant = state::Instant;

// Every session ends this many LEDs at most on the hardware.
inline constexpr std::uint64_t MAX_PREVIEW_LED_COUNT = 0x10000;
// A session whose last keepalive lies more than this many whole seconds back is ended.
inline constexpr std::chrono::seconds KEEPALIVE_EXPIRY{4};

inline constexpr std::string_view SESSION_NOT_FOUND = "LED edit preview session not found";
inline constexpr std::string_view SESSION_ID_MISMATCH = "LED edit preview session id mismatch";
inline constexpr std::string_view OFFSET_OUT_OF_RANGE = "LED edit preview offset exceeds preview range";
inline constexpr std::string_view COLORS_OUT_OF_RANGE = "LED edit preview colors exceed preview range";

// One open preview.
struct OutputLedEditSession {
  std::string port;
  std::string output_id;
  std::string session_id;                                // the client's; every call repeats it
  std::optional<std::vector<interface::Color>> colors;   // none until the first update
  std::uint64_t colors_led_count = 0;                    // the preview count at the last update
  std::uint64_t colors_offset = 0;                       // the LED at which `colors` start
  Instant last_keepalive;
  std::uint64_t restore_led_count = 0;                   // the hardware count to restore at the end
  std::uint64_t preview_led_count = 0;                   // the hardware count during the preview

  bool operator==(const OutputLedEditSession&) const = default;
};

// What an update stored.
struct PreviewUpdate {
  std::vector<interface::Color> colors;
  std::uint64_t preview_led_count = 0;
  std::uint64_t offset = 0;
};

// What the render thread lays over one output's frame.
struct PreviewOverlay {
  std::span<const interface::Color> colors;
  std::uint64_t led_count = 0;
  std::uint64_t offset = 0;
};

// Whether the session has outlived its keepalive at `now`: more than four whole seconds since it.
// A keepalive later than `now` counts as none.
bool keepalive_expired(Instant last_keepalive, Instant now);

class LedEditPreviewManager final : public RunnerDemand {
 public:
  using ChangeCallback = std::function<void(const std::vector<std::string>& ports)>;
  using Clock = std::function<Instant()>;

  LedEditPreviewManager();

  // Opens a session. The same session id again only refreshes its keepalive and returns a copy of
  // it; another id replaces the open session, which is returned for restoring.
  std::optional<OutputLedEditSession> begin_session(std::string_view port, std::string_view output_id,
                                                    std::string_view session_id, std::uint64_t restore_led_count,
                                                    std::uint64_t preview_led_count);
  // Stores a window of colours starting at `offset`; the first colours of a session announce it.
  std::expected<PreviewUpdate, std::string> update_session(std::string_view port, std::string_view output_id,
                                                           std::string_view session_id, std::uint64_t offset,
                                                           std::vector<interface::Color> colors);
  std::expected<void, std::string> keepalive_session(std::string_view port, std::string_view output_id,
                                                     std::string_view session_id);
  // Removes the session and announces it.
  std::expected<OutputLedEditSession, std::string> end_session(std::string_view port, std::string_view output_id,
                                                               std::string_view session_id);
  // The output's LED count changed during a preview: its end restores the new count.
  void update_session_original(std::string_view port, std::string_view output_id, std::uint64_t led_count);

  // Removes and returns the sessions of the port whose keepalive has expired at `now`.
  std::vector<OutputLedEditSession> take_expired_sessions(std::string_view port, Instant now);

  // Runs `fn` with the overlay of the output's session, when it has one with colours, under the
  // read side of the table; gives what `fn` returns, or none.
  template <class F>
  auto with_overlay(std::string_view port, std::string_view output_id, F&& fn) const
      -> std::optional<decltype(fn(std::declval<const PreviewOverlay&>()))> {
    std::shared_lock lock(sessions_mutex_);
    const auto found = sessions_.find(OutputKeyView(port, output_id));
    if (found == sessions_.end() || !found->second.colors) return std::nullopt;
    const OutputLedEditSession& session = found->second;
    return fn(PreviewOverlay{*session.colors, session.colors_led_count, session.colors_offset});
  }

  // A copy of the output's session, if one is open.
  std::optional<OutputLedEditSession> session(std::string_view port, std::string_view output_id) const;

  void set_on_change(ChangeCallback callback);
  // Calls the callback, if one is installed, with the one port.
  void notify_change(std::string_view port) const;

  // Replaces the clock that stamps keepalives; tests age sessions with it.
  void set_clock(Clock clock);

  // Yes while any session of the port has colours (an empty list counts).
  bool needs_runner(std::string_view port, const config::DeviceConfig& config) const override;

 private:
  using SessionTable = OutputKeyMap<OutputLedEditSession>;

  // The session of the output with this id, or the error for a missing one or another id.
  std::expected<SessionTable::iterator, std::string> find_session(std::string_view port, std::string_view output_id,
                                                                  std::string_view session_id);

  mutable std::shared_mutex sessions_mutex_;
  SessionTable sessions_;
  Clock clock_;  // under sessions_mutex_
  mutable std::shared_mutex callback_mutex_;
  ChangeCallback on_change_;
};

}  // namespace manager::edit_preview
