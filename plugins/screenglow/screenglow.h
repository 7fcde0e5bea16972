/* The screen colour mirroring effect: a small grid of the screen, black borders detected and cropped,
 * one grid pixel per LED, colour correction, smoothing over time and an optional blur across LEDs. */
#ifndef CORVANE_SCREENGLOW_H
#define CORVANE_SCREENGLOW_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane_plugin.h"
#include "plugin_number.h"
#include "plugin_text.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ScreenglowParams {
  float smoothness;
  float brightness;
  float saturation;
  float gamma;
  int32_t color_temperature;
  uint32_t blur;
  int auto_crop;
  float bb_threshold;
  int32_t bb_mode;
  uint32_t bb_border_frame_cnt;
  uint32_t bb_unknown_frame_cnt;
  uint32_t bb_max_inconsistent_cnt;
  uint32_t bb_blur_remove_cnt;
} ScreenglowParams;

typedef struct ColorPipeline {
  uint8_t gamma[256];
  float red;
  float green;
  float blue;
} ColorPipeline;

typedef struct Border {
  uint64_t v; /* rows cut at top and bottom */
  uint64_t h; /* columns cut at left and right */
  int unknown;
} Border;

typedef struct BorderDetector {
  Border current;
  Border candidate;
  uint64_t consistent;
  uint64_t inconsistent;
  uint32_t border_frames;
  uint32_t unknown_frames;
  uint32_t max_inconsistent;
  uint32_t blur_remove;
} BorderDetector;

typedef struct ScreenglowEffect {
  ScreenglowParams params;
  ColorPipeline pipeline;
  BorderDetector detector;
  CorvaneRgb* previous; /* the smoothed colour of each LED */
  size_t previous_len;  /* LEDs that have one */
  CorvaneRgb* work;
  size_t led_capacity;
  CorvaneRgb* grid[3]; /* blur passes over the LED grid */
  size_t grid_capacity;
  float* kernel;
  uint32_t kernel_radius; /* 0: not built */
  uint32_t width;
  uint32_t height;
  void* ctx;
  void (*log)(void* ctx, uint32_t level, const char* message, size_t message_len);
  int32_t (*screen_capture)(void* ctx, size_t width, size_t height, CorvaneRgbCapture* out);
} ScreenglowEffect;

/* Parameter text. */
/* The value text of the key: a quoted value without its quotes (no escapes), else a run of letters,
 * digits, "+", "-" and "."; trimmed. 0 when absent. */
int json_value_slice(PluginView text, const char* key, PluginView* out);
void screenglow_default_params(ScreenglowParams* params);
/* Applies every present and valid parameter; 1 when the pipeline needs rebuilding. */
int screenglow_apply_params(ScreenglowParams* params, PluginView text);

/* Colour. */
void color_pipeline_new(ColorPipeline* pipeline, const ScreenglowParams* params);
/* The normalised weights for radius r (2r + 1 of them). */
void screenglow_blur_kernel(float* kernel, uint32_t radius);

/* Black borders. */
void border_detector_reset(BorderDetector* detector, const ScreenglowParams* params);
/* Scans one grid (pixels beyond `pixels` are black) and updates the detector. */
void border_detector_update(BorderDetector* detector, const ScreenglowParams* params, const uint8_t* rgb,
                            size_t pixels, size_t width, size_t height);

/* The frame: 0, or -100 when a buffer could not be allocated. */
int32_t screenglow_render(ScreenglowEffect* effect, uint8_t* rgb, size_t n);

/* The effect table. */
int32_t screenglow_create(const CorvaneHostApi* host, void** out_instance);
void screenglow_destroy(void* instance);
int32_t screenglow_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count);
int32_t screenglow_update_params_json(void* instance, const char* json, size_t json_len);
int32_t screenglow_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len);
int32_t screenglow_is_ready(void* instance);

#ifdef __cplusplus
}
#endif

#endif
