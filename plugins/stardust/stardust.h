/* The star field effect: a background colour on every LED and stars, each on its own LED, that wait,
 * fade in, shine, fade out and reappear elsewhere. Needs nothing from the host but the frame calls. */
#ifndef CORVANE_STARDUST_H
#define CORVANE_STARDUST_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane_plugin.h"
#include "plugin_number.h"
#include "plugin_text.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STAR_WAITING = 0, STAR_FADING_IN = 1, STAR_SHINING = 2, STAR_FADING_OUT = 3, STAR_FINISHED = 4 };

typedef struct Star {
  uint64_t led;
  float start;
  float duration;
  CorvaneRgb color;
  CorvaneRgb current;
  uint8_t phase;
} Star;

typedef struct StardustEffect {
  CorvaneRgb* colors;
  size_t color_count;
  CorvaneRgb background;        /* base colour */
  CorvaneRgb scaled_background; /* base colour at bg_brightness */
  float bg_brightness;
  int random;
  float density;
  float fade_in_speed;
  float fade_out_speed;
  float star_on_time;
  Star* stars; /* capacity: led_count */
  size_t star_count;
  uint8_t* occupied; /* one flag per LED */
  size_t occupied_len;
  size_t led_count;
  uint32_t width;
  uint32_t height;
  uint64_t state;
} StardustEffect;

/* Parameter text scanners. */
/* The remainder of the text after "key" and its colon, without leading white space; 0 when absent. */
int json_value_after_key(PluginView text, const char* key, PluginView* out);
/* The number after the key (one opening quote skipped); 0 when absent or unreadable. */
int parse_number_field(PluginView text, const char* key, float* out);
/* The flag rules on a remainder: 1 set, 0 cleared, -1 left. */
int stardust_flag(PluginView remainder);
/* A quoted text at the start of a remainder; 0 when it is not quoted or not closed. */
int stardust_quoted_text(PluginView remainder, PluginView* out);
/* #RRGGBB, RRGGBB, #RGB or RGB; 0 when invalid. */
int hex_to_rgb(PluginView text, CorvaneRgb* out);
/* Applies every present and valid parameter. 0, -100 when the colour list could not be stored. */
int32_t stardust_apply_params(StardustEffect* effect, PluginView text);
void stardust_update_background(StardustEffect* effect);

/* Generator and stars. */
/* One xorshift step; returns x before the zero fix. */
uint64_t stardust_next(uint64_t* state);
float stardust_fraction(uint64_t x);
uint64_t stardust_seed_from_clock(void);
/* Drops every star and makes n free LEDs. 0, or -100 out of memory (the old lists stay). */
int32_t stardust_reset_leds(StardustEffect* effect, size_t n);
/* Places a new star in slot k (k <= star_count); 0 when no LED was free. */
int stardust_activate_star(StardustEffect* effect, size_t slot, size_t n, float now);
void stardust_render(StardustEffect* effect, uint8_t* rgb, size_t n, double elapsed);

/* The effect table. */
int32_t stardust_create(const CorvaneHostApi* host, void** out_instance);
void stardust_destroy(void* instance);
int32_t stardust_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count);
int32_t stardust_update_params_json(void* instance, const char* json, size_t json_len);
int32_t stardust_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len);
int32_t stardust_is_ready(void* instance);

#ifdef CORVANE_PLUGIN_FAULT_HOOK
/* Test builds only: when set, create seeds with stardust_forced_seed instead of the clock. */
extern int stardust_force_seed;
extern uint64_t stardust_forced_seed;
#endif

#ifdef __cplusplus
}
#endif

#endif
