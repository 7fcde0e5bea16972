#pragma once

// Short notices on the user's desktop, shown by the desktop's "notify-send" command. The call
// returns once the command has started; whether the notice is shown is not checked.

#include <expected>
#include <string>
#include <string_view>

namespace system_notification {

// Shows a notice with this title and body (UTF-8). Fails only when "notify-send" cannot be
// started: "failed to spawn notify-send: <system error>".
std::expected<void, std::string> show(std::string_view title, std::string_view body);

namespace platform {

// The Linux implementation behind `show`.
std::expected<void, std::string> show(std::string title, std::string body);

}  // namespace platform

}  // namespace system_notification
