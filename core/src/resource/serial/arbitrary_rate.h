#pragma once

// The kernel's arbitrary-rate interface (termios2 with BOTHER). Kept apart: its header cannot be
// included together with <termios.h>.

#include <cstdint>

namespace serial::detail {

// Sets both speeds of the open terminal to `baud`; 0 or an errno value.
int set_arbitrary_rate(int fd, std::uint32_t baud);
// The output speed the terminal reports; 0 when it cannot be read.
std::uint32_t current_rate(int fd);

}  // namespace serial::detail
