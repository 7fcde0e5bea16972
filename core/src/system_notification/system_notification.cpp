#include "system_notification/system_notification.h"

#include <utility>

#include "util/child_process.h"

namespace system_notification {

std::expected<void, std::string> show(std::string_view title, std::string_view body) {
  return platform::show(std::string(title), std::string(body));
}

namespace platform {

std::expected<void, std::string> show(std::string title, std::string body) {
  // "--" ends the options: a body that starts with a program name such as "-foo" stays text.
  util::ChildProcessSpec spec{
      .program = "notify-send",
      .args = {"-a", "Corvane", "-u", "normal", "--", std::move(title), std::move(body)},
      .working_dir = std::nullopt,
      .streams = util::ChildStreams::Inherit,
  };
  if (auto started = util::spawn_detached(spec); !started) {
    return std::unexpected("failed to spawn notify-send: " + started.error());
  }
  return {};
}

}  // namespace platform

}  // namespace system_notification
