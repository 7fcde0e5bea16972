/*
 * Converts between a hotkey and its text form such as "Control+Shift+KeyA". Parsing splits the
 * text on '+', trims each part, matches modifier words case-insensitively and requires exactly one
 * key name, placed last; any name in a key's row is accepted, and a single letter or digit is a
 * shortcut. text() writes the modifiers in a fixed order followed by the key's first name, so for
 * any key in the table its output parses back to the same hotkey.
 */
#include "shortcut/accelerator.h"

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace shortcut {

namespace {

// Names beyond the first of a row are accepted when reading only.
struct KeyNames {
  Key key;
  // Unused slots are empty views, which key_from_name skips.
  std::array<std::string_view, 4> names;
};

// clang-format off
constexpr KeyNames KEY_TABLE[] = {
    {Key::KeyA, {"KeyA"}}, {Key::KeyB, {"KeyB"}}, {Key::KeyC, {"KeyC"}}, {Key::KeyD, {"KeyD"}},
    {Key::KeyE, {"KeyE"}}, {Key::KeyF, {"KeyF"}}, {Key::KeyG, {"KeyG"}}, {Key::KeyH, {"KeyH"}},
    {Key::KeyI, {"KeyI"}}, {Key::KeyJ, {"KeyJ"}}, {Key::KeyK, {"KeyK"}}, {Key::KeyL, {"KeyL"}},
    {Key::KeyM, {"KeyM"}}, {Key::KeyN, {"KeyN"}}, {Key::KeyO, {"KeyO"}}, {Key::KeyP, {"KeyP"}},
    {Key::KeyQ, {"KeyQ"}}, {Key::KeyR, {"KeyR"}}, {Key::KeyS, {"KeyS"}}, {Key::KeyT, {"KeyT"}},
    {Key::KeyU, {"KeyU"}}, {Key::KeyV, {"KeyV"}}, {Key::KeyW, {"KeyW"}}, {Key::KeyX, {"KeyX"}},
    {Key::KeyY, {"KeyY"}}, {Key::KeyZ, {"KeyZ"}},
    {Key::Digit0, {"Digit0"}}, {Key::Digit1, {"Digit1"}}, {Key::Digit2, {"Digit2"}}, {Key::Digit3, {"Digit3"}},
    {Key::Digit4, {"Digit4"}}, {Key::Digit5, {"Digit5"}}, {Key::Digit6, {"Digit6"}}, {Key::Digit7, {"Digit7"}},
    {Key::Digit8, {"Digit8"}}, {Key::Digit9, {"Digit9"}},
    {Key::F1, {"F1"}}, {Key::F2, {"F2"}}, {Key::F3, {"F3"}}, {Key::F4, {"F4"}}, {Key::F5, {"F5"}},
    {Key::F6, {"F6"}}, {Key::F7, {"F7"}}, {Key::F8, {"F8"}}, {Key::F9, {"F9"}}, {Key::F10, {"F10"}},
    {Key::F11, {"F11"}}, {Key::F12, {"F12"}}, {Key::F13, {"F13"}}, {Key::F14, {"F14"}}, {Key::F15, {"F15"}},
    {Key::F16, {"F16"}}, {Key::F17, {"F17"}}, {Key::F18, {"F18"}}, {Key::F19, {"F19"}}, {Key::F20, {"F20"}},
    {Key::F21, {"F21"}}, {Key::F22, {"F22"}}, {Key::F23, {"F23"}}, {Key::F24, {"F24"}},
    {Key::ArrowUp, {"ArrowUp", "Up"}},
    {Key::ArrowDown, {"ArrowDown", "Down"}},
    {Key::ArrowLeft, {"ArrowLeft", "Left"}},
    {Key::ArrowRight, {"ArrowRight", "Right"}},
    {Key::Tab, {"Tab"}},
    {Key::End, {"End"}},
    {Key::Home, {"Home"}},
    {Key::Escape, {"Escape", "Esc"}},
    {Key::Enter, {"Enter"}},
    {Key::Space, {"Space"}},
    {Key::Pause, {"Pause", "PauseBreak"}},
    {Key::Delete, {"Delete"}},
    {Key::Insert, {"Insert"}},
    {Key::PageUp, {"PageUp"}},
    {Key::PageDown, {"PageDown"}},
    {Key::CapsLock, {"CapsLock"}},
    {Key::ScrollLock, {"ScrollLock"}},
    {Key::NumLock, {"NumLock"}},
    {Key::PrintScreen, {"PrintScreen"}},
    {Key::Backspace, {"Backspace"}},
    {Key::Backquote, {"Backquote", "`"}},
    {Key::Backslash, {"Backslash", "\\"}},
    {Key::BracketLeft, {"BracketLeft", "["}},
    {Key::BracketRight, {"BracketRight", "]"}},
    {Key::Comma, {"Comma", ","}},
    {Key::Equal, {"Equal", "="}},
    {Key::Minus, {"Minus", "-"}},
    {Key::Period, {"Period", "."}},
    {Key::Quote, {"Quote", "'"}},
    {Key::Semicolon, {"Semicolon", ";"}},
    {Key::Slash, {"Slash", "/"}},
    {Key::Numpad0, {"Numpad0", "Num0"}}, {Key::Numpad1, {"Numpad1", "Num1"}},
    {Key::Numpad2, {"Numpad2", "Num2"}}, {Key::Numpad3, {"Numpad3", "Num3"}},
    {Key::Numpad4, {"Numpad4", "Num4"}}, {Key::Numpad5, {"Numpad5", "Num5"}},
    {Key::Numpad6, {"Numpad6", "Num6"}}, {Key::Numpad7, {"Numpad7", "Num7"}},
    {Key::Numpad8, {"Numpad8", "Num8"}}, {Key::Numpad9, {"Numpad9", "Num9"}},
    {Key::NumpadAdd, {"NumpadAdd", "NumAdd", "NumPlus", "NumpadPlus"}},
    {Key::NumpadEnter, {"NumpadEnter", "NumEnter"}},
    {Key::NumpadEqual, {"NumpadEqual", "NumEqual"}},
    {Key::NumpadDecimal, {"NumpadDecimal", "NumDecimal"}},
    {Key::NumpadDivide, {"NumpadDivide", "NumDivide"}},
    {Key::NumpadMultiply, {"NumpadMultiply", "NumMultiply"}},
    {Key::NumpadSubtract, {"NumpadSubtract", "NumSubtract"}},
    {Key::AudioVolumeUp, {"AudioVolumeUp", "VolumeUp"}},
    {Key::AudioVolumeDown, {"AudioVolumeDown", "VolumeDown"}},
    {Key::AudioVolumeMute, {"AudioVolumeMute", "VolumeMute"}},
    {Key::MediaPlay, {"MediaPlay"}},
    {Key::MediaPause, {"MediaPause"}},
    {Key::MediaPlayPause, {"MediaPlayPause"}},
    {Key::MediaStop, {"MediaStop"}},
    {Key::MediaTrackNext, {"MediaTrackNext"}},
    {Key::MediaTrackPrevious, {"MediaTrackPrevious", "MediaTrackPrev"}},
};
// clang-format on

struct ModifierWord {
  std::string_view word;
  std::uint8_t flag;
};

// Kept upper case because comparison ignores case; every "Cmd or Ctrl" spelling maps to Control,
// not Super.
constexpr ModifierWord MODIFIER_WORDS[] = {
    {"CONTROL", MOD_CONTROL},        {"CTRL", MOD_CONTROL},           {"ALT", MOD_ALT},
    {"OPTION", MOD_ALT},             {"SHIFT", MOD_SHIFT},            {"SUPER", MOD_SUPER},
    {"CMD", MOD_SUPER},              {"COMMAND", MOD_SUPER},          {"CMDORCTRL", MOD_CONTROL},
    {"CMDORCONTROL", MOD_CONTROL},   {"COMMANDORCTRL", MOD_CONTROL},  {"COMMANDORCONTROL", MOD_CONTROL},
};

// Compares byte by byte after lowering each byte, so lengths must match first; the unsigned char
// casts keep bytes above 127 valid arguments for tolower.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint8_t> modifier_from_word(std::string_view word) {
  for (const auto& entry : MODIFIER_WORDS) {
    if (equals_ignoring_case(word, entry.word)) return entry.flag;
  }
  return std::nullopt;
}

// Exactly the six characters the C locale treats as space, fixed here whatever the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A part made only of spaces trims to empty, which parse_accelerator rejects as an empty part.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// A linear scan that returns the row's first name; a key with no row gives an empty view, so
// text() would end in '+'.
std::string_view key_name(Key key) {
  for (const auto& row : KEY_TABLE) {
    if (row.key == key) return row.names[0];
  }
  return {};
}

std::optional<Key> key_from_name(std::string_view name) {
  if (name.size() == 1) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // Assumes KeyA to KeyZ and Digit0 to Digit9 are consecutive in Key: "c" becomes 'C' and maps
    // to KeyA plus 2, KeyC. Other single characters such as "`" fall through to the table.
    if (c >= 'A' && c <= 'Z') return static_cast<Key>(static_cast<int>(Key::KeyA) + (c - 'A'));
    if (c >= '0' && c <= '9') return static_cast<Key>(static_cast<int>(Key::Digit0) + (c - '0'));
  }
  for (const auto& row : KEY_TABLE) {
    for (const std::string_view candidate : row.names) {
      if (!candidate.empty() && equals_ignoring_case(name, candidate)) return row.key;
    }
  }
  return std::nullopt;
}

