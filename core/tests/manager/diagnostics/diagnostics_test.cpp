/*
 * Checks the device-diagnostics report the manager keeps, which is a list of entries plus a
 * revision that moves only when the list changes. Replacing the list with an equal one leaves the
 * revision and the event stream alone. A different list bumps the revision and emits one
 * "device-diagnostics-changed" event carrying the revision and the list. The tests also pin that
 * the revision stops at the largest uint64 value, and that a failing broadcaster costs only a
 * logged error, never the stored list.
 */
#include <gtest/gtest.h>

#include <limits>

#include "manager/devices/devices_support.h"
#include "manager/diagnostics/diagnostics.h"

namespace devices_test {
namespace {

using api::dto::DeviceDiagnosticInfo;

// Builds an entry with a fixed code and title, so two calls with the same id compare equal; the
// "same list, no change" check relies on that.
DeviceDiagnosticInfo entry(std::string id) {
  DeviceDiagnosticInfo info;
  info.id = std::move(id);
  info.code = api::dto::DeviceDiagnosticCode::WindowsCh340ComUnavailable;
  info.title.raw = "Adapter unavailable";
  return info;
}

class DiagnosticsTest : public DevicesTest {
 protected:
  // Keeps only the payloads of diagnostics announcements and skips any other event the recording
  // broadcaster saw.
  std::vector<nlohmann::json> announced() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events->events()) {
      if (event.name == "device-diagnostics-changed") out.push_back(event.data);
    }
    return out;
  }
};

// On Linux the check finds nothing: scans leave the report at revision 0 and announce nothing.
TEST_F(DiagnosticsTest, ScansOnLinuxLeaveTheReportAtRevisionZero) {
  EXPECT_EQ(manager::get_device_diagnostics(*manager()), api::dto::DeviceDiagnosticsReport{});
  machine->set_serial({test_support::usb_port("/dev/ttyACM0", 0x2e8a, 0x000a)});
  manager::reconcile_inventory(*manager(), events);
  manager::reconcile_inventory_manual(*manager(), true, true, events);
  manager::refresh_ch340_diagnostic(*manager(), events);
  // Comparing with a default-built report checks an empty list and revision 0 in one go.
  EXPECT_EQ(manager::get_device_diagnostics(*manager()), api::dto::DeviceDiagnosticsReport{});
  EXPECT_TRUE(announced().empty());
}

TEST_F(DiagnosticsTest, AChangedListIsAnnouncedOnceWithTheNextRevision) {
  // Going from the empty list to one entry is a change, so the revision goes from 0 to 1 and one
  // event is sent.
  manager::replace_device_diagnostics(*manager(), {entry("com3")}, events);
  manager::replace_device_diagnostics(*manager(), {entry("com3")}, events);  // the same: nothing
  const auto report = manager::get_device_diagnostics(*manager());
  EXPECT_EQ(report.revision, 1u);
  EXPECT_EQ(report.diagnostics, std::vector<DeviceDiagnosticInfo>{entry("com3")});
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0].at("revision"), 1);
  EXPECT_EQ(announced()[0].at("diagnostics").at(0).at("id"), "com3");
  EXPECT_EQ(announced()[0].at("diagnostics").at(0).at("code"), "windows_ch340_com_unavailable");

  // Back to nothing is a change too.
  manager::refresh_ch340_diagnostic(*manager(), events);
  // The refresh swaps the one-entry list for an empty one, so the revision goes from 1 to 2.
  EXPECT_EQ(manager::get_device_diagnostics(*manager()).revision, 2u);
  ASSERT_EQ(announced().size(), 2u);
  // The whole payload is compared, so an empty list must still be sent as an empty array rather
  // than left out.
  EXPECT_EQ(announced()[1], nlohmann::json::parse(R"({"revision":2,"diagnostics":[]})"));
}

TEST_F(DiagnosticsTest, TheRevisionSaturatesAndAFailingBroadcasterChangesNothingElse) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Starts one step below the maximum. The first replace reaches the maximum, and the second must
  // stay there instead of wrapping to 0.
  ASSERT_TRUE(manager()->diagnostics.with_lock([&](api::dto::DeviceDiagnosticsReport& r) { r.revision = top - 1; }));
  // From here every emit fails with "gone", and the sink collects one error record per change.
  events->fail_with("gone");
  logging::CaptureSink sink;
  manager::replace_device_diagnostics(*manager(), {entry("a")}, events);
  manager::replace_device_diagnostics(*manager(), {entry("b")}, events);
  EXPECT_EQ(manager::get_device_diagnostics(*manager()).revision, top);
  // The list is still replaced even though the revision could not advance and the announcement
  // failed.
  EXPECT_EQ(manager::get_device_diagnostics(*manager()).diagnostics, std::vector<DeviceDiagnosticInfo>{entry("b")});
  EXPECT_EQ(fields(sink, "failed to emit device diagnostics change", "err"), (std::vector<std::string>{"gone", "gone"}));
}

}  // namespace
}  // namespace devices_test
