/*
 * Tests to_posthog_props, which turns a PendingExceptionReport into the properties of a PostHog
 * exception event. The exception type comes from the error code when it is non-empty, otherwise
 * from the kind in PascalCase. Stack frames come from a core trace (numbered frames with "at"
 * lines) or a browser trace (" at ..." and "fn@file" forms). They are listed outermost first, and
 * a lone synthetic frame is used when there is neither trace nor location. The component decides
 * the library name, chunk ids and version fields, and handled plus kind decide the exception
 * level.
 */
#include "telemetry/exception_event.h"

#include <gtest/gtest.h>

#include "util/build_info.h"

namespace telemetry::exception {
namespace {

using nlohmann::json;

// Fixed event id, message and capture time; the kind and an empty-by-default component vary per
// test.
PendingExceptionReport core_report(std::string kind = "runtime_error", std::string component = "") {
  PendingExceptionReport report;
  report.event_id = "11111111-1111-4111-8111-111111111111";
  report.kind = std::move(kind);
  report.component = std::move(component);
  report.message = "boom";
  report.captured_at_unix_ms = 42;
  return report;
}

TEST(ExceptionEvent, AReportWithoutTraceOrLocationGetsOneSyntheticFrame) {
  // With no trace and no location the mechanism is synthetic, and the one frame's function falls
  // back to the type name. An empty component yields the core library name and the build version.
  const json props = to_posthog_props(core_report());
  const json& exception = props["$exception_list"][0];
  EXPECT_EQ(exception["type"], "RuntimeError");
  EXPECT_EQ(exception["value"], "boom");
  EXPECT_EQ(exception["mechanism"], (json{{"handled", false}, {"synthetic", true}}));
  const json frames = exception["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (json{{"platform", "custom"}, {"lang", "cpp"}, {"function", "RuntimeError"}, {"filename", nullptr},
                             {"lineno", nullptr}, {"colno", nullptr}, {"resolved", false}, {"in_app", true},
                             {"chunk_id", nullptr}}));
  EXPECT_EQ(props["source_function"], "RuntimeError");
  EXPECT_EQ(props["source_file"], nullptr);
  EXPECT_EQ(props["$exception_level"], "error");
  EXPECT_EQ(props["$lib"], "corvane-core");
  EXPECT_EQ(props["$lib_version"], std::string(build_info::version));
  // Steps and session keys are left out entirely for a core report, not set to null.
  EXPECT_FALSE(props.contains("$exception_steps"));
  EXPECT_FALSE(props.contains("session_id"));
  EXPECT_EQ(props["captured_at_unix_ms"], 42);

  // A non-empty component replaces the type name as the synthetic frame's function.
  EXPECT_EQ(to_posthog_props(core_report("runtime_error", "core-runtime"))["$exception_list"][0]["stacktrace"]["frames"][0]["function"],
            "core-runtime");
}

TEST(ExceptionEvent, CoreTracesAreReadInReverseWithTheirAtLines) {
  PendingExceptionReport report = core_report("panic", "core");
  // Frame 0 has two "at" lines, the first with an empty column; frame 1 has no name and is
  // dropped; frame 2 ends in CRLF. The reversed result is outer_fn then inner_fn, with paths cut
  // to start at core/.
  report.stack_trace =
      "   0: inner_fn\n             at /w/core/src/manager/a.cpp:10:\n             at /w/core/src/manager/b.cpp:11:2\n"
      "   1: \n   2: outer_fn\r\n             at /w/core/src/runtime/c.cpp:20:3\n";
  const json props = to_posthog_props(report);
  const json frames = props["$exception_list"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["function"], "outer_fn");
  EXPECT_EQ(frames[0]["filename"], "core/src/runtime/c.cpp");
  EXPECT_EQ(frames[1]["function"], "inner_fn");
  EXPECT_EQ(frames[1]["filename"], "core/src/manager/b.cpp");  // the second "at" line wins
  EXPECT_EQ(frames[1]["lineno"], 11);
  EXPECT_EQ(frames[1]["colno"], 2);
  // The innermost frame that counts as in-app is the source function.
  EXPECT_EQ(props["source_function"], "inner_fn");
  // An unhandled panic is fatal; marking it handled lowers it to error.
  EXPECT_EQ(props["$exception_level"], "fatal");
  report.handled = true;
  EXPECT_EQ(to_posthog_props(report)["$exception_level"], "error");
}

