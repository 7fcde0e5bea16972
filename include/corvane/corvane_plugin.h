/*
 * corvane_plugin.h: the binary interface between corvane-core (the host) and a native plug-in.
 *
 * A native plug-in is a shared library that exports one function, corvane_plugin_get_api. The host
 * offers an ABI version, the plug-in fills a CorvanePluginApi with the function tables of the kinds
 * it implements (effect, controller, extension), and the host then drives instances through those
 * tables, handing each instance a CorvaneHostApi of callbacks.
 *
 * Binary conventions (x86-64 Linux, System V):
 *  - All records are laid out exactly as the static assertions at the end of this file state; a
 *    plug-in built against another layout does not compile.
 *  - Status results are int32_t: negative = failure, 0 or positive = success (a positive value
 *    carries a meaning only where the function says so).
 *  - A flag byte is a uint8_t: 0 = false, any other value = true.
 *  - CorvaneStr is {pointer, length in bytes}, UTF-8, no terminator counted; a null pointer or a
 *    length of 0 means "absent". The host reads invalid UTF-8 as U+FFFD.
 *  - Colour buffers hold 3 bytes per LED in the order R, G, B.
 *
 * Ownership: each side frees only what it allocated. Texts and arrays passed in a call are valid
 * for that call only; the host copies everything a plug-in passes before the call returns. Texts
 * the host passes (candidate, frame output ids, output definitions) are followed by a NUL byte that
 * the length does not count. Arrays returned by the capture callbacks stay valid until the next call
 * of the same callback on the same instance, or destroy. No failure may unwind across the boundary:
 * every function reports it through its result.
 *
 * Calls into one instance never overlap. Different instances of one library may be called from
 * different threads at the same time, so keep per-instance state in the instance.
 */
#ifndef CORVANE_PLUGIN_H
#define CORVANE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------- */
/* ABI identifiers and negotiation                                                                */
/* ---------------------------------------------------------------------------------------------- */

/* The manifest's "abi" text: one of these prefixes followed by a decimal version. */
#define CORVANE_ABI_PREFIX_GENERIC "corvane-native-c-v"
#define CORVANE_ABI_PREFIX_EFFECT "corvane-effect-c-v"
#define CORVANE_ABI_PREFIX_CONTROLLER "corvane-controller-c-v"
#define CORVANE_ABI_PREFIX_EXTENSION "corvane-extension-c-v"

/* The ABI versions the host supports. */
#define CORVANE_ABI_VERSION_MIN 2u
#define CORVANE_ABI_VERSION_MAX 3u

/* CorvanePluginApi.capabilities: set the bit of every table the plug-in fills. */
#define CORVANE_CAPABILITY_EFFECT 1u
#define CORVANE_CAPABILITY_CONTROLLER 2u
#define CORVANE_CAPABILITY_EXTENSION 4u

/* Record sizes, written into the size fields. */
#define CORVANE_PLUGIN_API_SIZE 248u
#define CORVANE_EFFECT_API_SIZE 56u
#define CORVANE_CONTROLLER_API_SIZE 96u
#define CORVANE_EXTENSION_API_SIZE 72u
#define CORVANE_HOST_API_SIZE 152u

/* CorvaneHostApi.log levels; 2 and every unknown value mean info. */
#define CORVANE_LOG_TRACE 0u
#define CORVANE_LOG_DEBUG 1u
#define CORVANE_LOG_INFO 2u
#define CORVANE_LOG_WARN 3u
#define CORVANE_LOG_ERROR 4u

/* CorvaneHostApi.call_json result codes. */
#define CORVANE_CALL_OK 0            /* reply written (when not empty), *out_len = its length */
#define CORVANE_CALL_BUFFER_SMALL 1  /* out null or too small: nothing written, *out_len = length needed */
#define CORVANE_CALL_NO_CONTEXT (-1) /* ctx null, or the reply cannot be written as JSON: nothing written */
#define CORVANE_CALL_BAD_ARGS (-2)   /* args_json is not valid JSON: nothing written */
#define CORVANE_CALL_FAILED (-3)     /* method failed: {"error": text} written when it fits; *out_len set */

/* CorvaneCandidate.kind */
#define CORVANE_CANDIDATE_SERIAL 1u
#define CORVANE_CANDIDATE_HID 2u

