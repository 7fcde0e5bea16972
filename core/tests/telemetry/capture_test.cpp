/*
 * Tests telemetry exception capture. One part is the process-wide panic hook, which turns panics
 * on named threads into PendingExceptionReport files in the telemetry_exceptions spool. The other
 * part is the report paths for frontend and runtime errors, with their rate limiter, spooling and
 * queueing. Panic tests run inside in_child, so the installed hook, the panics and any abort stay
 * in a forked child; the parent then reads the child's stderr and the spool directory.
 * ReportTest's SetUp fills the global telemetry state, allows capture, installs a client and sets
 * the enabled flag. Its TearDown undoes these in reverse, so global state does not carry over
 * between tests.
 */
#include "telemetry/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "kit/fake_capture_batch.h"
#include "kit/files.h"
#include "logging/logging.h"
#include "logging/panic.h"
#include "record/record.h"
#include "telemetry/client.h"
#include "telemetry/spool.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using exception::PendingExceptionReport;
using test_support::read_file;
using test_support::write_file;

// Reads spool files in sorted file-name order; tests index the result in the order the panics
// happened. A missing spool yields an empty vector, and a file that fails to parse fails the
// expectation and is skipped.
std::vector<PendingExceptionReport> spooled(const fs::path& dir) {
  std::vector<fs::path> files;
  const fs::path spool = dir / "telemetry_exceptions";
  if (fs::exists(spool)) {
    for (const auto& entry : fs::directory_iterator(spool)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<PendingExceptionReport> out;
  for (const auto& file : files) {
    auto report = record::from_text<PendingExceptionReport>(read_file(file));
    EXPECT_TRUE(report) << file;
    if (report) out.push_back(*report);
  }
  return out;
}

void write_consent(const fs::path& dir) {
  // A consent file with capture enabled and decided. Without it, as in the second panic test, the
  // hook writes no report until exception_capture_allowed is set.
  write_file(dir / "telemetry.json", R"({"distinctId":"d","enabled":true,"consentDecided":true})");
}

// Runs `body` in a forked child with its standard error in `stderr_file`; the child's exit status,
// or -1 when it had to be killed after 20 s (a hang).
int in_child(const fs::path& stderr_file, const std::function<void()>& body) {
  // The child sends file descriptor 2 to the file, runs body and leaves through _exit, so the
  // parent's test framework state is not run again in the child.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    body();
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  // Polls with WNOHANG every 5 ms so a hung child can be killed at the deadline instead of
  // blocking waitpid.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A signal death maps to 100 plus the signal number; an abort gives 100 + SIGABRT, which the
  // terminate test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aaa" holds
  // "aa" twice.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void panic_on_thread(const std::string& name, const std::string& message) {
  // The join makes each panic's report finish before the next panic starts, which keeps the spool
  // order.
  corvane::spawn_named_thread(name, [message] { corvane::panic(message); }).join();
}

TEST(PanicHook, ExtensionAndCoreThreadsWriteReportsAfterTheDefaultMessage) {
  test_support::TempDir dir;
  write_consent(dir.path());
  const fs::path err = dir.path() / "stderr";
  const int status = in_child(err, [&] {
    install_panic_hook(dir.path(), profile::RuntimeProfile::Simple);
    record_exception_step(nlohmann::json{{"$message", "before"}});
    // An "ext-" thread name gives component "extension.demo" with handled true. The serial device
    // path is replaced with "<serial-port>" in the report, while stderr keeps the default message.
    panic_on_thread("ext-demo", "extension failed at /dev/serial/by-id/x");
    // 2000 characters are cut to 1024 plus "...(truncated)".
    panic_on_thread("worker", std::string(2000, 'm'));
    panic_on_thread("ext-", "bare");
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(count(read_file(err), "panicked at"), 3u);
  EXPECT_NE(read_file(err).find("thread 'ext-demo' panicked at"), std::string::npos);

  const auto reports = spooled(dir.path());
  ASSERT_EQ(reports.size(), 3u);
  const auto& ext = reports[0];
  EXPECT_EQ(ext.kind, "panic");
  EXPECT_EQ(ext.component, "extension.demo");
  EXPECT_TRUE(ext.handled);
  EXPECT_EQ(ext.thread_name, "ext-demo");
  EXPECT_EQ(ext.message, "extension failed at <serial-port>");
  ASSERT_TRUE(ext.location);
  EXPECT_NE(ext.location->find("capture_test.cpp:"), std::string::npos);
  ASSERT_TRUE(ext.stack_trace);
  EXPECT_NE(ext.stack_trace->find("at "), std::string::npos);
  ASSERT_TRUE(ext.capture_context);
  EXPECT_EQ(ext.capture_context->runtime_profile, "simple");
  // No TelemetryState exists in this child, so the capture context has no session id.
  EXPECT_FALSE(ext.capture_context->session_id);  // before telemetry started
  EXPECT_EQ(ext.exception_steps, (std::vector<nlohmann::json>{nlohmann::json{{"$message", "before"}}}));

  EXPECT_EQ(reports[1].component, "core");
  EXPECT_FALSE(reports[1].handled);
  EXPECT_EQ(reports[1].message, std::string(1024, 'm') + "...(truncated)");
  EXPECT_TRUE(reports[1].exception_steps.empty());  // the first report took them
  // The exception steps recorded before the first panic go only to the first report; later reports
  // find none.
  EXPECT_EQ(reports[2].component, "core");  // "ext-" alone names no extension
}

TEST(PanicHook, WithoutConsentOnlyTheDefaultMessageAndASecondInstallationChangesNothing) {
  test_support::TempDir first;
  test_support::TempDir second;
  write_consent(second.path());
  const fs::path err = first.path() / "stderr";
  const int status = in_child(err, [&] {
    // This first installation has no consent file and wins. The second call, pointing at a
    // directory with consent, changes nothing, so nothing is ever spooled there.
    install_panic_hook(first.path(), profile::RuntimeProfile::Advanced);
    exception::install_panic_hook(second.path(), capture_context(profile::RuntimeProfile::Simple, "s"));
    panic_on_thread("worker", "no consent");
    // Allowing capture at run time is enough: the next panic is spooled under the first directory,
    // with the first installation's profile, "advanced".
    exception_capture_allowed().store(true);
    panic_on_thread("worker", "now allowed");
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(count(read_file(err), "panicked at"), 2u);
  EXPECT_TRUE(spooled(second.path()).empty());
  const auto reports = spooled(first.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "now allowed");
  EXPECT_EQ(reports[0].capture_context->runtime_profile, "advanced");
}

TEST(PanicHook, APanicWhileItsThreadHoldsTheSpoolOrTheStateNeitherHangsNorWritesWhatItCannot) {
  test_support::TempDir dir;
  write_consent(dir.path());
  const int status = in_child(dir.path() / "stderr", [&] {
    install_panic_hook(dir.path(), profile::RuntimeProfile::Simple);
    // A panic while its own thread holds the spool lock must neither deadlock nor write; exit code
    // 3 reports a stray file to the parent.
    corvane::spawn_named_thread("worker", [] {
      auto lock = exception::lock_spool();
      corvane::panic("inside the spool");
    }).join();
    if (!spooled(dir.path()).empty()) ::_exit(3);
    // Holding the state: the live context is busy, the install-time one is used.
    (void)state().with_lock([](std::optional<TelemetryState>& s) {
      s.emplace();
      s->session_id = "live";
    });
    corvane::spawn_named_thread("worker", [] {
      (void)state().with_lock([](std::optional<TelemetryState>&) { corvane::panic("inside the state"); });
    }).join();
    const auto reports = spooled(dir.path());
    if (reports.size() != 1 || reports[0].capture_context->session_id) ::_exit(4);
    // A panic whose hook could keep its report (or spool it) consumes the steps; the thread slot
    // makes the caught panic of an extension thread available to flush.
    ::_exit(0);
  });
  EXPECT_EQ(status, 0);
}

TEST(PanicHook, AnUncaughtExceptionOnAPlainThreadRunsTheHookThroughTerminate) {
  test_support::TempDir dir;
  write_consent(dir.path());
  const fs::path err = dir.path() / "stderr";
  const int status = in_child(err, [&] {
    install_panic_hook(dir.path(), profile::RuntimeProfile::Simple);
    // An exception escaping a std::thread calls std::terminate. The hook still writes a report
    // with the exception's message and no location, then the child aborts.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  EXPECT_EQ(status, 100 + SIGABRT);
  const auto reports = spooled(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "escaped");
  EXPECT_FALSE(reports[0].location);
}

// UI errors and runtime errors in this process: telemetry active with a client delivering into a
// fake, a state whose directory holds the spool, and a clock the test moves.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limiter reads now_ through this clock, so tests advance time by adding to now_.
    testing::set_limiter_clock([this] { return now_; });
    reset_frontend_exception_limiter();
    reset_exception_steps();
    (void)state().with_lock([&](std::optional<TelemetryState>& s) {
      s.emplace();
      s->config_dir = dir_.path();
      s->session_id = "live-session";
      s->runtime_profile = profile::RuntimeProfile::Simple;
    });
    exception_capture_allowed().store(true);
    // Failing deliveries keep every accepted report in the spool, which is where the tests count
    // them.
    batch_->set_failing(true);  // reports stay in the spool, where the tests count them
    client::init("install-1", nlohmann::json::object(), batch_->options());
    set_enabled_flag(true);
  }
  void TearDown() override {
    set_enabled_flag(false);
    exception_capture_allowed().store(false);
    client::stop_client(client::take_client(), false);
    (void)state().with_lock([](std::optional<TelemetryState>& s) { s.reset(); });
    testing::set_limiter_clock(nullptr);
    reset_frontend_exception_limiter();
    reset_exception_steps();
  }

  static FrontendExceptionReportInput ui(std::string message, std::string kind = "window_error") {
    FrontendExceptionReportInput input;
    input.kind = std::move(kind);
    input.message = std::move(message);
    input.runtime_profile = profile::RuntimeProfile::Simple;
    return input;
  }

  test_support::TempDir dir_;
  // Time starts 50 hours after the steady clock's epoch and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(50)};
  std::shared_ptr<kit::FakeCaptureBatch> batch_ = kit::FakeCaptureBatch::create();
};

TEST_F(ReportTest, TheLimiterLetsTenErrorsAMinuteFiveHandledAndOneFingerprintEveryTenSeconds) {
  // Ten errors a minute pass; the eleventh is refused.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frontend_error(ui("e" + std::to_string(i))), "accepted") << i;
  EXPECT_EQ(frontend_error(ui("e10")), "rate_limited");
  now_ += 60s;
  // After 60 s the window has reset, but the same message within 10 s is refused by its
  // fingerprint, and accepted again once 10 s pass.
  EXPECT_EQ(frontend_error(ui("e0")), "accepted");
  EXPECT_EQ(frontend_error(ui("e0")), "rate_limited");  // the same error within 10 s
  now_ += 10s;
  EXPECT_EQ(frontend_error(ui("e0")), "accepted");

  reset_frontend_exception_limiter();
  // The react_caught kind has its own limit of five, while a window_error is still accepted after
  // it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frontend_error(ui("c" + std::to_string(i), "react_caught")), "accepted");
  EXPECT_EQ(frontend_error(ui("c5", "react_caught")), "rate_limited");
  EXPECT_EQ(frontend_error(ui("w", "window_error")), "accepted");
  // 12 = ten errors plus e0 twice; 6 = five caught errors plus w.
  EXPECT_EQ(spooled(dir_.path()).size(), 12u + 6u);
}

TEST_F(ReportTest, AReportIdIsAcceptedOnceInFiveMinutesAndARateLimitedOneIsNotRemembered) {
  FrontendExceptionReportInput input = ui("with id", "react_recoverable");
  input.report_id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  input.error_name = "TypeError";
  input.stack_chunk_ids = {{"  (app.js?v=1)  ", "one"}, {"app.js", "two"}, {"  ", "blank"}};
  // The second submission of the same report id within five minutes still answers "accepted", but
  // the spool holds only one report.
  EXPECT_EQ(frontend_error(input), "accepted");
  now_ += 100s;
  EXPECT_EQ(frontend_error(input), "accepted");
  ASSERT_EQ(spooled(dir_.path()).size(), 1u);
  const auto report = spooled(dir_.path())[0];
  EXPECT_EQ(report.event_id, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(report.kind, "react_recoverable");
  EXPECT_EQ(report.component, "frontend.simple");
  EXPECT_TRUE(report.handled);
  EXPECT_EQ(report.error_code, "TypeError");
  EXPECT_EQ(report.capture_context->session_id, "live-session");
  // Names that normalise alike: the one that sorted last wins; an empty name is dropped.
  EXPECT_EQ(report.stack_chunk_ids, (std::map<std::string, std::string>{{"app.js", "two"}}));

  FrontendExceptionReportInput limited = ui("limited");
  limited.report_id = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  // Ten fillers use up the minute, so the report with an id is refused. Because a refused id is
  // not remembered, it is accepted 60 s later.
  for (int i = 0; i < 10; ++i) (void)frontend_error(ui("fill" + std::to_string(i)));
  EXPECT_EQ(frontend_error(limited), "rate_limited");
  now_ += 60s;
  EXPECT_EQ(frontend_error(limited), "accepted");  // the refused id was not remembered
}

TEST_F(ReportTest, DisabledUiErrorsChangeNothingAndAnErrorThatCannotGoAnywhereIsDroppedWithItsStepsBack) {
  set_enabled_flag(false);
  // While disabled, nothing is recorded and the answer is "disabled".
  EXPECT_EQ(frontend_error(ui("off")), "disabled");
  set_enabled_flag(true);

  exception_capture_allowed().store(false);  // no spool file
  client::stop_client(client::take_client(), false);  // no queue
  record_exception_step(nlohmann::json{{"$message", "kept"}});
  // With neither a spool nor a queue the error is "dropped", and the recorded step stays available
  // for the next report.
  EXPECT_EQ(frontend_error(ui("nowhere")), "dropped");
  EXPECT_EQ(take_exception_steps().size(), 1u);
}

TEST_F(ReportTest, RuntimeErrorsAreSpooledAndQueuedAndDeliveredFilesAcknowledged) {
  batch_->set_failing(false);
  record_exception_step(nlohmann::json{{"$message", "step"}});
  // The message is cut at 1024 characters, so the " token=secret" tail past the cut never leaves;
  // 1024 plus the 14 characters of "...(truncated)" gives 1038.
  runtime_error("core-runtime", std::string(1100, 'x') + " token=secret", "E/home/x");
  // Stopping with delivery sends the queued $exception event; after delivery the spool file is
  // acknowledged by removing it.
  client::stop_client(client::take_client(), true);
  ASSERT_EQ(batch_->names(), (std::vector<std::vector<std::string>>{{"$exception"}}));
  const nlohmann::json props = batch_->batches()[0][0].properties;
  EXPECT_EQ(props["exception_kind"], "runtime_error");
  EXPECT_EQ(props["component"], "core-runtime");
  EXPECT_EQ(props["session_id"], "live-session");
  EXPECT_EQ(props["$exception_steps"], nlohmann::json::array({nlohmann::json{{"$message", "step"}}}));
  EXPECT_EQ(props["message"].get<std::string>().size(), 1024u + 14u);
  EXPECT_TRUE(spooled(dir_.path()).empty());  // delivered, so acknowledged
}

TEST_F(ReportTest, AQueuedSpoolReportIsKeptWhenTheQueueRefusesIt) {
  client::stop_client(client::take_client(), false);
  logging::CaptureSink sink(logging::Level::Warn);
  PendingExceptionReport report;
  report.kind = "panic";
  report.component = "core";
  report.message = "m";
  // Without a client the memory queue refuses both calls; the call with a spool path returns true
  // because the report is already persisted. Each call logs a warning.
  EXPECT_TRUE(enqueue_exception(report, dir_.path() / "x.json"));
  EXPECT_FALSE(enqueue_exception(report, std::nullopt));
  ASSERT_EQ(sink.records().size(), 2u);
  EXPECT_EQ(sink.records()[0].message, "telemetry exception could not enter the memory queue");
  EXPECT_EQ(sink.records()[0].field_text("persisted"), "true");
}

}  // namespace
}  // namespace telemetry
