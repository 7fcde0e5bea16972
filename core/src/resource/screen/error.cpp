/*
 * Renders each ScreenCaptureError variant as a user-facing sentence or as a debug form that names
 * the variant and its fields, both by std::visit over the stored variant.
 */
#include "resource/screen/error.h"

#include <fmt/format.h>

namespace screen {
namespace {

// Merges the lambdas' call operators into one visitor; the deduction guide lets Overloaded{...}
// take its template arguments from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A text as a quoted, escaped literal.
std::string quoted(const std::string& text) {
  // Escapes only double quotes and backslashes: a"b becomes "a\"b".
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string ScreenCaptureError::to_string() const {
  // The code is printed as eight upper-case hex digits here but in decimal by debug, so code 5
  // reads 0x00000005 and 5.
  return std::visit(
      Overloaded{
          [](const Unsupported& e) { return fmt::format("Screen capture unsupported: {}", e.text); },
          [](const OsError& e) { return fmt::format("Screen capture OS error ({}): 0x{:08X}", e.context, e.code); },
          [](const BackendError& e) {
            return fmt::format("Screen capture backend error ({}): {}", e.context, e.message);
          },
          [](const PermissionDenied&) {
            return std::string(
                "Screen capture permission denied: enable Corvane in System Settings > Privacy & Security > "
                "Screen & System Audio Recording, then restart Corvane");
          },
          [](const InvalidState& e) { return fmt::format("Screen capture invalid state: {}", e.text); },
      },
      value_);
}

std::string ScreenCaptureError::debug() const {
  return std::visit(
      Overloaded{
          [](const Unsupported& e) { return fmt::format("Unsupported({})", quoted(e.text)); },
          [](const OsError& e) {
            return fmt::format("OsError {{ context: {}, code: {} }}", quoted(e.context), e.code);
          },
          [](const BackendError& e) {
            return fmt::format("BackendError {{ context: {}, message: {} }}", quoted(e.context), quoted(e.message));
          },
          [](const PermissionDenied&) { return std::string("PermissionDenied"); },
          [](const InvalidState& e) { return fmt::format("InvalidState({})", quoted(e.text)); },
      },
      value_);
}

}  // namespace screen
