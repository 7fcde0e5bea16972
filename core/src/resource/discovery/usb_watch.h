#pragma once

// The hot-plug watch: calls `on_change` whenever a USB device, a serial terminal or a HID node
// comes, goes or changes, and `on_resume` when the machine wakes from sleep (where the platform
// reports that). The callbacks run on the watch's own thread, one at a time.

#include <expected>
#include <functional>
#include <string>

namespace resource::discovery {

using WatchCallback = std::function<void()>;

// Starts the watch of this platform; fails only when its thread cannot be started. The watch runs
// until the process ends.
std::expected<void, std::string> start_usb_watch(WatchCallback on_change, WatchCallback on_resume);

}  // namespace resource::discovery
