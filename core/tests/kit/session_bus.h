#pragma once

// A private D-Bus session bus for tests: dbus-daemon with the session configuration, its address
// read from the daemon itself, stopped with the fixture. Tests skip when dbus-daemon is missing.

#include <string>

#include "kit/announcing_daemon.h"

namespace kit {

class SessionBus {
 public:
  SessionBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}) {}

  // The bus address, as DBUS_SESSION_BUS_ADDRESS takes it; empty when the daemon did not start.
  const std::string& address() const { return daemon_.announcement(); }
  std::string error() const { return address().empty() ? "dbus-daemon is missing or did not start" : ""; }

 private:
  AnnouncingDaemon daemon_;
};

}  // namespace kit