/* CorvaneOutputDefinition.output_type; any other value reads as linear. */
#define CORVANE_OUTPUT_SINGLE 0u
#define CORVANE_OUTPUT_LINEAR 1u
#define CORVANE_OUTPUT_MATRIX 2u
#define CORVANE_OUTPUT_PRESET 3u

/* CorvaneDeviceInfo.device_type; every other code, 0 included, means a light. */
#define CORVANE_DEVICE_MOTHERBOARD 1u
#define CORVANE_DEVICE_DRAM 2u
#define CORVANE_DEVICE_GPU 3u
#define CORVANE_DEVICE_COOLER 4u
#define CORVANE_DEVICE_LED_STRIP 5u
#define CORVANE_DEVICE_KEYBOARD 6u
#define CORVANE_DEVICE_MOUSE 7u
#define CORVANE_DEVICE_MOUSE_MAT 8u
#define CORVANE_DEVICE_HEADSET 9u
#define CORVANE_DEVICE_HEADSET_STAND 10u
#define CORVANE_DEVICE_GAMEPAD 11u
#define CORVANE_DEVICE_SPEAKER 12u
#define CORVANE_DEVICE_VIRTUAL 13u
#define CORVANE_DEVICE_STORAGE 14u
#define CORVANE_DEVICE_CASE 15u
#define CORVANE_DEVICE_MICROPHONE 16u
#define CORVANE_DEVICE_ACCESSORY 17u
#define CORVANE_DEVICE_KEYPAD 18u
#define CORVANE_DEVICE_LAPTOP 19u
#define CORVANE_DEVICE_MONITOR 20u
#define CORVANE_DEVICE_UNKNOWN 21u
#define CORVANE_DEVICE_LIGHT 0u

/* ---------------------------------------------------------------------------------------------- */
/* Basic records                                                                                  */
/* ---------------------------------------------------------------------------------------------- */

/* A text: UTF-8 bytes and their count; data null or len 0 = absent. */
typedef struct CorvaneStr {
  const char* data;
  size_t len;
} CorvaneStr;

/* One LED colour. */
typedef struct CorvaneRgb {
  uint8_t r;
  uint8_t g;
  uint8_t b;
} CorvaneRgb;

/* A discovered device offered to a controller plug-in's create (host to plug-in). A value whose
 * has_ flag is 0 is written as 0. */
typedef struct CorvaneCandidate {
  uint32_t kind;                /* CORVANE_CANDIDATE_SERIAL or CORVANE_CANDIDATE_HID */
  CorvaneStr id;                /* serial: the port name; HID: the candidate's id */
  CorvaneStr path;              /* serial: the port name; HID: the device path */
  uint32_t vendor_id;           /* USB vendor id (16-bit value) */
  uint32_t product_id;          /* USB product id (16-bit value) */
  uint8_t has_vendor_id;        /* serial: 1 for a USB port with a known vendor id; HID: always 1 */
  uint8_t has_product_id;       /* as above for the product id */
  int32_t interface_number;     /* USB interface number */
  uint8_t has_interface_number; /* 1 when known */
  CorvaneStr serial_number;     /* HID serial number when known; always absent for serial ports */
  CorvaneStr manufacturer;      /* absent when unknown */
  CorvaneStr product;           /* absent when unknown */
} CorvaneCandidate;

/* A controller's device information (plug-in to host). Texts are trimmed by the host; an absent or
 * blank text keeps the previous value; device_type is applied every time. */
typedef struct CorvaneDeviceInfo {
  CorvaneStr manufacturer;
  CorvaneStr model;
  CorvaneStr serial_id;
  CorvaneStr description;
  uint32_t device_type; /* CORVANE_DEVICE_* */
  CorvaneStr image_url;
  CorvaneStr controller_id;
  CorvaneStr controller_name;
  CorvaneStr device_path;
} CorvaneDeviceInfo;

/* An LED matrix: width x height cells, row-major, each an LED index or negative for no LED. The
 * host reads exactly width x height cells and refuses a map that is null or shorter. */
typedef struct CorvaneMatrix {
  size_t width;
  size_t height;
  const int64_t* map;
  size_t map_len; /* cells available at map */
} CorvaneMatrix;

