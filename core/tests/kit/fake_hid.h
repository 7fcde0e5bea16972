/*
 * Stands in for hid::Api. `add` registers a DeviceInfo and a FakeHidDeviceState keyed by its path,
 * `enumerate` filters the added list, and `open_path` hands out a Device holding that same state.
 * The Device answers reads and feature requests from the state and records each transfer there,
 * under the state's own mutex, while the Api's mutex guards its lists and maps. A test scripts the
 * state before or during use and checks its records afterwards.
 */
#pragma once

// A HID layer without hardware: a scripted enumeration and devices whose traffic is recorded. A
// device's state outlives its handle, so a test sees what happened after the handle closed.

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "resource/hid/hid.h"

namespace test_support {

// Shared by the test and every Device opened on the same path; the Device locks `mutex` on every
// call, so the test should lock it too while the handle is in use.
struct FakeHidDeviceState {
  std::mutex mutex;
  std::deque<std::string> input_reports;       // answered in order by read; none: 0 bytes
  std::vector<std::int32_t> read_timeouts;     // every read's time-out
  std::vector<std::string> written;            // output reports
  std::vector<std::string> features_sent;      // feature reports sent
  std::map<std::uint8_t, std::string> feature_reports;  // by report id, the id byte included
  std::vector<std::size_t> feature_requests;   // buffer sizes asked for
  std::optional<std::string> fail;             // every transfer fails with this text
  bool open = false;
  int opens = 0;
};

class FakeHidApi final : public hid::Api {
 public:
  // Adds an interface; its state is returned for scripting and checks.
  std::shared_ptr<FakeHidDeviceState> add(hid::DeviceInfo info, bool openable = true) {
    auto state = std::make_shared<FakeHidDeviceState>();
    std::lock_guard lock(mutex_);
    devices_.push_back(info);
    // Adding a second interface with the same path replaces its state here but keeps both entries
    // in devices_, so enumeration lists that path twice.
    states_[info.path] = state;
    if (!openable) refused_.insert(info.path);
    return state;
  }
  std::shared_ptr<FakeHidDeviceState> state(const std::string& path) {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for a path that was never added.
    return states_.at(path);
  }
  std::vector<std::string> opened_paths() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // From now on every enumeration fails with this text: a HID layer that cannot start.
  void fail_enumeration(std::string text) {
    std::lock_guard lock(mutex_);
    enumeration_failure_ = std::move(text);
  }

  std::expected<std::vector<hid::DeviceInfo>, std::string> enumerate(std::uint16_t vendor_id,
                                                                     std::uint16_t product_id) override {
    std::lock_guard lock(mutex_);
    if (enumeration_failure_) return std::unexpected(*enumeration_failure_);
    std::vector<hid::DeviceInfo> found;
    for (const auto& device : devices_) {
      // A zero vendor or product id matches any: enumerate(0x1234, 0) returns every added device
      // with vendor 0x1234, whatever its product.
      if ((vendor_id == 0 || device.vendor_id == vendor_id) && (product_id == 0 || device.product_id == product_id)) {
        found.push_back(device);
      }
    }
    return found;
  }

  std::expected<std::unique_ptr<hid::Device>, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(path);
    // An unknown path and one added with openable=false give the same error, and neither is
    // recorded in opened_.
    if (it == states_.end() || refused_.contains(path)) return std::unexpected("Failed to open HID device " + path);
    opened_.push_back(path);
    std::shared_ptr<FakeHidDeviceState> state = it->second;
    // The device lock is taken while the Api lock is held; the Device methods take only the device
    // lock, so the order is always Api first, then device.
    std::lock_guard device_lock(state->mutex);
    state->open = true;
    ++state->opens;
    return std::make_unique<Device>(std::move(state));
  }

 private:
  class Device final : public hid::Device {
   public:
    explicit Device(std::shared_ptr<FakeHidDeviceState> state) : state_(std::move(state)) {}
    // Clears `open` but leaves `opens`, so a test can tell a reopen apart from a single open.
    ~Device() override {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
    }

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
      std::lock_guard lock(state_->mutex);
      // The time-out is recorded before the failure check, so failing reads still appear in
      // read_timeouts.
      state_->read_timeouts.push_back(timeout_ms);
      if (state_->fail) return std::unexpected(*state_->fail);
      if (state_->input_reports.empty()) return 0;
      const std::string report = std::move(state_->input_reports.front());
      state_->input_reports.pop_front();
      // A longer report is cut and its rest dropped: a 10-byte report read into a 4-byte buffer
      // returns 4, and the other 6 bytes are lost.
      const std::size_t n = std::min(report.size(), buffer.size());
      std::copy_n(report.data(), n, buffer.data());  // an empty buffer may have no data pointer
      return n;
    }
    std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
      std::lock_guard lock(state_->mutex);
      if (state_->fail) return std::unexpected(*state_->fail);
      state_->written.emplace_back(reinterpret_cast<const char*>(report.data()), report.size());
      return report.size();
    }
    std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) override {
      std::lock_guard lock(state_->mutex);
      state_->feature_requests.push_back(buffer.size());
      if (state_->fail) return std::unexpected(*state_->fail);
      if (buffer.empty()) return 0;
      // The first buffer byte selects the report. The stored report, which includes its id byte,
      // overwrites the buffer from the start.
      const auto it = state_->feature_reports.find(buffer[0]);
      if (it == state_->feature_reports.end()) return std::unexpected(std::string("no such feature report"));
      const std::size_t n = std::min(it->second.size(), buffer.size());
      std::copy_n(it->second.data(), n, buffer.data());
      return n;
    }
    std::expected<std::size_t, std::string> send_feature_report(std::span<const std::uint8_t> report) override {
      std::lock_guard lock(state_->mutex);
      if (state_->fail) return std::unexpected(*state_->fail);
      state_->features_sent.emplace_back(reinterpret_cast<const char*>(report.data()), report.size());
      return report.size();
    }

   private:
    std::shared_ptr<FakeHidDeviceState> state_;
  };

  std::mutex mutex_;
  std::vector<hid::DeviceInfo> devices_;
  std::map<std::string, std::shared_ptr<FakeHidDeviceState>> states_;
  std::set<std::string> refused_;
  std::vector<std::string> opened_;
  std::optional<std::string> enumeration_failure_;
};

}  // namespace test_support
