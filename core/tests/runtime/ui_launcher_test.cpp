/*
 * Tests UiLauncher, which picks a frontend program from app.json's frontendPath or from the
 * program beside the service executable. It starts that program with its standard streams on
 * /dev/null and can also ask it to shut down. The fixture lays out a config directory, a service
 * directory and a runs directory under a temporary root. Fake frontends are shell scripts that
 * record their arguments, working directory and stream targets in files named by a tag, and
 * wait_for_run polls for those files. The tests cover the command line, candidate order and
 * deduplication, fallback when a start fails, and the error texts when nothing can start.
 */
#include "runtime/ui_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/child_processes.h"
#include "kit/files.h"
#include "logging/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a fake user interface saw when it ran.
struct UiRun {
  // args holds the NUL-separated arguments. cwd is the script's working directory. The two targets
  // are where file descriptors 0 and 1 pointed, read through readlink.
  std::vector<std::string> args;
  std::string cwd;
  std::string stdin_target;
  std::string stdout_target;
};

// A temporary layout: the shared configuration directory, the service's own directory, and fake
// user-interface programs that record each run in a file of their own.
class UiLauncherTest : public ::testing::Test {
 protected:
  fs::path config_dir() const { return root.path() / "config"; }
  fs::path service_dir() const { return root.path() / "bin"; }
  fs::path beside() const { return service_dir() / "corvane"; }
  fs::path runs_dir() const { return root.path() / "runs"; }

  void SetUp() override {
    fs::create_directories(config_dir());
    fs::create_directories(service_dir());
    fs::create_directories(runs_dir());
  }

  runtime::UiLauncher launcher(std::uint16_t port = 4242) const {
    // The executable lookup reports service_dir()/"corvane-core", so the fallback candidate
    // beside() lies in that same directory.
    return runtime::UiLauncher(config_dir(), port, [this] { return service_dir() / "corvane-core"; });
  }

  // A program that records its arguments (NUL-separated), working directory and streams under `tag`.
  void write_fake_ui(const fs::path& path, const std::string& tag) const {
    fs::create_directories(path.parent_path());
    const auto out = (runs_dir() / tag).string();
    // Arguments go to a .tmp file that is renamed to .args only after the .env file is written.
    // When wait_for_run sees .args, both files are therefore complete.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\0' \"$@\" > '" << out << ".tmp'\n"
                        << "printf '%s\\n' \"$(pwd)\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" > '"
                        << out << ".env'\n"
                        << "mv '" << out << ".tmp' '" << out << ".args'\n";
    fs::permissions(path, fs::perms(0755));
  }

  // A file with an execute bit that cannot be started.
  static void write_broken_program(const fs::path& path) {
    // The execute bit is set, but the interpreter named on the first line does not exist, so
    // starting the file fails.
    std::ofstream(path) << "#!/nonexistent/interpreter\n";
    fs::permissions(path, fs::perms(0755));
  }

  void write_app_json(const std::string& text) const { std::ofstream(config_dir() / "app.json") << text; }

  // Polls every 5 ms for up to 10 seconds and returns nullopt if the .args file never appears.
  std::optional<UiRun> wait_for_run(const std::string& tag) const {
    const auto args_file = runs_dir() / (tag + ".args");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(args_file)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    UiRun run;
    const std::string bytes = test_support::read_file(args_file);
    // Every argument is followed by a NUL, so each find yields one whole argument. For example,
    // "--ws-port\0" followed by "4242\0" gives two entries, and nothing trails the last NUL.
    for (std::size_t from = 0, end; (end = bytes.find('\0', from)) != std::string::npos; from = end + 1) {
      run.args.push_back(bytes.substr(from, end - from));
    }
    std::ifstream env(runs_dir() / (tag + ".env"));
    // The three lines are read in the order the script printed them: directory, stdin target,
    // stdout target.
    std::getline(env, run.cwd);
    std::getline(env, run.stdin_target);
    std::getline(env, run.stdout_target);
    return run;
  }

  bool ran(const std::string& tag) const { return fs::exists(runs_dir() / (tag + ".args")); }

  test_support::TempDir root;
};