// The order is fixed whatever order the text was parsed in: Shift and Control with KeyS always
// print as "Control+Shift+KeyS".
std::string HotKey::text() const {
  std::string out;
  constexpr std::pair<std::uint8_t, std::string_view> order[] = {
      {MOD_CONTROL, "Control"}, {MOD_ALT, "Alt"}, {MOD_SHIFT, "Shift"}, {MOD_SUPER, "Super"}};
  for (const auto& [flag, word] : order) {
    if ((modifiers & flag) != 0) {
      out += word;
      out += '+';
    }
  }
  out += key_name(key);
  return out;
}

std::expected<HotKey, std::string> parse_accelerator(std::string_view text) {
  // Text without '+' must be a key name as a whole and is not trimmed, so " A" and a lone "Ctrl"
  // are unknown keys while "Ctrl + A" parses.
  if (text.find('+') == std::string_view::npos) {
    if (text.empty()) return std::unexpected(std::string("accelerator has no key"));
    auto key = key_from_name(text);
    if (!key) return std::unexpected(fmt::format("unknown key `{}`", text));
    return HotKey{0, *key};
  }
  HotKey hotkey;
  std::optional<std::string_view> key_part;
  std::size_t from = 0;
  while (true) {
    const std::size_t plus = text.find('+', from);
    const std::string_view part = trim(text.substr(from, plus == std::string_view::npos ? text.npos : plus - from));
    // An empty part, as in "Ctrl++A" or "Ctrl+", rejects the whole text.
    if (part.empty()) return std::unexpected(fmt::format("accelerator `{}` has an empty part", text));
    // A part after the key is an error, so "A+Ctrl" is rejected.
    if (key_part) {
      return std::unexpected(fmt::format("accelerator `{}` has `{}` after its key `{}`", text, part, *key_part));
    }
    // Modifier words are tried before key names; a repeated modifier only sets its flag again, so
    // "Ctrl+Control+A" equals "Ctrl+A".
    if (auto flag = modifier_from_word(part)) {
      hotkey.modifiers |= *flag;
    } else {
      auto key = key_from_name(part);
      if (!key) return std::unexpected(fmt::format("unknown key `{}`", part));
      hotkey.key = *key;
      key_part = part;
    }
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  // Reached by text made only of modifiers, such as "Ctrl+Shift".
  if (!key_part) return std::unexpected(fmt::format("accelerator `{}` has no key", text));
  return hotkey;
}

}  // namespace shortcut
