#pragma once

// Global hotkeys on an X11 display. libX11 and libXi are loaded at run time, so the service runs
// where they are missing (it then has no global shortcuts).
//
// One X connection, owned by the facility's own thread: registrations are carried out there and
// key events are delivered to the handler from there. Each combination is grabbed on the root
// window, also with CapsLock and NumLock on, so that the lock keys do not hide it; a combination
// that another client grabbed first fails the registration. Holding a combination down reports one
// press (key repeat is not a new press) and one release.

#include <expected>
#include <memory>
#include <string>

#include "shortcut/hotkey_facility.h"

namespace shortcut {

// Opens the display named by `display_name`, or by DISPLAY when it is empty.
std::expected<std::unique_ptr<HotKeyFacility>, std::string> create_x11_facility(HotKeyHandler handler,
                                                                                 std::string display_name = {});

// A factory for ShortcutRuntime::create.
HotKeyFacilityFactory x11_facility_factory(std::string display_name = {});

}  // namespace shortcut
