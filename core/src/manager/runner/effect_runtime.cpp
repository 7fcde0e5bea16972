/*
 * Keeps the render state of one output or segment: the current effect with its picture, a possible
 * pending effect warmed up in a side buffer until it reports ready, and a cross-fade from the
 * previous picture. start_target_runtime builds the runtime. Each frame, ensure_updated compares
 * the latest request with it, then tick promotes a ready pending effect, renders or blends the
 * picture, and reports readiness or timeouts as switch events. Failed requests are remembered, so
 * an unchanged failing request is neither retried nor reported again.
 */
#include "manager/runner/effect_runtime.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace manager::runner {

namespace {

// The time from `since` to `now`, zero when `now` is earlier.
Duration since(Instant now, Instant since) { return now > since ? Duration(now - since) : Duration::zero(); }

interface::ElapsedTime elapsed_of(Duration duration) { return interface::ElapsedTime::from_duration(duration); }

// Whatever the channel answers is dropped, so a switch event that cannot be sent never stops the
// frame.
void send(const SwitchSender& events, SwitchEvent event) { (void)events.send(std::move(event)); }

}  // namespace

// An overflowing or zero product gives one pixel, so every buffer holds at least 3 bytes; for
// example 0 × 5 yields 1.
std::size_t pixel_count(std::uint64_t width, std::uint64_t height) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(width, height, &product) || product == 0) return 1;
  return static_cast<std::size_t>(product);
}

// Three bytes per pixel. Growing keeps the existing bytes and fills the added ones with zero
// (black).
void resize_pixels(PixelBuffer& buffer, std::size_t pixels) { buffer.resize(pixels * 3, 0); }

// Whole seconds and the nanosecond remainder are converted apart so the fraction keeps its float
// precision; 1.5 s gives 1 + 500000000 / 1e9 = 1.5.
float seconds_f32(Duration duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = (duration - whole).count();
  return static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
}