/* One output of a controller (both directions). */
typedef struct CorvaneOutputDefinition {
  CorvaneStr id;        /* absent = "default" */
  CorvaneStr name;      /* absent = the id */
  uint32_t output_type; /* CORVANE_OUTPUT_* */
  size_t leds_count;
  const CorvaneMatrix* matrix; /* null = no matrix */
  uint8_t flip_horizontal;
  uint8_t flip_vertical;
  uint8_t reserved0[6]; /* zero */
  uint8_t editable;     /* the user may change the LED count */
  size_t min_total_leds;
  size_t max_total_leds;
  const size_t* allowed_total_leds; /* the only allowed LED counts; null or 0 entries = no list */
  size_t allowed_total_leds_len;
  CorvaneStr default_effect; /* effect id proposed for this output; absent = none */
} CorvaneOutputDefinition;

/* The colours of one output (host to plug-in). rgb holds 3 x led_count bytes; it is not to be read
 * when led_count is 0. */
typedef struct CorvaneFrame {
  CorvaneStr output_id;
  const uint8_t* rgb;
  size_t led_count;
} CorvaneFrame;

/* Audio spectrum (host to plug-in, through audio_capture). */
typedef struct CorvaneAudioCapture {
  float amplitude;
  const float* bins;
  size_t bin_count;
} CorvaneAudioCapture;

/* A colour grid (host to plug-in, through screen_capture and album_art): row-major, R, G, B per cell. */
typedef struct CorvaneRgbCapture {
  size_t width;
  size_t height;
  const uint8_t* rgb;
  size_t rgb_len; /* 3 x width x height */
} CorvaneRgbCapture;

/* One LED colour set by an extension. */
typedef struct CorvaneLedColor {
  size_t index; /* LED index within the output */
  uint8_t r;
  uint8_t g;
  uint8_t b;
} CorvaneLedColor;

/* ---------------------------------------------------------------------------------------------- */
/* Host callbacks                                                                                 */
/* ---------------------------------------------------------------------------------------------- */

/* The table of host functions given to corvane_plugin_get_api and to each create. The table itself
 * is valid only during that call: copy it, or the fields you need. ctx and the function pointers stay
 * valid until the instance's destroy returns (those given to corvane_plugin_get_api until the load
 * is released). A slot that the kind does not get is null.
 *
 *   corvane_plugin_get_api: log, plugin_id
 *   effect create:          log, call_json, audio_capture, screen_capture, album_art, plugin_id
 *   controller create:      log, call_json, set_device_info, add_output, output_led_count,
 *                           get_rgb_bytes, write, read, hid_send_feature_report,
 *                           hid_get_feature_report, plugin_id
 *   extension create:       log, call_json, lock_leds, unlock_leds, set_leds_rgb, plugin_id
 *
 * Every callback checks its pointers and returns its failure code instead of touching a null one. */
