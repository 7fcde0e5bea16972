/*
 * Tests how the extra serial port list is parsed from its text form and read from the environment.
 * Parsing keeps well-formed entries, and reading from the environment also drops paths that are
 * not character devices.
 */
#include "manager/inventory/extra_serial_ports.h"

#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/scoped_env.h"

namespace {

using inventory::SerialPortInfo;

TEST(ExtraSerialPorts, ListTable) {
  // Entries are split on ';'. "/dev/a" has no ids and is kept as Unknown, and "/dev/b" gets hex
  // ids and becomes USB. The empty entry, the nameless "=0001:0002", the non-hex "xyz", the
  // three-part "1:2:3" and "12345", which is more than 16 bits, are all dropped.
  const auto ports = inventory::parse_extra_serial_ports("/dev/a;/dev/b=1a86:7523;;=0001:0002;/dev/c=xyz:1;/dev/d=1:2:3;/dev/e=12345:1");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].port_name, "/dev/a");
  EXPECT_EQ(ports[0].kind, SerialPortInfo::Kind::Unknown);
  EXPECT_EQ(ports[1].port_name, "/dev/b");
  EXPECT_EQ(ports[1].kind, SerialPortInfo::Kind::Usb);
  EXPECT_EQ(ports[1].vendor_id, 0x1a86);
  EXPECT_EQ(ports[1].product_id, 0x7523);
}

TEST(ExtraSerialPorts, OnlyCharacterDevicesFromTheEnvironment) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "plain", "x");
  // The list holds a regular file, a real character device with ids and a missing path.
  const std::string list = (dir.path() / "plain").string() + ";/dev/null=0403:6001;" + (dir.path() / "missing").string();
  kit::ScopedEnv env;
  env.set(std::string(inventory::EXTRA_SERIAL_PORTS_ENV), list);
  // Only /dev/null survives, with its ids parsed as in the text form.
  const auto ports = inventory::extra_serial_ports_from_env();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].port_name, "/dev/null");
  EXPECT_EQ(ports[0].vendor_id, 0x0403);
}

}  // namespace
