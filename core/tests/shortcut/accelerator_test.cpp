/*
 * Checks shortcut::parse_accelerator on the text forms it accepts and the exact messages for those
 * it refuses. Modifier words and aliases are matched without regard to case. The CmdOrCtrl forms
 * parse as Control here, while Cmd, Command and Super parse as Super. Spaces and tabs around parts
 * are ignored. Further tests show that a HotKey's id and text depend only on its modifiers and
 * key. The text lists modifiers in a fixed order with canonical key names. Every Key value's name
 * reads back through key_from_name.
 */
#include "shortcut/accelerator.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shortcut::HotKey;
using shortcut::Key;
using shortcut::MOD_ALT;
using shortcut::MOD_CONTROL;
using shortcut::MOD_SHIFT;
using shortcut::MOD_SUPER;
using shortcut::parse_accelerator;

TEST(Accelerator, ParsesModifierWordsKeyNamesAndAliases) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    Key key;
  };
  // Repeating a modifier sets its bit once. A bare digit or letter names the Digit or Key entry. A
  // key alone has modifiers 0.
  const Case cases[] = {
      {"Control+Alt+Shift+F9", MOD_CONTROL | MOD_ALT | MOD_SHIFT, Key::F9},
      {"ctrl+alt+shift+arrowup", MOD_CONTROL | MOD_ALT | MOD_SHIFT, Key::ArrowUp},
      {"CONTROL + OPTION + Up", MOD_CONTROL | MOD_ALT, Key::ArrowUp},
      {" Shift +\tDown ", MOD_SHIFT, Key::ArrowDown},
      {"Super+A", MOD_SUPER, Key::KeyA},
      {"Cmd+KeyA", MOD_SUPER, Key::KeyA},
      {"command+a", MOD_SUPER, Key::KeyA},
      {"CmdOrCtrl+z", MOD_CONTROL, Key::KeyZ},
      {"CmdOrControl+Digit7", MOD_CONTROL, Key::Digit7},
      {"CommandOrCtrl+7", MOD_CONTROL, Key::Digit7},
      {"commandorcontrol+Space", MOD_CONTROL, Key::Space},
      {"Control+Control+F1", MOD_CONTROL, Key::F1},
      {"Alt+F24", MOD_ALT, Key::F24},
      {"Alt+Esc", MOD_ALT, Key::Escape},
      {"Alt+escape", MOD_ALT, Key::Escape},
      {"Alt+PauseBreak", MOD_ALT, Key::Pause},
      {"Alt+Num5", MOD_ALT, Key::Numpad5},
      {"Alt+numpad5", MOD_ALT, Key::Numpad5},
      {"Alt+NumPlus", MOD_ALT, Key::NumpadAdd},
      {"Alt+NumAdd", MOD_ALT, Key::NumpadAdd},
      {"Alt+NumpadPlus", MOD_ALT, Key::NumpadAdd},
      {"Alt+NumEnter", MOD_ALT, Key::NumpadEnter},
      {"Alt+NumDecimal", MOD_ALT, Key::NumpadDecimal},
      {"Alt+VolumeUp", MOD_ALT, Key::AudioVolumeUp},
      {"Alt+AudioVolumeMute", MOD_ALT, Key::AudioVolumeMute},
      {"Alt+MediaTrackPrev", MOD_ALT, Key::MediaTrackPrevious},
      {"Alt+mediatrackprevious", MOD_ALT, Key::MediaTrackPrevious},
      {"Alt+`", MOD_ALT, Key::Backquote},
      {"Alt+\\", MOD_ALT, Key::Backslash},
      {"Alt+[", MOD_ALT, Key::BracketLeft},
      {"Alt+]", MOD_ALT, Key::BracketRight},
      {"Alt+,", MOD_ALT, Key::Comma},
      {"Alt+.", MOD_ALT, Key::Period},
      {"Alt+-", MOD_ALT, Key::Minus},
      {"Alt+=", MOD_ALT, Key::Equal},
      {"Alt+;", MOD_ALT, Key::Semicolon},
      {"Alt+'", MOD_ALT, Key::Quote},
      {"Alt+/", MOD_ALT, Key::Slash},
      {"F9", 0, Key::F9},
      {"q", 0, Key::KeyQ},
      {"PrintScreen", 0, Key::PrintScreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
}

TEST(Accelerator, RefusesMalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Parts are trimmed before the empty check, so "Control+ +F9" has an empty part. Any part after
  // the key is reported by name. A text that is only modifiers has no key, yet a lone "Control" is
  // read as an unknown key. The empty text gets its own message.
  const Case cases[] = {
      {"Control+F99", "unknown key `F99`"},
      {"Control++F9", "accelerator `Control++F9` has an empty part"},
      {"Control+F9+", "accelerator `Control+F9+` has an empty part"},
      {"+F9", "accelerator `+F9` has an empty part"},
      {"Control+ +F9", "accelerator `Control+ +F9` has an empty part"},
      {"Control+A+B", "accelerator `Control+A+B` has `B` after its key `A`"},
      {"F9+Control", "accelerator `F9+Control` has `Control` after its key `F9`"},
      {"Control+Shift", "accelerator `Control+Shift` has no key"},
      {"Control", "unknown key `Control`"},
      {"", "accelerator has no key"},
      {"Hyper+A", "unknown key `Hyper`"},
      {"Alt+ä", "unknown key `ä`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(Accelerator, IdDependsOnlyOnModifiersAndKey) {
  const auto a = parse_accelerator("Ctrl+Alt+F9");
  const auto b = parse_accelerator("control + alt + f9");
  const auto c = parse_accelerator("Alt+CmdOrCtrl+F9");
  const auto d = parse_accelerator("Ctrl+Alt+Shift+F9");
  const auto e = parse_accelerator("Ctrl+Alt+F10");
  ASSERT_TRUE(a && b && c && d && e);
  // Case, spacing, modifier order and the CmdOrCtrl alias do not change the id. Adding Shift or
  // changing the key does.
  EXPECT_EQ(a->id(), b->id());
  EXPECT_EQ(a->id(), c->id());
  EXPECT_NE(a->id(), d->id());
  EXPECT_NE(a->id(), e->id());
  // text writes modifiers as Control, Alt, Shift, Super, whatever order they were typed in.
  EXPECT_EQ(d->text(), "Control+Alt+Shift+F9");
  EXPECT_EQ((HotKey{MOD_SUPER | MOD_SHIFT, Key::NumpadAdd}.text()), "Shift+Super+NumpadAdd");
}

TEST(Accelerator, EveryKeyNameReadsBack) {
  // Walks every value from 0 through MediaTrackPrevious. Each must have a non-empty name that
  // parses back to the same value.
  for (int k = 0; k <= static_cast<int>(Key::MediaTrackPrevious); ++k) {
    const auto key = static_cast<Key>(k);
    const std::string name(shortcut::key_name(key));
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(shortcut::key_from_name(name), key);
  }
}

}  // namespace