typedef struct CorvaneHostApi {
  uint32_t size;        /* CORVANE_HOST_API_SIZE */
  uint32_t abi_version; /* the negotiated version */
  void* ctx;            /* first argument of every callback */

  /* Writes one record to the service log: level CORVANE_LOG_*, message UTF-8 (null or length 0 = an
   * empty message). No result. */
  void (*log)(void* ctx, uint32_t level, const char* message, size_t message_len);

  /* Runs one host JSON method. method: its name (absent = ""); args_json: the argument (absent =
   * null). The reply is written to out without terminator; out_len (may be null) gets its length.
   * Returns CORVANE_CALL_OK (0), CORVANE_CALL_BUFFER_SMALL (1: retry with *out_len bytes),
   * CORVANE_CALL_NO_CONTEXT (-1), CORVANE_CALL_BAD_ARGS (-2, *out_len untouched) or
   * CORVANE_CALL_FAILED (-3: {"error": text} when it fits, *out_len = its length). Retrying a call
   * that returned 1 or -3 with the same method and arguments right away is answered from the kept
   * reply; the method does not run twice. */
  int32_t (*call_json)(void* ctx, const char* method, size_t method_len, const char* args_json, size_t args_len,
                       uint8_t* out, size_t out_capacity, size_t* out_len);

  /* Controllers: applies device information. 0 applied; -1 ctx or info null, or state unusable. */
  int32_t (*set_device_info)(void* ctx, const CorvaneDeviceInfo* info);
  /* Controllers: adds or replaces (same id) an output. 0 done; -1 null argument, refused definition
   * or state unusable. */
  int32_t (*add_output)(void* ctx, const CorvaneOutputDefinition* output);
  /* Controllers: the LED count of the named output; 0 when unknown or on failure. */
  size_t (*output_led_count)(void* ctx, const char* output_id, size_t output_id_len);
  /* Controllers: copies the colours last sent to the named output (3 bytes per LED, at most
   * out_capacity bytes). Returns the bytes copied; 0 when there are none; -1 on failure. */
  int64_t (*get_rgb_bytes)(void* ctx, const char* output_id, size_t output_id_len, uint8_t* out,
                           size_t out_capacity);
  /* Controllers: writes all bytes to the device (serial) or one output report (HID). Returns the
   * bytes written; -1 on failure. */
  int64_t (*write)(void* ctx, const uint8_t* data, size_t len);
  /* Controllers: reads up to capacity bytes within timeout_ms. Returns the bytes read; 0 when a
   * serial read times out; -1 on failure. Serial: a non-zero timeout_ms becomes the port's time-out
   * for this and later reads; HID: for this read only (0 = do not wait). */
  int64_t (*read)(void* ctx, uint8_t* buffer, size_t capacity, uint32_t timeout_ms);
  /* Controllers (HID): sends a feature report (first byte = report id). Returns the length; -1 on
   * failure or for a serial device. */
  int64_t (*hid_send_feature_report)(void* ctx, const uint8_t* data, size_t len);
  /* Controllers (HID): reads a feature report into buffer, whose first byte is set to report_id.
   * Returns the bytes read; -1 on failure or for a serial device. */
  int64_t (*hid_get_feature_report)(void* ctx, uint8_t* buffer, size_t capacity, uint8_t report_id);

  /* Extensions: locks LEDs of (port, output) in black. *out_locked / *out_refused (may be null) get
   * the counts locked and refused. 0 done; -1 ctx null; -2 indices null with a count above 0; -3
   * port or output_id absent. */
  int32_t (*lock_leds)(void* ctx, const char* port, size_t port_len, const char* output_id, size_t output_id_len,
                       const size_t* indices, size_t index_count, size_t* out_locked, size_t* out_refused);
  /* Extensions: releases the given LEDs this extension holds. Codes as lock_leds. */
  int32_t (*unlock_leds)(void* ctx, const char* port, size_t port_len, const char* output_id, size_t output_id_len,
                         const size_t* indices, size_t index_count);
  /* Extensions: sets colours of LEDs this extension holds; others are ignored. Codes as lock_leds. */
  int32_t (*set_leds_rgb)(void* ctx, const char* port, size_t port_len, const char* output_id,
                          size_t output_id_len, const CorvaneLedColor* colors, size_t color_count);

  /* Effects: the audio spectrum; bins = the averaging size wanted. 1 *out filled; 0 *out zeroed (no
   * audio device or no data yet); -1 out null; -2 ctx null; -3 effect host unusable; -4 capture
   * buffers unusable; -5 capture failed (missing permission included, logged by the host). */
  int32_t (*audio_capture)(void* ctx, size_t bins, CorvaneAudioCapture* out);
  /* Effects: the screen sampled into a width x height grid. 1 *out filled; 0 *out zeroed (no frame
   * yet, retry pause, or an empty grid); codes -1 .. -5 as audio_capture. */
  int32_t (*screen_capture)(void* ctx, size_t width, size_t height, CorvaneRgbCapture* out);
  /* Effects: the media artwork sampled into a width x height grid; as screen_capture, 0 when there
   * is no artwork. */
  int32_t (*album_art)(void* ctx, size_t width, size_t height, CorvaneRgbCapture* out);

  /* All kinds: *out = the plug-in id (not NUL-terminated, valid until destroy returns); returns 0,
   * or -1 writing nothing when ctx or out is null. */
  int32_t (*plugin_id)(void* ctx, CorvaneStr* out);
} CorvaneHostApi;

/* ---------------------------------------------------------------------------------------------- */
/* Plug-in tables                                                                                 */
/* ---------------------------------------------------------------------------------------------- */

