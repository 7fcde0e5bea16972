/* The plug-in entry and the effect table. Every allocation is checked; a failure inside create or
 * tick is reported as -100. */
#include <string.h>

#include "plugin_entry.h"
#include "screenglow.h"

#define SCREENGLOW_ABI_VERSION 3u

/* An older host record is rejected with -2; a newer one is accepted, since only fields up to this
   ABI are read. */
int32_t screenglow_create(const CorvaneHostApi* host, void** out_instance) {
  if (out_instance == NULL || host == NULL) return -1;
  if (host->abi_version < SCREENGLOW_ABI_VERSION) return -2;
  ScreenglowEffect* effect = plugin_calloc(1, sizeof *effect);
  if (effect == NULL) return -100;
  screenglow_default_params(&effect->params);
  color_pipeline_new(&effect->pipeline, &effect->params);
  border_detector_reset(&effect->detector, &effect->params);
  /* Height starts at 1, the same floor resize applies, until the host sizes the effect. */
  effect->height = 1;
  effect->ctx = host->ctx;
  effect->log = host->log;
  /* screen_capture may be NULL; render then treats every frame as a failed capture. */
  effect->screen_capture = host->screen_capture;
  *out_instance = effect;
  return 0;
}

/* Frees every buffer render may have grown, then the effect itself. */
void screenglow_destroy(void* instance) {
  ScreenglowEffect* effect = instance;
  if (effect == NULL) return;
  plugin_free(effect->previous);
  plugin_free(effect->work);
  for (int i = 0; i < 3; ++i) plugin_free(effect->grid[i]);
  plugin_free(effect->kernel);
  plugin_free(effect);
}

/* Width 0 makes render lay all LEDs in one row; height 0 is stored as 1. */
int32_t screenglow_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count) {
  (void)led_count; /* each frame brings its own */
  ScreenglowEffect* effect = instance;
  if (effect == NULL) return -1;
  effect->width = width;
  effect->height = height > 0 ? height : 1;
  return 0;
}

/* Empty text is a successful no-op and invalid UTF-8 gives -2; the pipeline is rebuilt only when
   one of its inputs changed. */
int32_t screenglow_update_params_json(void* instance, const char* json, size_t json_len) {
  ScreenglowEffect* effect = instance;
  if (effect == NULL) return -1;
  if (json == NULL || json_len == 0) return 0;
  if (!plugin_utf8_valid(json, json_len)) return -2;
  if (screenglow_apply_params(&effect->params, (PluginView){json, json_len})) {
    color_pipeline_new(&effect->pipeline, &effect->params);
  }
  return 0;
}

int32_t screenglow_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len) {
  (void)elapsed_seconds;
  ScreenglowEffect* effect = instance;
  if (effect == NULL) return -1;
  /* Only whole LEDs count: 10 bytes give 3 LEDs and the last byte is left untouched. */
  const size_t n = rgb_len / 3;
  /* A NULL buffer is accepted only when it holds no LED. */
  if (rgb == NULL) return n == 0 ? 0 : -2;
  if (n == 0) return 0;
  return screenglow_render(effect, rgb, n);
}

/* Ready whenever an instance exists; a missing capture shows up as black frames, not as not-ready. */
int32_t screenglow_is_ready(void* instance) { return instance == NULL ? -1 : 1; }

CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  (void)host;
  /* Here the ABI must match exactly, and the host record is not read. */
  if (out == NULL || abi_version != SCREENGLOW_ABI_VERSION) return -1;
  const CorvaneEffectApi table = {CORVANE_EFFECT_API_SIZE,       screenglow_create, screenglow_destroy,
                                  screenglow_resize,             screenglow_update_params_json,
                                  screenglow_tick,               screenglow_is_ready};
  plugin_api_fill_effect(out, abi_version, &table);
  return 0;
}
