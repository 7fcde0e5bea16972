/* The audio spectrum effect: two patterns painted on a 256 x 64 canvas, the foreground shown inside
 * spectrum bars and a centre-out level meter, the background dimmed or hidden by loudness and
 * silence, and the canvas sampled onto the LED layout. */
#ifndef CORVANE_SOUNDWAVE_H
#define CORVANE_SOUNDWAVE_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane_plugin.h"
#include "plugin_number.h"
#include "plugin_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SOUNDWAVE_COLUMNS 256
#define SOUNDWAVE_ROWS 64
#define SOUNDWAVE_PIXELS (SOUNDWAVE_COLUMNS * SOUNDWAVE_ROWS)
#define SOUNDWAVE_BINS 256
#define SOUNDWAVE_PATTERNS 26

typedef struct SoundwaveParams {
  int32_t bg_mode;
  int32_t fg_mode;
  int32_t single_color_mode;
  float bg_brightness;
  float anim_speed;
  float bg_timeout;
  int reactive_bg;
  int silent_bg;
  uint32_t avg_size;
} SoundwaveParams;

typedef struct SoundwaveEffect {
  /* Pixel (row, column) at row x 256 + column. */
  CorvaneRgb* background;
  CorvaneRgb* foreground;
  CorvaneRgb* output;
  /* Colour-wheel angles in degrees about (row 32, column 128) and (row 64, column 128). */
  float* wheel_centre;
  float* wheel_bottom;
  SoundwaveParams params;
  uint32_t width;
  uint32_t height;
  float angle; /* degrees */
  float timer; /* frames of silence */
  void* ctx;
  void (*log)(void* ctx, uint32_t level, const char* message, size_t message_len);
  int32_t (*audio_capture)(void* ctx, size_t bins, CorvaneAudioCapture* out);
  int32_t (*album_art)(void* ctx, size_t width, size_t height, CorvaneRgbCapture* out);
  int32_t (*plugin_id)(void* ctx, CorvaneStr* out);
  float bins[SOUNDWAVE_BINS];
  CorvaneRgb hues[360];
  /* Strip sampling: a canvas column per LED, built for strip_leds LEDs. */
  uint8_t* strip_columns;
  size_t strip_leds;
  /* Matrix sampling, built for matrix_width x matrix_height; at most as many entries as LEDs. */
  uint8_t* matrix_columns;
  uint8_t* matrix_rows;
  size_t matrix_columns_len;
  size_t matrix_rows_len;
  uint32_t matrix_width;
  uint32_t matrix_height;
} SoundwaveEffect;

/* The handle the host holds. */
typedef struct SoundwaveHandle {
  SoundwaveEffect* effect;
} SoundwaveHandle;

/* Parameter text. */
/* The value text of the key (quoted strings keep their quotes, arrays run to their matching "]");
 * 0 when absent. */
int value_slice(PluginView text, const char* key, PluginView* out);
/* Applies every present and valid parameter. */
void soundwave_apply_params(SoundwaveParams* params, PluginView text);
void soundwave_default_params(SoundwaveParams* params);

/* Painting. */
void soundwave_build_wheels(SoundwaveEffect* effect);
/* The 360 colours of the hue wheel at value v. */
void soundwave_hue_table(CorvaneRgb* hues, uint8_t v);
void soundwave_draw_pattern(SoundwaveEffect* effect, int32_t pattern, CorvaneRgb* canvas, float brightness,
                            float angle);

/* The frame. 0, or -100 when a sampling map could not be allocated. */
int32_t soundwave_render(SoundwaveEffect* effect, uint8_t* rgb, size_t n);
/* The canvas column of each strip LED. */
void soundwave_strip_columns(uint8_t* columns, size_t n);
/* The canvas columns of a matrix width W and rows of a height H (count entries each). */
void soundwave_matrix_columns(uint8_t* columns, size_t count, uint32_t width);
void soundwave_matrix_rows(uint8_t* rows, size_t count, uint32_t height);

/* The effect table. */
int32_t effect_create(const CorvaneHostApi* host, void** out_instance);
void effect_destroy(void* instance);
int32_t effect_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count);
int32_t effect_update_params_json(void* instance, const char* json, size_t json_len);
int32_t effect_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len);
int32_t effect_is_ready(void* instance);

#ifdef __cplusplus
}
#endif

#endif
