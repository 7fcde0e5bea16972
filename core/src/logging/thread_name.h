#pragma once

#include <string_view>

namespace logging::detail {

// The calling thread's name for its records: the name it was given, else "main" for the
// process's first thread, else "ThreadId(N)" with N counting such threads from 1.
std::string_view current_thread_name();

}  // namespace logging::detail
