/* Number reading and conversions shared by the effect plug-in files: decimal 32-bit floats read
 * without the process locale, saturating integer conversions, rounding without the maths library,
 * and the checked allocations that the test build can make fail. */
#ifndef CORVANE_PLUGIN_NUMBER_H
#define CORVANE_PLUGIN_NUMBER_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole text as a decimal number (optional sign, fraction, exponent; inf, infinity and nan
 * in any letter case). 1 and *out set when it parses, else 0. The process locale plays no part. */
int plugin_parse_f32(PluginView text, float* out);

/* Saturating conversions; NaN gives 0. Rounding of 32-bit floats: infinities and NaN come back
 * unchanged, plugin_roundf takes halves away from zero. x clamped to lo..hi; NaN stays NaN.
 * Inline, since the effects call them for every colour byte of every frame. */
static inline uint8_t plugin_f32_to_u8(float x) {
  if (x != x || x <= 0.0f) return 0;
  if (x >= 255.0f) return 255;
  return (uint8_t)x;
}

static inline uint32_t plugin_f32_to_u32(float x) {
  if (x != x || x <= 0.0f) return 0;
  if (x >= 4294967295.0f) return UINT32_MAX;
  return (uint32_t)x;
}

static inline int32_t plugin_f32_to_i32(float x) {
  if (x != x) return 0;
  if (x <= -2147483648.0f) return INT32_MIN;
  if (x >= 2147483647.0f) return INT32_MAX;
  return (int32_t)x;
}

static inline uint64_t plugin_f32_to_u64(float x) {
  if (x != x || x <= 0.0f) return 0;
  if (x >= 18446744073709551615.0f) return UINT64_MAX;
  return (uint64_t)x;
}

/* From 2^23 on every float is a whole number. */
#define PLUGIN_WHOLE_FROM 8388608.0f

static inline float plugin_floorf(float x) {
  if (x != x || x >= PLUGIN_WHOLE_FROM || x <= -PLUGIN_WHOLE_FROM) return x;
  const float t = (float)(int32_t)x;
  return t > x ? t - 1.0f : t;
}

static inline float plugin_ceilf(float x) {
  if (x != x || x >= PLUGIN_WHOLE_FROM || x <= -PLUGIN_WHOLE_FROM) return x;
  const float t = (float)(int32_t)x;
  return t < x ? t + 1.0f : t;
}

static inline float plugin_roundf(float x) {
  if (x != x || x >= PLUGIN_WHOLE_FROM || x <= -PLUGIN_WHOLE_FROM) return x;
  const float t = (float)(int32_t)x; /* towards zero */
  const float rest = x - t;          /* exact below 2^23 */
  if (rest >= 0.5f) return t + 1.0f;
  if (rest <= -0.5f) return t - 1.0f;
  return t;
}

static inline float plugin_clampf(float x, float lo, float hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

/* Allocations of the effect instances. The test build of a plug-in's sources can make the next one
 * fail (see plugin_fault_fail_next_alloc); the delivered files have no such hook. */
void* plugin_alloc(size_t size);
void* plugin_calloc(size_t count, size_t size);
void plugin_free(void* pointer);

#ifdef CORVANE_PLUGIN_FAULT_HOOK
/* Test builds only: the next plugin_alloc or plugin_calloc returns NULL, then this goes back to 0. */
extern int plugin_fault_fail_next_alloc;
#endif

#ifdef __cplusplus
}
#endif

#endif
