/*
 * Sets and reads a terminal's speed through the termios2 ioctls. These carry the speed as a plain
 * number, so rates that have no B-constant still work.
 */
#include "resource/serial/arbitrary_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace serial::detail {

int set_arbitrary_rate(int fd, std::uint32_t baud) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return errno;
  // BOTHER in the output field and in the input field (shifted by IBSHIFT) makes the kernel use
  // c_ospeed and c_ispeed as given.
  settings.c_cflag &= ~CBAUD;
  settings.c_cflag |= BOTHER;
  settings.c_cflag &= ~(CBAUD << IBSHIFT);
  settings.c_cflag |= BOTHER << IBSHIFT;
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &settings) != 0) return errno;
  return 0;
}

std::uint32_t current_rate(int fd) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
  return settings.c_ospeed;
}

}  // namespace serial::detail
