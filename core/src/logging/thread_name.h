#pragma once

#include <optional>
#include <string_view>

namespace logging::detail {

// The calling thread's name for its records: the name it was given, else "main" for the
// process's first thread, else "ThreadId(N)" with N counting such threads from 1.
std::string_view current_thread_name();

// The name the calling thread was given, or "main" for the process's first thread; nothing for
// another thread without a name.
std::optional<std::string_view> given_thread_name();

}  // namespace logging::detail
