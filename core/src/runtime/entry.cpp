/*
 * Parses the command line, resolves the per-user XDG directories and the control port, and runs
 * the two startup waits: polling for an already running service and waiting for the runtime's
 * readiness message. The environment comes in as an EnvLookup, so callers can pass process_env or
 * a substitute; only process_env reads the real environment. Every failure returns the text for
 * standard error instead of throwing.
 */
#include "runtime/entry.h"

#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace runtime::entry {

namespace {

// Any of these ends parsing with an error that names the option; options that are neither listed
// here nor recognised below are skipped silently.
constexpr std::string_view RETIRED_OPTIONS[] = {"--log-dir", "--config-dir", "--disable-pause-mode",
                                                "--bundled-plugins-only"};
constexpr std::string_view SPACES = " \t\r\n\f\v";

// An empty or all-whitespace input gives an empty string; " app \n" becomes "app".
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(SPACES);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(SPACES) - begin + 1));
}

std::optional<std::filesystem::path> xdg_dir(const EnvLookup& env, std::string_view variable,
                                             const std::filesystem::path& under_home) {
  // An empty or relative XDG value is treated like a missing one and falls through to the HOME
  // fallback.
  if (auto value = env(variable); value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
    return std::filesystem::path(*value);
  }
  // With HOME=/home/u and XDG_CONFIG_HOME unset, this gives /home/u/.config; with neither variable
  // set, there is no directory.
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  // Arguments are checked in order, so a later --app-id overwrites an earlier one, and a retired
  // option anywhere fails the whole parse.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    for (auto retired : RETIRED_OPTIONS) {
      if (arg == retired) {
        return std::unexpected(fmt::format("{} is no longer supported; pass --app-id and optional --simple instead", arg));
      }
    }
    if (arg == "--app-id") {
      if (i + 1 == args.size()) return std::unexpected("--app-id requires a value");
      // The pre-increment consumes the value, so it is never examined as an option; "--app-id
      // --simple" takes "--simple" as the id.
      line.app_id = trimmed(args[++i]);
      if (line.app_id.empty()) return std::unexpected("app id cannot be empty");
      // The check runs after trimming and refuses separators and the dot entries; an inner space,
      // as in "my app", passes.
      if (line.app_id == "." || line.app_id == ".." || line.app_id.find_first_of("/:\\") != std::string::npos) {
        return std::unexpected(fmt::format("app id '{}' is not a valid directory name", line.app_id));
      }
    } else if (arg == "--simple") {
      line.simple = true;
    } else if (arg == "--crash-test") {
      line.crash_test = true;
    }
  }
  return line;
}

std::optional<std::filesystem::path> user_config_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<control::ControlAddress, std::string> control_address(const EnvLookup& env) {
  auto address = control::CONTROL_ADDR;
  const auto text = env("CORVANE_CONTROL_PORT");
  // An unset variable keeps the default; a set but empty value fails below because from_chars
  // reads no digits.
  if (!text) return address;
  unsigned port = 0;
  const auto* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, port);
  // stop != end rejects trailing text such as "8080x"; "70000" fails the upper bound, and a value
  // too large for unsigned sets an error.
  if (error != std::errc{} || stop != end || port == 0 || port > 65535) {
    return std::unexpected(fmt::format("invalid CORVANE_CONTROL_PORT '{}': expected a port from 1 to 65535", *text));
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

std::optional<std::uint16_t> try_attach_existing_core(const std::filesystem::path& shared_config_dir,
                                                      profile::RuntimeProfile profile, std::chrono::milliseconds limit,
                                                      const control::ControlAddress& address) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The ping runs before the deadline check, so a zero limit still makes one attempt, and the
    // total can exceed the limit by up to one attempt plus one pause.
    if (auto answer = control::request_ping_for_profile(350ms, shared_config_dir, profile, address)) return answer->ws_port;
    if (std::chrono::steady_clock::now() - started >= limit) return std::nullopt;
    std::this_thread::sleep_for(120ms);
  }
}

std::expected<std::uint16_t, std::string> await_readiness(util::channel::Receiver<Readiness>& readiness,
                                                          std::chrono::milliseconds timeout,
                                                          const util::channel::Sender<RuntimeCommand>& commands) {
  auto got = readiness.recv_timeout(timeout);
  if (!got) {
    // Disconnected means no sender is left, so no shutdown command is sent in that case.
    if (got.error() == util::channel::RecvTimeoutError::Disconnected) {
      return std::unexpected("Runtime startup channel disconnected");
    }
    (void)commands.send(Shutdown{});
    return std::unexpected("Timed out waiting for core runtime to start");
  }
  if (auto* error = std::get_if<std::string>(&*got)) return std::unexpected(*error);
  return std::get<RuntimeReady>(*got).ws_port;
}

}  // namespace runtime::entry
