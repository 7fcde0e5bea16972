/*
 * Builds the interface definitions, live segment configurations and canonical scopes that the
 * device-configuration tests hand to the manager. Names are filled in as "Output <id>" or "Segment
 * <id>", and segments default to linear. LockedAudio is a scope guard that sets the global
 * audio-processing lock on construction and clears it on destruction. Because that lock is a plain
 * flag, a second guard nested inside the first would clear it as soon as the inner guard is
 * destroyed.
 */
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
  // The name is built before id is moved from, because the move leaves id unspecified.
  def.name = "Output " + id;
  def.id = std::move(id);
  def.output_type = type;
  def.leds_count = leds;
  // Same layout as editable() below, so this default output is editable up to 1000 LEDs unless
  // editable is false.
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

inline interface::OutputCapabilities editable(std::uint64_t max_leds) {
  return interface::OutputCapabilities{true, 0, max_leds, std::nullopt};
}

// A segment of a live configuration, linear, with its own default scope values.
inline config::SegmentConfig segment_config(std::string id, std::uint64_t leds) {
  config::SegmentConfig s;
  s.name = "Segment " + id;
  s.id = std::move(id);
  s.segment_type = interface::SegmentType::Linear;
  s.leds_count = leds;
  return s;
}

// The audio processing settings fixed, as in the simple profile, for as long as it lives.
struct LockedAudio {
  LockedAudio() { processing::set_audio_processing_config_locked(true); }
  ~LockedAudio() { processing::set_audio_processing_config_locked(false); }
  // Copying is deleted so that no copy can clear the lock while the original still lives.
  LockedAudio(const LockedAudio&) = delete;
  LockedAudio& operator=(const LockedAudio&) = delete;
};

// Shorthands for the three scope levels: the whole device, one output, or one segment of an
// output.
inline config::CanonicalScope device_scope() { return config::CanonicalScope::device(); }
inline config::CanonicalScope output_scope(std::string output_id) {
  return config::CanonicalScope::output(std::move(output_id));
}
inline config::CanonicalScope segment_scope(std::string output_id, std::string segment_id) {
  return config::CanonicalScope::segment(std::move(output_id), std::move(segment_id));
}

}  // namespace test_support
