#pragma once

// The constants that stand for this build's platform in analytics events and error reports, kept
// in one place.

#include <array>
#include <string_view>

namespace telemetry::platform {

inline constexpr std::string_view os = "linux";
inline constexpr std::string_view arch = "x86_64";

// The analytics library identification of ordinary events and core error reports.
inline constexpr std::string_view lib_name = "corvane-core";
// The same for error reports of the user interface.
inline constexpr std::string_view frontend_lib_name = "corvane-frontend";

// The language tag of core stack frames.
inline constexpr std::string_view language_tag = "cpp";

// The user-interface shell: its source directory, its package scope and its own URL scheme
// (followed by "://" in addresses).
inline constexpr std::string_view frontend_source_dir = "frontend";
inline constexpr std::string_view frontend_package_scope = "@corvane/";
inline constexpr std::string_view frontend_url_scheme = "corvane";

// Where the build tool keeps third-party sources (vendored and fetched dependencies).
inline constexpr std::string_view package_cache_dir = "_deps";

// Function-name prefixes of frames that belong to the standard library (language core, memory
// allocation, the full library), the asynchronous runtime and the stack-trace facility.
inline constexpr std::array<std::string_view, 7> library_namespace_prefixes = {
    "std::", "__gnu_cxx::", "__cxxabiv1::", "operator new", "boost::asio::", "boost::stacktrace::",
    "__libc_",
};

}  // namespace telemetry::platform
