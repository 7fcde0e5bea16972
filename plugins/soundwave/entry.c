/* The plug-in entry and the effect table. Every allocation is checked; a failure inside create or
 * tick is reported as -100. */
#include <string.h>

#include "plugin_entry.h"
#include "soundwave.h"

/* Releases every buffer the effect can hold, including the sampling maps that render builds later.
   After a partial allocation in create, any member not yet allocated is still NULL, because the
   effect itself was allocated zeroed. */
static void free_effect(SoundwaveEffect* effect) {
  plugin_free(effect->background);
  plugin_free(effect->foreground);
  plugin_free(effect->output);
  plugin_free(effect->wheel_centre);
  plugin_free(effect->wheel_bottom);
  plugin_free(effect->strip_columns);
  plugin_free(effect->matrix_columns);
  plugin_free(effect->matrix_rows);
  plugin_free(effect);
}

/* Rejects null arguments with -1 and host ABI versions other than 2 and 3 with -2. It then
   allocates the handle, the effect and the five canvas-sized buffers, and precomputes the colour
   wheels and the default parameters. The strip and matrix sampling maps stay NULL here; the first
   render builds them. */
int32_t effect_create(const CorvaneHostApi* host, void** out_instance) {
  if (out_instance == NULL || host == NULL) return -1;
  if (host->abi_version != 2 && host->abi_version != 3) return -2;
  SoundwaveHandle* handle = plugin_calloc(1, sizeof *handle);
  SoundwaveEffect* effect = plugin_calloc(1, sizeof *effect);
  if (handle == NULL || effect == NULL) {
    plugin_free(handle);
    plugin_free(effect);
    return -100;
  }
  /* Three RGB canvases and two angle tables, each with SOUNDWAVE_PIXELS (256 x 64) entries,
     row-major. */
  effect->background = plugin_calloc(SOUNDWAVE_PIXELS, sizeof(CorvaneRgb));
  effect->foreground = plugin_calloc(SOUNDWAVE_PIXELS, sizeof(CorvaneRgb));
  effect->output = plugin_calloc(SOUNDWAVE_PIXELS, sizeof(CorvaneRgb));
  effect->wheel_centre = plugin_calloc(SOUNDWAVE_PIXELS, sizeof(float));
  effect->wheel_bottom = plugin_calloc(SOUNDWAVE_PIXELS, sizeof(float));
  if (effect->background == NULL || effect->foreground == NULL || effect->output == NULL ||
      effect->wheel_centre == NULL || effect->wheel_bottom == NULL) {
    free_effect(effect);
    plugin_free(handle);
    return -100;
  }
  soundwave_build_wheels(effect);
  soundwave_default_params(&effect->params);
  /* The layout stays 1 x 1 until the host calls resize. */
  effect->width = 1;
  effect->height = 1;
  /* The host context and callbacks are copied into the effect, so later frames call through these
     stored pointers rather than through the host table. */
  effect->ctx = host->ctx;
  effect->log = host->log;
  effect->audio_capture = host->audio_capture;
  effect->album_art = host->album_art;
  effect->plugin_id = host->plugin_id;
  handle->effect = effect;
  *out_instance = handle;
  return 0;
}

void effect_destroy(void* instance) {
  SoundwaveHandle* handle = instance;
  if (handle == NULL) return;
  if (handle->effect != NULL) free_effect(handle->effect);
  plugin_free(handle);
}

static SoundwaveEffect* effect_of(void* instance) {
  SoundwaveHandle* handle = instance;
  return handle == NULL ? NULL : handle->effect;
}

/* A zero width or height means the LEDs form a line: (0, 5, 30) gives a 30 x 1 strip, and
   led_count 0 then gives 1 x 1. The sampling maps are left alone here; render rebuilds them once
   it sees the new layout. */
int32_t effect_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count) {
  SoundwaveEffect* effect = effect_of(instance);
  if (effect == NULL) return -1;
  if (width == 0 || height == 0) {
    effect->width = led_count > 0 ? led_count : 1;
    effect->height = 1;
  } else {
    effect->width = width;
    effect->height = height;
  }
  return 0;
}

int32_t effect_update_params_json(void* instance, const char* json, size_t json_len) {
  SoundwaveEffect* effect = effect_of(instance);
  if (effect == NULL) return -1;
  /* Absent text is a successful no-op. Keys missing from the text keep their current values,
     because parameters are applied on top of the current ones. */
  if (json == NULL || json_len == 0) return 0;
  if (!plugin_utf8_valid(json, json_len)) return -2;
  soundwave_apply_params(&effect->params, (PluginView){json, json_len});
  return 0;
}

int32_t effect_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len) {
  (void)elapsed_seconds; /* every call is one frame */
  SoundwaveEffect* effect = effect_of(instance);
  if (effect == NULL) return -1;
  /* Bytes beyond a multiple of three are ignored: rgb_len 10 gives 3 LEDs, and the last byte is
     never written. */
  const size_t n = rgb_len / 3;
  /* This check comes before the null-buffer check, so a null rgb with fewer than 3 bytes returns 0
     rather than -2. */
  if (n == 0) return 0;
  if (rgb == NULL) return -2;
  return soundwave_render(effect, rgb, n);
}

/* Reports ready as soon as an instance exists, since create finishes all setup synchronously. */
int32_t effect_is_ready(void* instance) { return effect_of(instance) == NULL ? -1 : 1; }

/* The host pointer is ignored here. ABI versions 2 and 3 get the same function table, which
   plugin_api_fill_effect lays out for the requested version. */
CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  (void)host;
  if (out == NULL || (abi_version != 2 && abi_version != 3)) return -1;
  const CorvaneEffectApi table = {CORVANE_EFFECT_API_SIZE,   effect_create, effect_destroy, effect_resize,
                                  effect_update_params_json, effect_tick,   effect_is_ready};
  plugin_api_fill_effect(out, abi_version, &table);
  return 0;
}
