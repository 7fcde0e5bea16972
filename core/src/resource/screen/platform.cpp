/*
 * Chooses the process's capture back end lazily, on first use, and keeps it in a mutex-guarded
 * slot that install_platform can replace.
 */
#include "resource/screen/platform.h"

#include <cstdlib>
#include <mutex>

#include "resource/screen/wayland.h"
#include "resource/screen/x11.h"

namespace screen {
namespace {

// The platform of a session without a display we can capture: its display list fails.
class NoDisplayPlatform final : public CapturePlatform {
 public:
  explicit NoDisplayPlatform(PlatformError why) : why_(std::move(why)) {}
  // Returns the reason detection failed, so display-list callers see why no display is usable.
  std::expected<std::vector<PlatformDisplay>, PlatformError> list_displays() override { return std::unexpected(why_); }
  std::expected<GrabbedImage, PlatformError> grab(std::size_t) override {
    return std::unexpected(PlatformError{0, "no display"});
  }

 private:
  PlatformError why_;
};

// An empty value counts as unset.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::shared_ptr<CapturePlatform> detect_platform() {
  PlatformError why{0, "neither WAYLAND_DISPLAY nor DISPLAY is set"};
  if (is_set("WAYLAND_DISPLAY")) {
    auto wayland = WaylandPlatform::connect();
    // A failed Wayland connection still falls through to X11 when DISPLAY is set; its error is
    // kept only for the no-display case.
    if (wayland) return std::move(*wayland);
    why = std::move(wayland.error());
  }
  if (is_set("DISPLAY")) return std::make_shared<X11Platform>();
  return std::make_shared<NoDisplayPlatform>(std::move(why));
}

struct PlatformSlot {
  std::mutex mutex;
  std::shared_ptr<CapturePlatform> platform;
};

PlatformSlot& slot() {
  static PlatformSlot instance;
  return instance;
}

}  // namespace

std::shared_ptr<CapturePlatform> current_platform() {
  PlatformSlot& s = slot();
  std::lock_guard lock(s.mutex);
  // Detection runs under the mutex, so concurrent first callers share one platform; a null
  // installed platform is detected again here.
  if (!s.platform) s.platform = detect_platform();
  return s.platform;
}

void install_platform(std::shared_ptr<CapturePlatform> platform) {
  PlatformSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.platform = std::move(platform);
}

}  // namespace screen
