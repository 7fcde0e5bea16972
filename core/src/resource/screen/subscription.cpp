/*
 * Keeps a display's capturer referenced through the capture manager and turns each capture into a
 * cached frame plus a sampled grid. create and capture_with_metadata do their manager work inside
 * with_manager, so every manager access happens under the capture lock, and a lock failure comes
 * back as a backend error. A subscription stores the capture generation it last saw and the serial
 * of the entry it references. When the generation moves on it acquires again, and release drops
 * the reference only while the manager's entry still carries that serial. Sampling is skipped when
 * neither the frame nor the caller's grid, region or display keys changed.
 */
#include "resource/screen/subscription.h"

#include <algorithm>

#include "resource/screen/limits.h"
#include "util/siphash.h"
#include "util/try.h"

namespace screen {
namespace {

// Tags a lock failure's message with the capture lock, giving the error with_manager returns when
// with_lock itself fails.
ScreenCaptureError lock_error(std::string message) {
  return ScreenCaptureError::BackendError{"capture lock", std::move(message)};
}

// Runs fn(manager) under the capture lock; a lock failure becomes a backend error.
template <class T, class F>
std::expected<T, ScreenCaptureError> with_manager(F&& fn) {
  // with_lock gives an outer result for the lock; its value is fn's own expected, passed on
  // unchanged, so fn's errors and lock errors reach the caller as one type.
  auto result = capture_manager().with_lock(std::forward<F>(fn));
  if (!result) return std::unexpected(lock_error(std::move(result).error()));
  return std::move(*result);
}

}  // namespace

// Feeds the geometry and the byte count ahead of the pixels, so the hash depends on the frame's
// layout as well as its bytes.
std::uint64_t CachedFrameData::frame_hash(const CapturedFrame& frame) {
  util::SipHasher13 hasher;
  hasher.update_u32(frame.width);
  hasher.update_u32(frame.height);
  hasher.update_u64(frame.stride);
  hasher.update_u32(frame.source_width);
  hasher.update_u32(frame.source_height);
  hasher.update_u64(frame.pixels.size());
  hasher.update(frame.pixels);
  return hasher.finish();
}

// The hash is computed on every call because it must be stored whenever the frame is taken. A
// first frame always counts as changed because has_frame starts false.
bool CachedFrameData::update_from(const CapturedFrame& frame) {
  const std::uint64_t new_hash = frame_hash(frame);
  if (has_frame && width == frame.width && height == frame.height && stride == frame.stride &&
      source_width == frame.source_width && source_height == frame.source_height && hash == new_hash) {
    return false;
  }
  width = frame.width;
  height = frame.height;
  stride = frame.stride;
  source_width = frame.source_width;
  source_height = frame.source_height;
  hash = new_hash;
  has_frame = true;
  pixels.assign(frame.pixels.begin(), frame.pixels.end());
  // After a wrap from the maximum the counter skips 0, the value a new LastSampling starts with,
  // so a wrapped counter cannot match it.
  if (++sequence == 0) sequence = 1;
  return true;
}

// Reads the generation and acquires under the same lock, so the subscription is tagged with the
// generation in force when its reference was taken. A failed acquire returns through TRY, and no
// subscription exists to release anything.
std::expected<ScreenSubscription, ScreenCaptureError> ScreenSubscription::create(std::size_t display_index) {
  return with_manager<ScreenSubscription>(
      [&](ScreenCaptureManager& manager) -> std::expected<ScreenSubscription, ScreenCaptureError> {
        const std::uint64_t generation = CAPTURE_GEN.load();
        const std::uint64_t serial = TRY(manager.acquire(display_index));
        return ScreenSubscription(display_index, generation, serial);
      });
}

// The moved-from object is left with serial 0, so its destructor's release returns at once and the
// reference is released only once.
ScreenSubscription::ScreenSubscription(ScreenSubscription&& other) noexcept
    : cache_(std::move(other.cache_)),
      display_index_(other.display_index_),
      generation_(other.generation_),
      serial_(std::exchange(other.serial_, 0)) {}

// Releases this object's own reference before taking over the other's. The self check keeps a
// self-move from releasing the reference it is meant to keep.
ScreenSubscription& ScreenSubscription::operator=(ScreenSubscription&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::move(other.cache_);
    display_index_ = other.display_index_;
    generation_ = other.generation_;
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

ScreenSubscription::~ScreenSubscription() { release(); }

void ScreenSubscription::release() {
  // Clears serial_ before taking the lock, so any later call returns at once whatever the lock
  // does.
  if (serial_ == 0) return;
  const std::uint64_t serial = std::exchange(serial_, 0);
  (void)capture_manager().with_lock([&](ScreenCaptureManager& manager) {
    // Only a reference this subscription still holds: after a generation change or a removal the
    // index's entry, if any, belongs to other subscriptions.
    if (manager.serial_of(display_index_) == serial) manager.release(display_index_);
  });
}

std::expected<bool, ScreenCaptureError> ScreenSubscription::capture_with_metadata(const SamplingRequest& request,
                                                                                  LastSampling& last) {
  return with_manager<bool>([&](ScreenCaptureManager& manager) -> std::expected<bool, ScreenCaptureError> {
    // On a generation change the cache is marked empty, so the next update_from counts as changed
    // and the grid is sampled again.
    const std::uint64_t generation = CAPTURE_GEN.load();
    if (generation != generation_) {
      // A reference that survived (the table was not emptied since it was taken) is kept.
      if (serial_ == 0 || manager.serial_of(display_index_) != serial_) {
        // Cleared before acquiring, so if acquire fails the subscription holds no serial and
        // release cannot drop an entry it does not own.
        serial_ = 0;
        serial_ = TRY(manager.acquire(display_index_));
      }
      generation_ = generation;
      cache_.has_frame = false;
    }

    DisplayCapturer* capturer = manager.find(display_index_);
    // No capturer at this index is reported as false, and the cells are left as they were.
    if (capturer == nullptr) return false;
    auto frame = capturer->capture();
    if (!frame) {
      // An InvalidState error removes the display's entry from the manager before the error is
      // returned, and the cells stay untouched.
      if (frame.error().is<ScreenCaptureError::InvalidState>()) manager.remove(display_index_);
      return std::unexpected(std::move(frame).error());
    }
    const bool changed = cache_.update_from(*frame);

    const std::pair<std::size_t, std::size_t> grid{request.columns, request.rows};
    // Nothing that shapes the cells moved: same stored frame, grid size, region key and display
    // key. For example, a repeated frame with the same 20 x 10 request returns true without
    // writing a cell.
    if (!changed && cache_.sequence == last.sequence && last.grid == grid && request.region_key == last.region_key &&
        request.display_key == last.display_key) {
      return true;
    }
    // Zero sizes are raised to 1 so that bounds_in_frame and the sampler never receive a zero
    // dimension or stride.
    const std::uint32_t w = std::max<std::uint32_t>(cache_.width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(cache_.height, 1);
    const std::size_t stride = std::max<std::size_t>(cache_.stride, 1);
    // The reference size is chosen in this order: the source size when the frame reports one, then
    // the caller's display size, then the frame's own size. For example, a 960 x 540 frame with a
    // 1920 x 1080 source passes 1920 x 1080 as the reference and 960 x 540 as the frame size.
    std::pair<std::uint32_t, std::uint32_t> reference{w, h};
    if (cache_.source_width != 0 && cache_.source_height != 0) {
      reference = {cache_.source_width, cache_.source_height};
    } else if (request.reference_size) {
      reference = *request.reference_size;
    }
    const interface::PixelRect rect = request.region.bounds_in_frame(reference.first, reference.second, w, h);
    sample_bgra_grid(cache_.pixels, stride, request.columns, request.rows, rect, request.cells, request.outside);
    // These fields are recorded only after a sampling, so the skip test above compares against
    // what the cells really hold.
    last.sequence = cache_.sequence;
    last.grid = grid;
    last.region_key = request.region_key;
    last.display_key = request.display_key;
    return true;
  });
}

}  // namespace screen