TEST(ExceptionEvent, TheLocationGoesToTheInnermostFrameWithoutAFile) {
  PendingExceptionReport report = core_report("panic", "core");
  // Neither frame has an "at" line, so the location is placed on the innermost frame, last after
  // reversal.
  report.stack_trace = "0: std::terminate\n1: main_loop\n";
  report.location = "/w/core/src/runtime/r.cpp:7:9";
  const json props = to_posthog_props(report);
  const json frames = props["$exception_list"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["function"], "std::terminate");
  EXPECT_EQ(frames[1]["filename"], "core/src/runtime/r.cpp");
  // A std:: function is not in-app, so the source falls back to the last frame.
  EXPECT_EQ(props["source_function"], "std::terminate");  // no frame is in-app: the last one
  EXPECT_EQ(props["$exception_list"][0]["mechanism"]["synthetic"], false);
}

TEST(ExceptionEvent, FrontendTracesChunksContextAndSteps) {
  PendingExceptionReport report = core_report("unhandled_rejection", "frontend.simple");
  // The header line is not a frame. The function may contain nested parentheses, and the location
  // is the last parenthesised part. A bare URL is an anonymous frame, and a line with an unclosed
  // parenthesis is skipped. The "fn@" and "@" forms give a named and an anonymous frame, four
  // frames in all.
  report.stack_trace =
      "TypeError: x is undefined\n"
      "    at render (a (b)) (https://app.example/assets/app.js:12:34)\n"
      "    at https://app.example/assets/vendor.js:1:2\n"
      "    at broken (no-paren\n"
      "fn@src/ui/view.js:3:4\n"
      "@src/ui/other.js:5:6\n";
  // Chunk ids are looked up by normalized filename; vendor.js has no entry and gets null.
  report.stack_chunk_ids = {{"https://app.example/assets/app.js", "chunk-1"}, {"src/ui/view.js", "chunk-2"}};
  // Version "2.7" without a patch gives minor 7 and patch 0; a missing session id is sent as null
  // under both keys.
  report.capture_context = CaptureContext{"2.7", "abc", "stable", "simple", "linux", "x86_64", std::nullopt};
  report.exception_steps = {json{{"$message", "x"}}};
  const json props = to_posthog_props(report);
  const json frames = props["$exception_list"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["function"], "<anonymous>");
  EXPECT_EQ(frames[0]["filename"], "src/ui/other.js");
  EXPECT_EQ(frames[1]["function"], "fn");
  EXPECT_EQ(frames[1]["chunk_id"], "chunk-2");
  EXPECT_EQ(frames[2]["function"], "<anonymous>");
  EXPECT_EQ(frames[2]["chunk_id"], nullptr);
  EXPECT_EQ(frames[3]["function"], "render (a (b))");
  EXPECT_EQ(frames[3]["chunk_id"], "chunk-1");
  EXPECT_EQ(frames[3]["platform"], "web:javascript");
  EXPECT_EQ(props["$exception_list"][0]["type"], "UnhandledRejection");
  EXPECT_EQ(props["$lib"], "corvane-frontend");
  EXPECT_EQ(props["$lib_version"], "2.7");
  EXPECT_EQ(props["$lib_version__minor"], 7);
  EXPECT_EQ(props["$lib_version__patch"], 0);
  EXPECT_EQ(props["session_id"], nullptr);
  EXPECT_EQ(props["$session_id"], nullptr);
  EXPECT_EQ(props["release_channel"], "stable");
  EXPECT_EQ(props["$exception_steps"], json::array({json{{"$message", "x"}}}));

  // A core report with a chunk map carries no chunk ids; an empty error code is not the type.
  PendingExceptionReport core = core_report("panic", "core");
  core.stack_chunk_ids = {{"core/src/x.cpp", "c"}};
  core.location = "core/src/x.cpp:1:1";
  core.error_code = "";
  const json core_props = to_posthog_props(core);
  EXPECT_EQ(core_props["$exception_list"][0]["stacktrace"]["frames"][0]["chunk_id"], nullptr);
  EXPECT_EQ(core_props["$exception_list"][0]["type"], "Panic");
  core.error_code = "E42";
  EXPECT_EQ(to_posthog_props(core)["$exception_list"][0]["type"], "E42");
}

}  // namespace
}  // namespace telemetry::exception