/* Effects. Optional functions may be null. */
typedef struct CorvaneEffectApi {
  uint32_t size; /* CORVANE_EFFECT_API_SIZE */
  /* Required. Negative: creation fails (an instance left in *out_instance is destroyed); success
   * with a null instance fails too. */
  int32_t (*create)(const CorvaneHostApi* host, void** out_instance);
  /* Called once, after the last other call. */
  void (*destroy)(void* instance);
  /* Optional: the pixel area (each value clamped to 4294967295; led_count = width x height). */
  int32_t (*resize)(void* instance, uint32_t width, uint32_t height, uint32_t led_count);
  /* Optional: the parameter object as JSON text (no terminator, valid during the call). */
  int32_t (*update_params_json)(void* instance, const char* json, size_t json_len);
  /* Optional: renders one frame into rgb (rgb_len bytes = 3 x LED count). A negative result is
   * logged; what was written stays. */
  int32_t (*tick)(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len);
  /* Optional: positive = ready; 0 or negative = not ready. Without it the effect is ready. */
  int32_t (*is_ready)(void* instance);
} CorvaneEffectApi;

/* Controllers. Optional functions may be null. */
typedef struct CorvaneControllerApi {
  uint32_t size; /* CORVANE_CONTROLLER_API_SIZE */
  /* Required; instance rules as for effects. */
  int32_t (*create)(const CorvaneHostApi* host, const CorvaneCandidate* candidate, void** out_instance);
  /* On failure after create, and when the controller is dropped. */
  void (*destroy)(void* instance);
  /* Optional: positive = my device; 0 = not mine (declined); negative = error. */
  int32_t (*validate)(void* instance);
  /* Optional: negative = error. */
  int32_t (*init)(void* instance);
  /* Optional: *out is zero-filled by the host before the call. */
  int32_t (*get_device_info)(void* instance, CorvaneDeviceInfo* out);
  /* Used together with get_output; both must be present. */
  size_t (*get_output_count)(void* instance);
  /* index 0 .. count - 1; *out is zero-filled by the host before each call. */
  int32_t (*get_output)(void* instance, size_t index, CorvaneOutputDefinition* out);
  /* Optional: one record per output, every frame. */
  int32_t (*update)(void* instance, const CorvaneFrame* frames, size_t frame_count);
  /* Optional: the user changed an output's LED count. */
  int32_t (*set_output_leds_count)(void* instance, const char* output_id, size_t output_id_len, size_t led_count);
  /* Optional: an output's definition changed. */
  int32_t (*update_output)(void* instance, const CorvaneOutputDefinition* output);
  /* Optional: the device is being released. */
  int32_t (*disconnect)(void* instance);
} CorvaneControllerApi;

/* Extensions. */
typedef struct CorvaneExtensionApi {
  uint32_t size; /* CORVANE_EXTENSION_API_SIZE */
  int32_t (*create)(const CorvaneHostApi* host, void** out_instance); /* required */
  void (*destroy)(void* instance);                                    /* last call */
  int32_t (*start)(void* instance);                                   /* once after create */
  int32_t (*stop)(void* instance);                                    /* once before destroy */
  int32_t (*on_scan_devices)(void* instance);
  int32_t (*on_event_json)(void* instance, const char* event, size_t event_len, const char* json, size_t json_len);
  int32_t (*on_page_message_json)(void* instance, const char* json, size_t json_len);
  /* device: the port key of a device the extension registered; one frame per output. */
  int32_t (*on_device_frame)(void* instance, const char* device, size_t device_len, const CorvaneFrame* frames,
                             size_t frame_count);
} CorvaneExtensionApi;

/* What corvane_plugin_get_api fills. The host prefills it with zeros, size, the offered
 * abi_version and the three table sizes; the plug-in writes the whole record. */
typedef struct CorvanePluginApi {
  uint32_t size;         /* CORVANE_PLUGIN_API_SIZE */
  uint32_t abi_version;  /* must equal the offered version */
  uint32_t capabilities; /* CORVANE_CAPABILITY_* bits of the filled tables */
  CorvaneEffectApi effect;
  CorvaneControllerApi controller;
  CorvaneExtensionApi extension;
  /* Optional: called once when the host releases this load of the library, after the instance's
   * destroy and just before the library is closed. */
  void (*unload)(void);
} CorvanePluginApi;

/* ---------------------------------------------------------------------------------------------- */
/* The export                                                                                     */
/* ---------------------------------------------------------------------------------------------- */

#if defined(__GNUC__)
#define CORVANE_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define CORVANE_PLUGIN_EXPORT
#endif

#define CORVANE_PLUGIN_GET_API_SYMBOL "corvane_plugin_get_api"

/* Called once per load, on the loading thread. abi_version: the version the host offers; host: a
 * table with only log and plugin_id usable; out: the prefilled record. Returns a negative status
 * when the version is not supported or out is null; otherwise fills out completely (abi_version =
 * the offer) and returns 0 or a positive value. */
