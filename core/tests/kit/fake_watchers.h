#pragma once

// Watch starters for the start-up discovery that start no thread: they count their starts, fail
// when told to, and keep the hot-plug callbacks so a test can raise a change or a resume itself.

#include <optional>
#include <string>

#include "manager/discovery/discovery.h"

namespace test_support {

struct FakeWatchers {
  std::optional<std::string> network_error;
  std::optional<std::string> usb_error;
  int network_starts = 0;
  int usb_starts = 0;
  resource::discovery::WatchCallback on_change;
  resource::discovery::WatchCallback on_resume;

  // Both watchers faked; the fake must outlive the start.
  manager::discovery::WatchStarters starters() {
    return {
        .network = [this](const manager::discovery::SharedManager&,
                          const event::SharedEventBroadcaster&) -> std::expected<void, std::string> {
          ++network_starts;
          if (network_error) return std::unexpected(*network_error);
          return {};
        },
        .usb = [this](resource::discovery::WatchCallback change,
                      resource::discovery::WatchCallback resume) -> std::expected<void, std::string> {
          ++usb_starts;
          if (usb_error) return std::unexpected(*usb_error);
          on_change = std::move(change);
          on_resume = std::move(resume);
          return {};
        },
    };
  }
};

}  // namespace test_support
