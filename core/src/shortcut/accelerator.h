#pragma once

// Accelerator texts ("Control+Alt+Shift+F9") and the key combinations they name.
//
// The text is split at every "+". A text without "+" is one key name and no modifier; otherwise
// every part is trimmed, may not be empty, and is a modifier word or the one key, which comes last.
// Words and key names are compared without regard to ASCII case. Key names are the W3C
// KeyboardEvent code values listed in the key table, their short forms (Up, Esc, Num0, ...) and
// single characters (A to Z, 0 to 9 and the punctuation of the US layout's main block).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shortcut {

// Logical modifiers, as bit flags.
enum Modifier : std::uint8_t {
  MOD_CONTROL = 1 << 0,
  MOD_ALT = 1 << 1,
  MOD_SHIFT = 1 << 2,
  MOD_SUPER = 1 << 3,
};

// The keys a combination can end with, named after their KeyboardEvent code values.
enum class Key : std::uint8_t {
  // clang-format off
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  Tab, End, Home, Escape, Enter, Space, Pause, Delete, Insert, PageUp, PageDown,
  CapsLock, ScrollLock, NumLock, PrintScreen, Backspace,
  Backquote, Backslash, BracketLeft, BracketRight, Comma, Equal, Minus, Period, Quote, Semicolon, Slash,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadEnter, NumpadEqual, NumpadDecimal, NumpadDivide, NumpadMultiply, NumpadSubtract,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute,
  MediaPlay, MediaPause, MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrevious,
  // clang-format on
};

// The key's KeyboardEvent code value ("KeyA", "ArrowUp", "NumpadAdd").
std::string_view key_name(Key key);

// One key combination: modifiers and key. Its id depends on nothing else, so every spelling of
// the same combination has the same id.
struct HotKey {
  std::uint8_t modifiers = 0;  // Modifier flags
  Key key = Key::KeyA;

  std::uint32_t id() const { return (std::uint32_t{modifiers} << 16) | static_cast<std::uint32_t>(key); }
  // "Control+Alt+Shift+F9": modifiers in a fixed order, then the key's code value.
  std::string text() const;

  bool operator==(const HotKey&) const = default;
};

// The key a name or single character stands for, if any.
std::optional<Key> key_from_name(std::string_view name);

// Parses an accelerator text; the error says what is wrong with it.
std::expected<HotKey, std::string> parse_accelerator(std::string_view text);

}  // namespace shortcut
