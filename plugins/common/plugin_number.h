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

/* Saturating conversions; NaN gives 0. */
uint8_t plugin_f32_to_u8(float x);
uint32_t plugin_f32_to_u32(float x);
int32_t plugin_f32_to_i32(float x);
uint64_t plugin_f32_to_u64(float x);

/* Rounding of 32-bit floats; infinities and NaN come back unchanged. */
float plugin_floorf(float x);
float plugin_ceilf(float x);
/* Halves away from zero. */
float plugin_roundf(float x);
/* x clamped to lo..hi; NaN stays NaN. */
float plugin_clampf(float x, float lo, float hi);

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
