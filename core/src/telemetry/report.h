/*
 * Declares the error report record, its build context, and the pairing of a report with the file
 * it came from, plus record specialisations that give each member its camelCase key in the stored
 * form. exception_event.cpp turns a PendingExceptionReport into event properties. The defaulted
 * equality operators compare every member, event_id included.
 */
#pragma once

// The error report record: what the spool files hold and what becomes the "$exception" event.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/record.h"
#include "util/uuid.h"

namespace telemetry::exception {

// The build and run a report belongs to.
struct CaptureContext {
  std::string app_version;
  std::string build_sha;
  std::string release_channel;
  std::string runtime_profile;  // "simple" or "advanced"
  std::string os;
  std::string arch;
  std::optional<std::string> session_id;
  bool operator==(const CaptureContext&) const = default;
};

struct PendingExceptionReport {
  // Each default-constructed report draws a new UUID v4, so two otherwise equal fresh reports
  // compare unequal unless the id is copied.
  std::string event_id = util::new_uuid_v4();  // a file without one reads with a fresh id
  // Becomes the exception type when error_code is absent or empty, and "panic" with handled false
  // makes the event fatal.
  std::string kind;
  // A value starting with "frontend." selects the user-interface trace parser and library name.
  std::string component;
  std::string message;
  std::optional<std::string> error_code;
  std::optional<std::string> location;
  std::optional<std::string> stack_trace;
  std::optional<std::string> react_component_stack;
  // Maps a frame's normalised file name to a chunk id; consulted only for user-interface reports.
  std::map<std::string, std::string> stack_chunk_ids;
  std::optional<std::string> thread_name;
  std::optional<CaptureContext> capture_context;
  // Copied as "$exception_steps" only when non-empty.
  std::vector<nlohmann::json> exception_steps;
  bool handled = false;
  std::uint64_t captured_at_unix_ms = 0;
  bool operator==(const PendingExceptionReport&) const = default;
};

// A report read back from a file, with that file.
struct StoredExceptionReport {
  PendingExceptionReport report;
  std::filesystem::path path;
};

}  // namespace telemetry::exception

// Key names and order of the stored form; the sessionId key is marked to be left out when there is
// no session id.
template <>
struct record::Record<telemetry::exception::CaptureContext> {
  using C = telemetry::exception::CaptureContext;
  static constexpr std::string_view name = "CaptureContext";
  static constexpr auto fields = std::tuple{
      field("appVersion", &C::app_version),       field("buildSha", &C::build_sha),
      field("releaseChannel", &C::release_channel), field("runtimeProfile", &C::runtime_profile),
      field("os", &C::os),                         field("arch", &C::arch),
      field("sessionId", &C::session_id).omit_if_none(),
  };
};

template <>
struct record::Record<telemetry::exception::PendingExceptionReport> {
  using R = telemetry::exception::PendingExceptionReport;
  static constexpr std::string_view name = "PendingExceptionReport";
  static constexpr auto fields = std::tuple{
      field("eventId", &R::event_id).defaulted(),
      field("kind", &R::kind),
      field("component", &R::component),
      field("message", &R::message),
      field("errorCode", &R::error_code).omit_if_none(),
      field("location", &R::location).omit_if_none(),
      field("stackTrace", &R::stack_trace).omit_if_none(),
      field("reactComponentStack", &R::react_component_stack).omit_if_none(),
      field("stackChunkIds", &R::stack_chunk_ids).defaulted().omit_if_default(),
      field("threadName", &R::thread_name).omit_if_none(),
      field("captureContext", &R::capture_context).omit_if_none(),
      field("exceptionSteps", &R::exception_steps).defaulted().omit_if_default(),
      field("handled", &R::handled).defaulted(),
      field("capturedAtUnixMs", &R::captured_at_unix_ms),
  };
};
