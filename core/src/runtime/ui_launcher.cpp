/*
 * Finds and starts the separate user-interface program. spawn_ui builds the candidate list (the
 * "frontendPath" from app.json, then "corvane" beside the service's executable), with duplicates
 * dropped by push_launch_candidate. It tries each candidate through spawn_ui_process until one
 * starts and joins the failures into one error. open_ui and request_ui_shutdown differ only in the
 * arguments they pass. A bad, missing or unreadable "frontendPath" is logged or ignored, and the
 * sibling executable is still tried.
 */
#include "runtime/ui_launcher.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "interface/identity.h"
#include "logging/logging.h"
#include "record/record.h"
#include "util/atomic_file.h"
#include "util/child_process.h"

namespace runtime {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::runtime::ui_launcher";

// The part of "app.json" read here; its other keys belong to the user-interface program.
struct AppConfigFrontend {
  // Optional so that an app.json without the key still parses.
  std::optional<std::string> frontend_path;
};

// Puts the separator only between parts: {"a","b"} with "; " gives "a; b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

}  // namespace runtime

// Maps the JSON key "frontendPath" onto the field for record::from_text.
template <>
struct record::Record<runtime::AppConfigFrontend> {
  static constexpr std::string_view name = "AppConfigFrontend";
  static constexpr auto fields = std::tuple{field("frontendPath", &runtime::AppConfigFrontend::frontend_path)};
};

namespace runtime {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link, no sibling "corvane" candidate is offered.
  if (ec) return std::nullopt;
  return path;
}

bool is_launchable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // stat follows links, so a link to an executable regular file qualifies; 0111 accepts an execute
  // bit for owner, group or others, and a directory fails S_ISREG.
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

void push_launch_candidate(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  const auto resolved = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    // canonical fails for a path that does not exist, and such a path is then compared as written.
    return ec ? p : canonical;
  };
  const auto candidate = resolved(path);
  for (const auto& listed : list) {
    if (resolved(listed) == candidate) return;  // path equality compares component by component
  }
  // The path is stored as given, not in its resolved form.
  list.push_back(path);
}

UiLauncher::UiLauncher(std::filesystem::path shared_config_dir, std::uint16_t ws_port,
                       CurrentExecutable current_executable)
    : shared_config_dir_(std::move(shared_config_dir)),
      ws_port_(ws_port),
      current_executable_(std::move(current_executable)) {}

std::expected<void, std::string> UiLauncher::open_ui() const {
  return spawn_ui({"--ws-port", std::to_string(ws_port_)});
}

std::expected<void, std::string> UiLauncher::request_ui_shutdown() const { return spawn_ui({"--core-shutdown-ui"}); }

std::expected<std::optional<std::filesystem::path>, std::string> UiLauncher::resolve_frontend_path_from_app_config()
    const {
  const auto config_path = app_config_path();
  // An unreadable or absent app.json is a normal "none", not an error.
  if (!util::metadata_readable(config_path)) return std::nullopt;
  auto text = util::read_file_bytes(config_path);
  if (!text) return std::unexpected(fmt::format("Failed to read app config '{}': {}", config_path.string(), text.error()));
  auto config = record::from_text<AppConfigFrontend>(*text);
  if (!config) {
    return std::unexpected(fmt::format("Failed to parse app config '{}': {}", config_path.string(), config.error()));
  }
  if (!config->frontend_path) return std::nullopt;
  // A value that is empty or only white space counts as not set.
  const std::string_view trimmed = interface::trim_white_space(*config->frontend_path);
  if (trimmed.empty()) return std::nullopt;
  const std::filesystem::path path(trimmed);
  if (!path.is_absolute()) {
    logging::warn(LOG_TARGET, "frontendPath must be an absolute path", {{"path", path}});
    return std::nullopt;
  }
  if (!is_launchable(path)) {
    logging::warn(LOG_TARGET, "frontendPath in app.json is not a launchable frontend executable", {{"path", path}});
    return std::nullopt;
  }
  return path;
}

std::vector<std::filesystem::path> UiLauncher::resolve_ui_launch_candidates() const {
  std::vector<std::filesystem::path> candidates;
  auto configured = resolve_frontend_path_from_app_config();
  // A read or parse error is only logged; the sibling executable is still considered.
  if (!configured) {
    logging::warn(LOG_TARGET, "failed to read frontendPath", {{"err", configured.error()}});
  } else if (*configured) {
    push_launch_candidate(candidates, **configured);
  }
  // An empty current_executable_ function, or a path without a parent, skips the sibling
  // candidate.
  if (const auto exe = current_executable_ ? current_executable_() : std::nullopt; exe && exe->has_parent_path()) {
    const auto beside = exe->parent_path() / "corvane";
    if (is_launchable(beside)) push_launch_candidate(candidates, beside);
  }
  return candidates;
}

std::expected<void, std::string> UiLauncher::spawn_ui(const std::vector<std::string>& args) const {
  const auto candidates = resolve_ui_launch_candidates();
  if (candidates.empty()) {
    return std::unexpected(fmt::format(
        "Failed to resolve frontend path from '{}' and no launchable frontend executable was found",
        app_config_path().string()));
  }
  std::vector<std::string> failures;
  // Stops at the first start; otherwise the error lists every attempt, such as "'/a': ...; '/b':
  // ...".
  for (const auto& candidate : candidates) {
    auto started = spawn_ui_process(candidate, args);
    if (started) return {};
    failures.push_back(fmt::format("'{}': {}", candidate.string(), started.error()));
  }
  return std::unexpected(fmt::format("Failed to launch frontend executable(s): {}", join(failures, "; ")));
}

std::expected<void, std::string> UiLauncher::spawn_ui_process(const std::filesystem::path& path,
                                                              const std::vector<std::string>& args) {
  util::ChildProcessSpec spec;
  spec.program = path.string();
  spec.args = args;
  // The program starts in its own directory with the null device on its streams; the pid is only
  // logged and never waited for.
  spec.working_dir = path.parent_path();
  spec.streams = util::ChildStreams::Null;
  auto pid = util::spawn_detached(spec);
  if (!pid) {
    std::string error = fmt::format("Failed to launch UI '{}': {}", path.string(), pid.error());
    logging::warn(LOG_TARGET, "frontend launch attempt failed", {{"path", path}, {"err", error}});
    return std::unexpected(std::move(error));
  }
  logging::info(LOG_TARGET, "ui process launched",
                {{"ui_pid", static_cast<std::int64_t>(*pid)}, {"ui_path", path}, {"args", join(args, " ")}});
  return {};
}

}  // namespace runtime
