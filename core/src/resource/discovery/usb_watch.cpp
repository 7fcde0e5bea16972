#include "resource/discovery/usb_watch.h"

#include <memory>
#include <utility>

#include "resource/discovery/linux/uevent_watch.h"

namespace resource::discovery {

std::expected<void, std::string> start_usb_watch(WatchCallback on_change, WatchCallback on_resume) {
  // Shared, so that the platform watch and its thread hold the same callables.
  auto change = std::make_shared<WatchCallback>(std::move(on_change));
  auto resume = std::make_shared<WatchCallback>(std::move(on_resume));
  return linux::start_usb_watch([change] { (*change)(); }, [resume] { (*resume)(); });
}

}  // namespace resource::discovery