typedef int32_t (*CorvanePluginGetApiFn)(uint32_t abi_version, const CorvaneHostApi* host, CorvanePluginApi* out);

CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out);

/* ---------------------------------------------------------------------------------------------- */
/* Layout checks                                                                                  */
/* ---------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
#define CORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define CORVANE_CHECK_SIZE(type, bytes) CORVANE_STATIC_ASSERT(sizeof(type) == (bytes), #type " size")
#define CORVANE_CHECK_OFFSET(type, field, at) \
  CORVANE_STATIC_ASSERT(offsetof(type, field) == (at), #type "." #field " offset")

CORVANE_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit targets only");

CORVANE_CHECK_SIZE(CorvaneStr, 16);
CORVANE_CHECK_OFFSET(CorvaneStr, data, 0);
CORVANE_CHECK_OFFSET(CorvaneStr, len, 8);

CORVANE_CHECK_SIZE(CorvaneRgb, 3);

CORVANE_CHECK_SIZE(CorvaneCandidate, 112);
CORVANE_CHECK_OFFSET(CorvaneCandidate, kind, 0);
CORVANE_CHECK_OFFSET(CorvaneCandidate, id, 8);
CORVANE_CHECK_OFFSET(CorvaneCandidate, path, 24);
CORVANE_CHECK_OFFSET(CorvaneCandidate, vendor_id, 40);
CORVANE_CHECK_OFFSET(CorvaneCandidate, product_id, 44);
CORVANE_CHECK_OFFSET(CorvaneCandidate, has_vendor_id, 48);
CORVANE_CHECK_OFFSET(CorvaneCandidate, has_product_id, 49);
CORVANE_CHECK_OFFSET(CorvaneCandidate, interface_number, 52);
CORVANE_CHECK_OFFSET(CorvaneCandidate, has_interface_number, 56);
CORVANE_CHECK_OFFSET(CorvaneCandidate, serial_number, 64);
CORVANE_CHECK_OFFSET(CorvaneCandidate, manufacturer, 80);
CORVANE_CHECK_OFFSET(CorvaneCandidate, product, 96);

CORVANE_CHECK_SIZE(CorvaneDeviceInfo, 136);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, manufacturer, 0);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, model, 16);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, serial_id, 32);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, description, 48);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, device_type, 64);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, image_url, 72);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, controller_id, 88);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, controller_name, 104);
CORVANE_CHECK_OFFSET(CorvaneDeviceInfo, device_path, 120);

CORVANE_CHECK_SIZE(CorvaneMatrix, 32);
CORVANE_CHECK_OFFSET(CorvaneMatrix, width, 0);
CORVANE_CHECK_OFFSET(CorvaneMatrix, height, 8);
CORVANE_CHECK_OFFSET(CorvaneMatrix, map, 16);
CORVANE_CHECK_OFFSET(CorvaneMatrix, map_len, 24);

CORVANE_CHECK_SIZE(CorvaneOutputDefinition, 120);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, id, 0);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, name, 16);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, output_type, 32);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, leds_count, 40);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, matrix, 48);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, flip_horizontal, 56);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, flip_vertical, 57);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, editable, 64);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, min_total_leds, 72);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, max_total_leds, 80);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, allowed_total_leds, 88);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, allowed_total_leds_len, 96);
CORVANE_CHECK_OFFSET(CorvaneOutputDefinition, default_effect, 104);

CORVANE_CHECK_SIZE(CorvaneFrame, 32);
CORVANE_CHECK_OFFSET(CorvaneFrame, output_id, 0);
CORVANE_CHECK_OFFSET(CorvaneFrame, rgb, 16);
CORVANE_CHECK_OFFSET(CorvaneFrame, led_count, 24);

CORVANE_CHECK_SIZE(CorvaneAudioCapture, 24);
CORVANE_CHECK_OFFSET(CorvaneAudioCapture, amplitude, 0);
CORVANE_CHECK_OFFSET(CorvaneAudioCapture, bins, 8);
CORVANE_CHECK_OFFSET(CorvaneAudioCapture, bin_count, 16);

CORVANE_CHECK_SIZE(CorvaneRgbCapture, 32);
CORVANE_CHECK_OFFSET(CorvaneRgbCapture, width, 0);
CORVANE_CHECK_OFFSET(CorvaneRgbCapture, height, 8);
CORVANE_CHECK_OFFSET(CorvaneRgbCapture, rgb, 16);
CORVANE_CHECK_OFFSET(CorvaneRgbCapture, rgb_len, 24);

CORVANE_CHECK_SIZE(CorvaneLedColor, 16);
CORVANE_CHECK_OFFSET(CorvaneLedColor, index, 0);
CORVANE_CHECK_OFFSET(CorvaneLedColor, r, 8);
CORVANE_CHECK_OFFSET(CorvaneLedColor, g, 9);
CORVANE_CHECK_OFFSET(CorvaneLedColor, b, 10);

CORVANE_CHECK_SIZE(CorvaneHostApi, 152);
CORVANE_CHECK_OFFSET(CorvaneHostApi, size, 0);
CORVANE_CHECK_OFFSET(CorvaneHostApi, abi_version, 4);
CORVANE_CHECK_OFFSET(CorvaneHostApi, ctx, 8);
CORVANE_CHECK_OFFSET(CorvaneHostApi, log, 16);
CORVANE_CHECK_OFFSET(CorvaneHostApi, call_json, 24);
CORVANE_CHECK_OFFSET(CorvaneHostApi, set_device_info, 32);
CORVANE_CHECK_OFFSET(CorvaneHostApi, add_output, 40);
CORVANE_CHECK_OFFSET(CorvaneHostApi, output_led_count, 48);
CORVANE_CHECK_OFFSET(CorvaneHostApi, get_rgb_bytes, 56);
CORVANE_CHECK_OFFSET(CorvaneHostApi, write, 64);
CORVANE_CHECK_OFFSET(CorvaneHostApi, read, 72);
CORVANE_CHECK_OFFSET(CorvaneHostApi, hid_send_feature_report, 80);
CORVANE_CHECK_OFFSET(CorvaneHostApi, hid_get_feature_report, 88);
CORVANE_CHECK_OFFSET(CorvaneHostApi, lock_leds, 96);
CORVANE_CHECK_OFFSET(CorvaneHostApi, unlock_leds, 104);
CORVANE_CHECK_OFFSET(CorvaneHostApi, set_leds_rgb, 112);
CORVANE_CHECK_OFFSET(CorvaneHostApi, audio_capture, 120);
CORVANE_CHECK_OFFSET(CorvaneHostApi, screen_capture, 128);
CORVANE_CHECK_OFFSET(CorvaneHostApi, album_art, 136);
CORVANE_CHECK_OFFSET(CorvaneHostApi, plugin_id, 144);

CORVANE_CHECK_SIZE(CorvaneEffectApi, 56);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, size, 0);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, create, 8);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, destroy, 16);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, resize, 24);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, update_params_json, 32);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, tick, 40);
CORVANE_CHECK_OFFSET(CorvaneEffectApi, is_ready, 48);

CORVANE_CHECK_SIZE(CorvaneControllerApi, 96);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, size, 0);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, create, 8);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, destroy, 16);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, validate, 24);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, init, 32);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, get_device_info, 40);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, get_output_count, 48);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, get_output, 56);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, update, 64);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, set_output_leds_count, 72);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, update_output, 80);
CORVANE_CHECK_OFFSET(CorvaneControllerApi, disconnect, 88);

CORVANE_CHECK_SIZE(CorvaneExtensionApi, 72);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, size, 0);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, create, 8);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, destroy, 16);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, start, 24);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, stop, 32);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, on_scan_devices, 40);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, on_event_json, 48);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, on_page_message_json, 56);
CORVANE_CHECK_OFFSET(CorvaneExtensionApi, on_device_frame, 64);

CORVANE_CHECK_SIZE(CorvanePluginApi, 248);
CORVANE_CHECK_OFFSET(CorvanePluginApi, size, 0);
CORVANE_CHECK_OFFSET(CorvanePluginApi, abi_version, 4);
CORVANE_CHECK_OFFSET(CorvanePluginApi, capabilities, 8);
CORVANE_CHECK_OFFSET(CorvanePluginApi, effect, 16);
CORVANE_CHECK_OFFSET(CorvanePluginApi, controller, 72);
CORVANE_CHECK_OFFSET(CorvanePluginApi, extension, 168);
CORVANE_CHECK_OFFSET(CorvanePluginApi, unload, 240);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_PLUGIN_H */
