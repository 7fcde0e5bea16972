#pragma once

// One function per area of native methods; each adds its rows to the method table. A new area
// gets a file of its own here and one line in `method_table()`.

#include "extension/native/dispatch/method_table.h"

namespace plugin::extension::native::methods {

// "lock_leds", "unlock_leds", "set_leds", "get_led_locks".
void add_led_lock_methods(MethodTable& table);

}  // namespace plugin::extension::native::methods
