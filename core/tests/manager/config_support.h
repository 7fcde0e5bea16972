#pragma once

// Small builders for the device-configuration tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/geometry.h"
#include "manager/scope/config.h"

namespace test_support {

inline interface::OutputPortDefinition output_def(std::string id, std::uint64_t leds,
                                                  interface::SegmentType type = interface::SegmentType::Linear,
                                                  bool editable = true) {
  interface::OutputPortDefinition def;
  def.name = "Output " + id;
  def.id = std::move(id);
  def.output_type = type;
  def.leds_count = leds;
  def.capabilities = {editable, 0, 1000, std::nullopt};
  return def;
}

inline interface::SegmentDefinition segment_def(std::string id, std::uint64_t leds,
                                                interface::SegmentType type = interface::SegmentType::Linear) {
  interface::SegmentDefinition def;
  def.name = "Segment " + id;
  def.id = std::move(id);
  def.segment_type = type;
  def.leds_count = leds;
  return def;
}

inline config::CanonicalScope device_scope() { return config::CanonicalScope::device(); }
inline config::CanonicalScope output_scope(std::string output_id) {
  return config::CanonicalScope::output(std::move(output_id));
}
inline config::CanonicalScope segment_scope(std::string output_id, std::string segment_id) {
  return config::CanonicalScope::segment(std::move(output_id), std::move(segment_id));
}

}  // namespace test_support