void blend_pixels(std::span<const std::uint8_t> next, std::span<const std::uint8_t> from, float t,
                  std::span<std::uint8_t> out) {
  const std::size_t count = std::min({next.size(), from.size(), out.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const float n = next[i];
    const float o = from[i];
    const float v = std::round((n - o) * t + o);
    out[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
}

// The turn-off effect is built without the catalog. Non-object params are replaced by an empty
// object.
std::expected<std::unique_ptr<interface::Effect>, std::string> TargetRuntime::create_configured_effect(
    const state::EffectCatalogProbe& catalog, std::string_view effect_id, std::uint64_t width, std::uint64_t height,
    const nlohmann::json& params) {
  if (effect_id == interface::turn_off_effect_id) return interface::make_turn_off_effect();
  auto effect = catalog.create_effect(effect_id);
  if (!effect) return std::unexpected(std::move(effect).error());
  (*effect)->resize(width, height);
  (*effect)->update_params(params.is_object() ? params : nlohmann::json::object());
  return effect;
}

// Both the picture and the fade source start black, so unless the transition is skipped the first
// effect fades in from black.
std::expected<TargetRuntime, std::string> TargetRuntime::create(const state::EffectCatalogProbe& catalog,
                                                                std::string effect_id, std::uint64_t width,
                                                                std::uint64_t height, Instant selected_at,
                                                                std::uint64_t revision, bool paused,
                                                                const nlohmann::json& params, Instant now,
                                                                bool skip_transition) {
  auto effect = create_configured_effect(catalog, effect_id, width, height, params);
  if (!effect) return std::unexpected(std::move(effect).error());
  TargetRuntime runtime;
  const std::size_t pixels = pixel_count(width, height);
  resize_pixels(runtime.frame, pixels);
  if (!skip_transition) {
    runtime.fade_from.emplace();
    resize_pixels(*runtime.fade_from, pixels);
  }
  runtime.fade_started_at = now;
  runtime.fade_duration = FADE_DURATION;
  runtime.effect_id = std::move(effect_id);
  runtime.effect = std::move(*effect);
  runtime.selected_at = selected_at;
  runtime.revision = revision;
  runtime.width = width;
  runtime.height = height;
  runtime.paused = paused;
  if (paused) runtime.paused_at = now;
  return runtime;
}

// A request's identity without its params or pause state, used to recognise a repeated failure.
FailedRequest failed_request_of(const TargetRenderRequest& request) {
  return FailedRequest{request.effect_id, request.selected_at, request.width, request.height, request.revision};
}

// Returns error text only when a newly asked-for effect cannot be created; every other outcome
// returns nothing.
std::optional<std::string> TargetRuntime::ensure_updated(const state::EffectCatalogProbe& catalog,
                                                         const TargetRenderRequest& request, Instant now,
                                                         const SwitchTarget& target, const SwitchSender& events,
                                                         bool skip_transition) {
  // Pause state follows the request on every call, whatever else changes.
  paused = request.paused;
  const auto params = [&] { return request.params.is_object() ? request.params : nlohmann::json::object(); };

  // Same effect, selection time and size means no switch: any warming or failed switch is dropped,
  // and only a new revision reapplies params.
  if (request.effect_id == effect_id && request.selected_at == selected_at && request.width == width &&
      request.height == height) {
    if (skip_transition) fade_from.reset();
    pending.reset();
    failed_request.reset();
    if (request.revision != revision) {
      revision = request.revision;
      effect->update_params(params());
    }
    return std::nullopt;
  }

  // A different request ends the readiness wait of the current effect, so it sends no Ready or
  // Failed event later.
  ready_wait_since.reset();
  FailedRequest asked = failed_request_of(request);
  // A changed revision makes a different FailedRequest, so only an identical request is skipped
  // here.
  if (failed_request == asked) return std::nullopt;
  failed_request.reset();

  // A repeat of the pending switch keeps the effect warming; once any request asks to skip the
  // transition, the skip stays.
  if (pending && pending->effect_id == request.effect_id && pending->selected_at == request.selected_at &&
      pending->width == request.width && pending->height == request.height) {
    pending->skip_transition = pending->skip_transition || skip_transition;
    if (request.revision != pending->revision) {
      pending->revision = request.revision;
      pending->effect->update_params(params());
    }
    return std::nullopt;
  }

  auto made = create_configured_effect(catalog, request.effect_id, request.width, request.height, request.params);
  // The failure is remembered and any earlier pending effect is dropped.
  if (!made) {
    std::string error = std::move(made).error();
    send(events, SwitchFailed{target, request.effect_id, error, request.revision});
    pending.reset();
    failed_request = std::move(asked);
    return error;
  }
  // A new pending effect replaces any other one, and its timeout counts from now.
  PendingEffect next;
  next.effect_id = request.effect_id;
  resize_pixels(next.buffer, pixel_count(request.width, request.height));
  next.selected_at = request.selected_at;
  next.requested_at = now;
  next.effect = std::move(*made);
  next.revision = request.revision;
  next.width = request.width;
  next.height = request.height;
  next.skip_transition = skip_transition;
  pending = std::move(next);
  return std::nullopt;
}

void TargetRuntime::tick(Instant now, const SwitchTarget& target, const SwitchSender& events) {
  // While paused the picture is left as it was; paused_at is kept from the first paused tick.
  if (paused) {
    if (!paused_at) paused_at = now;
    return;
  }
  // On resume the pause is added to paused_total, so effect time skips it.
  if (paused_at) {
    paused_total += since(now, *paused_at);
    paused_at.reset();
  }

  // Promotion waits for a pending effect that tick_pending marked ready on an earlier tick.
  if (pending && pending->ready) {
    PendingEffect promoted = std::move(*pending);
    pending.reset();
    PixelBuffer old_picture = std::move(frame);
    effect_id = std::move(promoted.effect_id);
    selected_at = promoted.selected_at;
    revision = promoted.revision;
    width = promoted.width;
    height = promoted.height;
    effect = std::move(promoted.effect);
    // The new effect's time counts from its own selection, so earlier pauses are cleared.
    paused_total = Duration::zero();
    paused_at.reset();
    const std::size_t pixels = pixel_count(width, height);
    // The pending buffer is never shown; its storage becomes the new, black picture.
    frame = std::move(promoted.buffer);
    std::fill(frame.begin(), frame.end(), 0);
    if (promoted.skip_transition) {
      fade_from.reset();
    } else {
      // The old picture is fitted to the new size byte for byte in flat order, extra bytes black,
      // and becomes the fade source.
      resize_pixels(old_picture, pixels);
      fade_from = std::move(old_picture);
      fade_started_at = now;
      fade_duration = FADE_DURATION;
    }
  }

  const std::size_t pixels = pixel_count(width, height);
  resize_pixels(frame, pixels);
  const auto elapsed = since(now, selected_at) - paused_total;
  const auto time = elapsed_of(elapsed);

  if (!fade_from) {
    effect->tick(time, frame);
  } else {
    resize_pixels(next_frame, pixels);
    effect->tick(time, next_frame);
    // The fade's elapsed share, capped at 1; a quarter of the fade duration in gives t = 0.25.
    const float t = fade_duration == Duration::zero()
                        ? 1.0f
                        : std::min(1.0f, seconds_f32(since(now, fade_started_at)) / seconds_f32(fade_duration));
    resize_pixels(*fade_from, pixels);
    blend_pixels(next_frame, *fade_from, t, frame);
    // After the fade the clean new picture becomes the frame; the blended buffer is left as
    // scratch for next_frame.
    if (t >= 1.0f) {
      fade_from.reset();
      std::swap(frame, next_frame);
    }
  }

  // Readiness is checked after the effect has ticked this frame.
  process_ready_events(now, target, events);
  tick_pending(now, target, events);
}

// Reports the outcome of a wait started by start_target_runtime once, Ready or a timeout failure,
// then ends the wait.
void TargetRuntime::process_ready_events(Instant now, const SwitchTarget& target, const SwitchSender& events) {
  if (!ready_wait_since) return;
  if (effect->is_ready()) {
    send(events, SwitchReady{target, effect_id, revision});
  } else if (since(now, *ready_wait_since) > SWITCH_TIMEOUT) {
    send(events, SwitchFailed{target, effect_id, std::string(SWITCH_TIMEOUT_ERROR), revision});
  } else {
    return;
  }
  ready_wait_since.reset();
}

// The pending effect ticks into its own buffer, which is never shown, with time since its
// selection and no pauses subtracted.
void TargetRuntime::tick_pending(Instant now, const SwitchTarget& target, const SwitchSender& events) {
  if (!pending || pending->ready) return;
  if (since(now, pending->requested_at) > SWITCH_TIMEOUT) {
    send(events, SwitchFailed{target, pending->effect_id, std::string(SWITCH_TIMEOUT_ERROR), pending->revision});
    // Remembering the timed-out request keeps ensure_updated from rebuilding the same effect on
    // the next frame.
    failed_request =
        FailedRequest{pending->effect_id, pending->selected_at, pending->width, pending->height, pending->revision};
    pending.reset();
    return;
  }
  resize_pixels(pending->buffer, pixel_count(pending->width, pending->height));
  pending->effect->tick(elapsed_of(since(now, pending->selected_at)), pending->buffer);
  if (pending->effect->is_ready()) {
    pending->ready = true;
    send(events, SwitchReady{target, pending->effect_id, pending->revision});
  }
}

// A creation failure is both sent as SwitchFailed and returned. An effect not yet ready starts the
// readiness wait checked by process_ready_events.
std::expected<TargetRuntime, std::string> start_target_runtime(const state::EffectCatalogProbe& catalog,
                                                               const TargetRenderRequest& request, Instant now,
                                                               const SwitchTarget& target,
                                                               const SwitchSender& events, bool skip_transition) {
  auto runtime = TargetRuntime::create(catalog, request.effect_id, request.width, request.height,
                                       request.selected_at, request.revision, request.paused, request.params, now,
                                       skip_transition);
  if (!runtime) {
    send(events, SwitchFailed{target, request.effect_id, runtime.error(), request.revision});
    return runtime;
  }
  if (runtime->effect->is_ready()) {
    send(events, SwitchReady{target, runtime->effect_id, runtime->revision});
  } else {
    runtime->ready_wait_since = now;
  }
  return std::move(*runtime);
}

}  // namespace manager::runner
