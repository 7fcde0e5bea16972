#pragma once

// GLib and GTK are not built with ThreadSanitizer: memory their allocator hands from one thread to
// the next looks like a race. Test programs and the service they start under ThreadSanitizer
// ignore races inside these libraries.

namespace kit {

inline constexpr const char* GLIB_TSAN_SUPPRESSIONS = "race:libglib-2.0.so\nrace:libgio-2.0.so\n";

}  // namespace kit