TEST_F(UiLauncherTest, OpensAndClosesTheConfiguredProgramInItsOwnDirectoryWithoutTerminal) {
  const auto ui = root.path() / "ui" / "my-ui";
  write_fake_ui(ui, "open");
  // The path carries leading spaces and a trailing tab, and unrelated keys sit beside it. The
  // launch must trim the blanks and ignore the other keys.
  write_app_json("{\"localePreference\": \"de\", \"frontendPath\": \"  " + ui.string() + "\\t\", \"other\": [1]}");
  logging::CaptureSink logs(logging::Level::Info);

  ASSERT_TRUE(launcher(4242).open_ui());
  const auto run = wait_for_run("open");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"--ws-port", "4242"}));
  // The program runs in its own directory, not the test's.
  EXPECT_EQ(run->cwd, ui.parent_path().string());
  EXPECT_EQ(run->stdin_target, "/dev/null");
  EXPECT_EQ(run->stdout_target, "/dev/null");

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "ui process launched");
  EXPECT_EQ(records[0].field_text("ui_path"), ui.string());
  EXPECT_EQ(records[0].field_text("args"), "--ws-port 4242");
  EXPECT_TRUE(records[0].field_text("ui_pid"));

  // The script is rewritten under a new tag, so the shutdown request's run leaves its own files
  // apart from the launch's.
  write_fake_ui(ui, "close");
  ASSERT_TRUE(launcher().request_ui_shutdown());
  const auto close = wait_for_run("close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->args, std::vector<std::string>{"--core-shutdown-ui"});
  // Both started processes must have been reaped, leaving no zombie children.
  EXPECT_TRUE(kit::zombie_children().empty());
}

