#pragma once

// The corvane_serial file opened with dlopen, one controller instance on a host written in the test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/fake_native_host.h"
#include "kit/plugin_file.h"

namespace corvane_serial_test {

using test_support::FakeNativeHost;

inline std::string view(CorvaneStr str) { return str.data == nullptr ? std::string() : std::string(str.data, str.len); }

class SerialPlugin : public testing::Test {
 protected:
  SerialPlugin() : file_(test_support::bundled_plugin_file("corvane_serial")), api_(*file_.api(2)) {}
  ~SerialPlugin() override {
    if (handle_ != nullptr) table().destroy(handle_);
  }

  const CorvaneControllerApi& table() const { return api_.controller; }

  // A new instance on host_ with a serial candidate.
  void* create() {
    const CorvaneHostApi host = host_.controller_record();
    CorvaneCandidate candidate{};
    candidate.kind = CORVANE_CANDIDATE_SERIAL;
    EXPECT_EQ(table().create(&host, &candidate, &handle_), 0);
    return handle_;
  }

  // A new instance that probed `reply`; returns the probe's result.
  std::int32_t probe(const std::vector<FakeNativeHost::Read>& reads) {
    create();
    host_.reads.assign(reads.begin(), reads.end());
    return table().validate(handle_);
  }

  // A new instance for a device answering with the model code, initialised.
  void device(const std::string& code) {
    ASSERT_EQ(probe({FakeNativeHost::silence(), FakeNativeHost::data(code + "\r\n")}), 1) << code;
    ASSERT_EQ(table().init(handle_), 0);
    host_.reads.clear();
    host_.read_requests.clear();
    host_.writes.clear();
  }

  CorvaneDeviceInfo info() {
    CorvaneDeviceInfo out{};
    EXPECT_EQ(table().get_device_info(handle_, &out), 0);
    return out;
  }

  CorvaneOutputDefinition output() {
    CorvaneOutputDefinition out{};
    EXPECT_EQ(table().get_output(handle_, 0, &out), 0);
    return out;
  }

  FakeNativeHost host_;
  test_support::PluginFile file_;
  CorvanePluginApi api_;
  void* handle_ = nullptr;
};

}  // namespace corvane_serial_test
