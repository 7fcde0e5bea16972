/*
 * Keeps one LED edit preview session per port and output in a table behind a read-write lock, and
 * reports changes through a callback behind its own lock. begin_session opens, refreshes or
 * replaces a session; update_session stores a colour window and stamps the keepalive;
 * keepalive_session only stamps it; end_session and take_expired_sessions remove sessions. A
 * session counts for needs_runner and with_overlay only once an update has given it colours, so
 * the hardware is lit by a begin followed by an update. update_session and end_session send their
 * notification only after the table lock is released.
 */
#include "manager/edit_preview/edit_preview.h"

#include <mutex>

namespace manager::edit_preview {

bool keepalive_expired(Instant last_keepalive, Instant now) {
  // A keepalive stamped at or after `now`, for example by a clock that ran ahead, is never
  // expired, and the subtraction below is never negative.
  if (last_keepalive >= now) return false;
  // duration_cast truncates to whole seconds, so 4.9 s becomes 4 s and is still live, while 5.0 s
  // becomes 5 s and expires.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_keepalive) > KEEPALIVE_EXPIRY;
}

// The default clock stamps keepalives with state::Clock::now; set_clock replaces it.
LedEditPreviewManager::LedEditPreviewManager() : clock_([] { return state::Clock::now(); }) {}

// Callers must hold sessions_mutex_ exclusively, and the returned iterator is only usable while
// they keep holding it.
std::expected<LedEditPreviewManager::SessionTable::iterator, std::string> LedEditPreviewManager::find_session(
    std::string_view port, std::string_view output_id, std::string_view session_id) {
  const auto found = sessions_.find(OutputKeyView(port, output_id));
  if (found == sessions_.end()) return std::unexpected(std::string(SESSION_NOT_FOUND));
  // An output with a session under another id reports a mismatch instead of not-found, so a stale
  // client cannot touch a newer client's session.
  if (found->second.session_id != session_id) return std::unexpected(std::string(SESSION_ID_MISMATCH));
  return found;
}

std::optional<OutputLedEditSession> LedEditPreviewManager::begin_session(std::string_view port,
                                                                         std::string_view output_id,
                                                                         std::string_view session_id,
                                                                         std::uint64_t restore_led_count,
                                                                         std::uint64_t preview_led_count) {
  std::unique_lock lock(sessions_mutex_);
  const Instant now = clock_();
  const auto found = sessions_.find(OutputKeyView(port, output_id));
  // A repeated begin with the same id keeps the stored colours and counts and only moves the
  // keepalive.
  if (found != sessions_.end() && found->second.session_id == session_id) {
    found->second.last_keepalive = now;
    return found->second;
  }
  // A new session starts without colours, so it neither needs a render thread nor gives an overlay
  // until its first update.
  OutputLedEditSession fresh{.port = std::string(port),
                             .output_id = std::string(output_id),
                             .session_id = std::string(session_id),
                             .colors = std::nullopt,
                             .colors_led_count = 0,
                             .colors_offset = 0,
                             .last_keepalive = now,
                             .restore_led_count = restore_led_count,
                             .preview_led_count = preview_led_count};
  if (found == sessions_.end()) {
    sessions_.emplace(OutputKey(port, output_id), std::move(fresh));
    // A fresh output has nothing to restore, so the caller gets no session back.
    return std::nullopt;
  }
  // The displaced session of another id is handed back whole, so the caller can restore its
  // restore_led_count on the hardware.
  return std::exchange(found->second, std::move(fresh));
}

std::expected<PreviewUpdate, std::string> LedEditPreviewManager::update_session(std::string_view port,
                                                                                std::string_view output_id,
                                                                                std::string_view session_id,
                                                                                std::uint64_t offset,
                                                                                std::vector<interface::Color> colors) {
  bool first_colors = false;
  std::uint64_t preview_led_count = 0;
  {
    std::unique_lock lock(sessions_mutex_);
    auto found = find_session(port, output_id, session_id);
    if (!found) return std::unexpected(std::move(found).error());
    OutputLedEditSession& session = (*found)->second;
    // The offset is checked first so that the subtraction on the next line cannot wrap: with 100
    // preview LEDs, offset 100 with no colours passes, while offset 101 fails here.
    if (session.preview_led_count < offset) return std::unexpected(std::string(OFFSET_OUT_OF_RANGE));
    // With 100 preview LEDs and offset 90, up to 10 colours fit, and 11 fail here.
    if (colors.size() > session.preview_led_count - offset) return std::unexpected(std::string(COLORS_OUT_OF_RANGE));
    first_colors = !session.colors.has_value();
    // The session keeps a copy, so `colors` can still be moved into the returned update.
    session.colors = colors;
    // The preview count is copied at the time of the update, so the overlay describes the window
    // these colours were written for.
    session.colors_led_count = session.preview_led_count;
    session.colors_offset = offset;
    session.last_keepalive = clock_();
    preview_led_count = session.preview_led_count;
  }
  // Only the change from no colours to some colours is announced, since that is what changes
  // needs_runner; later updates do not notify.
  if (first_colors) notify_change(port);
  return PreviewUpdate{std::move(colors), preview_led_count, offset};
}

std::expected<void, std::string> LedEditPreviewManager::keepalive_session(std::string_view port,
                                                                          std::string_view output_id,
                                                                          std::string_view session_id) {
  std::unique_lock lock(sessions_mutex_);
  auto found = find_session(port, output_id, session_id);
  if (!found) return std::unexpected(std::move(found).error());
  (*found)->second.last_keepalive = clock_();
  return {};
}

std::expected<OutputLedEditSession, std::string> LedEditPreviewManager::end_session(std::string_view port,
                                                                                    std::string_view output_id,
                                                                                    std::string_view session_id) {
  OutputLedEditSession removed;
  {
    std::unique_lock lock(sessions_mutex_);
    auto found = find_session(port, output_id, session_id);
    if (!found) return std::unexpected(std::move(found).error());
    // The session is moved out before erase because erase invalidates the iterator.
    removed = std::move((*found)->second);
    sessions_.erase(*found);
  }
  // The notification comes after the lock is released, so the callback can read the table again.
  notify_change(port);
  return removed;
}

void LedEditPreviewManager::update_session_original(std::string_view port, std::string_view output_id,
                                                    std::uint64_t led_count) {
  std::unique_lock lock(sessions_mutex_);
  const auto found = sessions_.find(OutputKeyView(port, output_id));
  // An output without an open session is ignored.
  if (found != sessions_.end()) found->second.restore_led_count = led_count;
}

std::vector<OutputLedEditSession> LedEditPreviewManager::take_expired_sessions(std::string_view port, Instant now) {
  std::vector<OutputLedEditSession> expired;
  std::unique_lock lock(sessions_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Only sessions of the given port are taken; the keys of other ports stay even when their
    // keepalive has expired.
    if (it->first.first == port && keepalive_expired(it->second.last_keepalive, now)) {
      expired.push_back(std::move(it->second));
      // erase returns the next iterator, which keeps the loop valid while elements are removed.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::optional<OutputLedEditSession> LedEditPreviewManager::session(std::string_view port,
                                                                   std::string_view output_id) const {
  std::shared_lock lock(sessions_mutex_);
  const auto found = sessions_.find(OutputKeyView(port, output_id));
  if (found == sessions_.end()) return std::nullopt;
  // The caller gets a copy, so it stays valid after the shared lock is dropped.
  return found->second;
}

void LedEditPreviewManager::set_on_change(ChangeCallback callback) {
  ChangeCallback previous;
  {
    std::unique_lock lock(callback_mutex_);
    // The replaced callback is held in `previous` and destroyed when the function returns, after
    // the write lock has been released.
    previous = std::exchange(on_change_, std::move(callback));
  }
}

void LedEditPreviewManager::notify_change(std::string_view port) const {
  std::shared_lock lock(callback_mutex_);
  // The port is wrapped into a list of one, which is what the callback's signature expects.
  if (on_change_) on_change_({std::string(port)});
}

void LedEditPreviewManager::set_clock(Clock clock) {
  // clock_ is read under sessions_mutex_ in every session method, so it is replaced under the
  // write side of that lock.
  std::unique_lock lock(sessions_mutex_);
  clock_ = std::move(clock);
}

bool LedEditPreviewManager::needs_runner(std::string_view port, const config::DeviceConfig&) const {
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [key, session] : sessions_) {
    // Only the presence of colours is tested, so the empty list that begin_led_edit_preview stores
    // also counts; the config is not consulted.
    if (key.first == port && session.colors) return true;
  }
  return false;
}

}  // namespace manager::edit_preview
