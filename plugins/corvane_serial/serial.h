/* The controller of the maker's serial LED devices: one instance per candidate port. */
#ifndef CORVANE_SERIAL_H
#define CORVANE_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane_plugin.h"
#include "plugin_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The output id every device reports. */
#define SERIAL_OUTPUT_ID "out1"
/* The frame header's LED count is 16 bits wide: longer outputs send only this many LEDs. */
#define SERIAL_MAX_FRAME_LEDS 65535u

/* A model of the layout table. kind: 0 strip, 1 three-sided frame (right, top, left), 2 four-sided
 * frame (right, top, left, bottom), 3 two side bars (first bar in `right`, second in `top`),
 * 4 editable strip. */
typedef struct ModelEntry {
  char code[7];
  uint8_t kind;
  uint16_t right, top, left, bottom;
  uint16_t total;
  uint16_t max;
} ModelEntry;

typedef struct MatrixState {
  int64_t* map; /* width x height cells, row by row; -1 = no LED */
  size_t width;
  size_t height;
} MatrixState;

/* The single output of a device. */
typedef struct OutputState {
  PluginText name;
  size_t* allowed; /* empty: any count between minimum and maximum */
  size_t allowed_len;
  PluginText default_effect;
  int has_matrix;
  MatrixState matrix;
  CorvaneMatrix matrix_record; /* rebuilt by every get_output, so its pointer stays valid */
  uint64_t led_count;
  uint64_t min_leds;
  uint64_t max_leds;
  uint32_t output_type;
  int editable;
} OutputState;

/* The host callbacks the controller uses, copied from the host record at create. */
typedef struct SerialHost {
  uint32_t size;
  uint32_t abi_version;
  void* ctx;
  void (*log)(void*, uint32_t, const char*, size_t);
  int32_t (*call_json)(void*, const char*, size_t, const char*, size_t, uint8_t*, size_t, size_t*);
  int32_t (*set_device_info)(void*, const CorvaneDeviceInfo*);
  int32_t (*add_output)(void*, const CorvaneOutputDefinition*);
  size_t (*output_led_count)(void*, const char*, size_t);
  int64_t (*get_rgb_bytes)(void*, const char*, size_t, uint8_t*, size_t);
  int64_t (*write)(void*, const uint8_t*, size_t);
  int64_t (*read)(void*, uint8_t*, size_t, uint32_t);
  int64_t (*hid_send_feature_report)(void*, const uint8_t*, size_t);
  int64_t (*hid_get_feature_report)(void*, uint8_t*, size_t, uint8_t);
  int32_t (*lock_leds)(void*, const char*, size_t, const char*, size_t, const size_t*, size_t, size_t*, size_t*);
  int32_t (*unlock_leds)(void*, const char*, size_t, const char*, size_t, const size_t*, size_t);
  int32_t (*set_leds_rgb)(void*, const char*, size_t, const char*, size_t, const CorvaneLedColor*, size_t);
} SerialHost;

typedef struct CorvaneSerialController {
  PluginText model;  /* "Corvane UNKNOWN" until a probe succeeds */
  PluginText serial; /* "000000" until a probe reads one */
  PluginText image_url;
  OutputState output;
  SerialHost host;
  int has_button;       /* the model is the one with a hardware button */
  uint8_t* frame;       /* scratch space for one frame, kept between frames */
  size_t frame_capacity;
} CorvaneSerialController;

/* Identification (probe.c). */
int32_t serial_create(const CorvaneHostApi* host, const CorvaneCandidate* candidate, void** out);
void serial_destroy(void* handle);
int32_t serial_validate(void* handle);
int32_t serial_get_device_info(void* handle, CorvaneDeviceInfo* out);
/* Two upper-case hexadecimal digits per byte into *out; 0 done, -1 out of memory. */
int bytes_to_hex(const uint8_t* bytes, size_t len, PluginText* out);

/* Layouts and outputs (layout.c). */
/* The frame or bar map of a table row of kind 1, 2 or 3; 0 done, -1 out of memory. */
int build_matrix(const ModelEntry* entry, MatrixState* matrix);
const ModelEntry* model_entry(PluginView code);
/* The text after the first "Corvane ", or 0 when the marker is absent. */
int extract_model_from_device_name(PluginView model, PluginView* after);
/* The model code as a trimmed view whose ASCII letters compare upper-cased, or 0 for none. */
int device_model_id(PluginView model, PluginView* id);
/* 1 when the model is the one with a hardware button. */
int model_has_button(PluginView model);
int output_state_default_editable(OutputState* output, uint64_t max_leds);
void output_state_free(OutputState* output);
int32_t serial_init(void* handle);
size_t serial_get_output_count(void* handle);
int32_t serial_get_output(void* handle, size_t index, CorvaneOutputDefinition* out);
int32_t serial_set_output_leds_count(void* handle, const char* id, size_t id_len, size_t count);
int32_t serial_update_output(void* handle, const CorvaneOutputDefinition* definition);

/* Frames and the button (frame.c). */
int32_t serial_update(void* handle, const CorvaneFrame* frames, size_t frame_count);
int32_t serial_disconnect(void* handle);

#ifdef __cplusplus
}
#endif

#endif