// Each unusable frontendPath leaves beside() as the only candidate. Absent, null or blank values
// stay silent; other values log exactly one warning with a field whose value starts with the given
// prefix.
TEST_F(UiLauncherTest, UnusableFrontendPathsFallBackToTheProgramBesideTheService) {
  write_fake_ui(beside(), "beside");
  fs::create_directories(root.path() / "a-directory");
  std::ofstream(root.path() / "not-executable") << "#!/bin/sh\n";
  fs::permissions(root.path() / "not-executable", fs::perms(0644));
  struct Case {
    const char* name;
    std::optional<std::string> app_json;
    const char* warning;  // none: nothing logged
    const char* field;
    std::string value_prefix;
  };
  const Case cases[] = {
      {"no app.json", std::nullopt, nullptr, nullptr, ""},
      {"no key", "{\"localePreference\": \"en\"}", nullptr, nullptr, ""},
      {"null", "{\"frontendPath\": null}", nullptr, nullptr, ""},
      {"blanks only", "{\"frontendPath\": \"   \"}", nullptr, nullptr, ""},
      {"relative", "{\"frontendPath\": \"corvane\"}", "frontendPath must be an absolute path", "path", "corvane"},
      {"directory", "{\"frontendPath\": \"" + (root.path() / "a-directory").string() + "\"}",
       "frontendPath in app.json is not a launchable frontend executable", "path", (root.path() / "a-directory").string()},
      {"no execute bit", "{\"frontendPath\": \"" + (root.path() / "not-executable").string() + "\"}",
       "frontendPath in app.json is not a launchable frontend executable", "path",
       (root.path() / "not-executable").string()},
      {"missing file", "{\"frontendPath\": \"/nonexistent/ui\"}",
       "frontendPath in app.json is not a launchable frontend executable", "path", "/nonexistent/ui"},
      {"not JSON", "{frontendPath", "failed to read frontendPath", "err",
       "Failed to parse app config '" + (config_dir() / "app.json").string() + "': "},
      {"key twice", "{\"frontendPath\": null, \"frontendPath\": null}", "failed to read frontendPath", "err",
       "Failed to parse app config"},
      {"not text", "{\"frontendPath\": 7}", "failed to read frontendPath", "err", "Failed to parse app config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before every case, so "no app.json" really has none and no earlier case
    // leaks into the next.
    fs::remove(config_dir() / "app.json");
    if (c.app_json) write_app_json(*c.app_json);
    logging::CaptureSink logs(logging::Level::Warn);
    EXPECT_EQ(launcher().resolve_ui_launch_candidates(), std::vector<fs::path>{beside()});
    const auto records = logs.records();
    if (c.warning == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.warning);
    const auto value = records[0].field_text(c.field);
    ASSERT_TRUE(value);
    // Only a prefix is compared because the rest of the text, such as the parser's message,
    // varies.
    EXPECT_EQ(value->substr(0, c.value_prefix.size()), c.value_prefix);
  }
}

TEST_F(UiLauncherTest, TheSameFileThroughALinkIsOneCandidate) {
  write_fake_ui(beside(), "beside");
  fs::create_symlink(beside(), root.path() / "link-to-ui");
  write_app_json("{\"frontendPath\": \"" + (root.path() / "link-to-ui").string() + "\"}");
  // A link to the program beside the service counts as the same file and yields one candidate. The
  // configured path is kept as written, not replaced by its target.
  EXPECT_EQ(launcher().resolve_ui_launch_candidates(), std::vector<fs::path>{root.path() / "link-to-ui"});

  write_app_json("{\"frontendPath\": \"" + (service_dir() / ".." / "bin" / "corvane").string() + "\"}");
  // A path that reaches the same file through ".." also collapses to one candidate.
  EXPECT_EQ(launcher().resolve_ui_launch_candidates().size(), 1u);

  // A different file is a second candidate, after the configured one.
  const auto other = root.path() / "ui" / "other";
  write_fake_ui(other, "other");
  write_app_json("{\"frontendPath\": \"" + other.string() + "\"}");
  // The configured program comes first and the program beside the service second.
  EXPECT_EQ(launcher().resolve_ui_launch_candidates(), (std::vector<fs::path>{other, beside()}));
  ASSERT_TRUE(launcher().open_ui());
  EXPECT_TRUE(wait_for_run("other"));
  EXPECT_FALSE(ran("beside"));  // the first start ends the launch
}

// A configured program that cannot start logs one warning naming it, and the launch goes on to the
// fallback, which starts.
TEST_F(UiLauncherTest, AConfiguredProgramThatFailsToStartFallsBackAndBothFailuresAreListed) {
  const auto broken = root.path() / "broken-ui";
  write_broken_program(broken);
  write_app_json("{\"frontendPath\": \"" + broken.string() + "\"}");
  write_fake_ui(beside(), "beside");
  logging::CaptureSink logs(logging::Level::Warn);
  ASSERT_TRUE(launcher().open_ui());
  EXPECT_TRUE(wait_for_run("beside"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "frontend launch attempt failed");
  EXPECT_EQ(logs.records()[0].field_text("path"), broken.string());

  write_broken_program(beside());
  auto failed = launcher().open_ui();
  ASSERT_FALSE(failed);
  // With both candidates failing, the error lists each one as "'path': message", in candidate
  // order, joined by "; ". Only the prefix of each part is checked because the system's error text
  // follows it.
  const std::string prefix_a = "Failed to launch frontend executable(s): '" + broken.string() + "': Failed to launch UI '" +
                               broken.string() + "': ";
  EXPECT_EQ(failed.error().substr(0, prefix_a.size()), prefix_a);
  const std::string part_b = "; '" + beside().string() + "': Failed to launch UI '" + beside().string() + "': ";
  EXPECT_NE(failed.error().find(part_b), std::string::npos) << failed.error();
  EXPECT_TRUE(kit::zombie_children().empty());
}

// With no app.json and no program beside the service, opening and shutting down fail with the same
// message naming the config file.
TEST_F(UiLauncherTest, NothingLaunchableNamesTheAppConfig) {
  const std::string expected = "Failed to resolve frontend path from '" + (config_dir() / "app.json").string() +
                               "' and no launchable frontend executable was found";
  auto opened = launcher().open_ui();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), expected);
  auto closed = launcher().request_ui_shutdown();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), expected);

  // Without a known executable there is no program beside it either.
  runtime::UiLauncher blind(config_dir(), 1, [] { return std::optional<fs::path>(); });
  EXPECT_TRUE(blind.resolve_ui_launch_candidates().empty());
}

// The running test binary is found as an absolute path that is_launchable accepts.
TEST(UiLauncherExecutable, ProcSelfExeIsThisProgram) {
  const auto exe = runtime::current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(runtime::is_launchable(*exe));
}

}  // namespace
