#pragma once

// What a screen capture can fail with, and its display and debug texts.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace screen {

// The contexts of an OsError: which step of a capture failed.
inline constexpr const char* CONTEXT_DISPLAY_LIST = "display list";
inline constexpr const char* CONTEXT_IMAGE_GRAB = "image grab";
inline constexpr const char* MONITOR_INDEX_OUT_OF_RANGE = "Monitor index out of range";

class ScreenCaptureError {
 public:
  struct Unsupported {
    std::string text;
    bool operator==(const Unsupported&) const = default;
  };
  struct OsError {
    std::string context;
    std::uint32_t code = 0;
    bool operator==(const OsError&) const = default;
  };
  struct BackendError {
    std::string context;
    std::string message;
    bool operator==(const BackendError&) const = default;
  };
  struct PermissionDenied {
    bool operator==(const PermissionDenied&) const = default;
  };
  struct InvalidState {
    std::string text;
    bool operator==(const InvalidState&) const = default;
  };
  using Value = std::variant<Unsupported, OsError, BackendError, PermissionDenied, InvalidState>;

  // Implicit from any member, so that a member can be returned where an error is expected.
  template <class Member>
    requires std::is_constructible_v<Value, Member&&>
  ScreenCaptureError(Member&& member) : value_(std::forward<Member>(member)) {}  // NOLINT

  const Value& value() const { return value_; }
  template <class Member>
  bool is() const {
    return std::holds_alternative<Member>(value_);
  }

  // The text shown to users and logs, e.g. "Screen capture OS error (image grab): 0x00000005".
  std::string to_string() const;
  // The member name with its values, e.g. OsError { context: "image grab", code: 5 }.
  std::string debug() const;

  bool operator==(const ScreenCaptureError&) const = default;

 private:
  Value value_;
};

}  // namespace screen
