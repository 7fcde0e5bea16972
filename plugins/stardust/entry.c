/* The plug-in entry and the effect table. Failures inside are reported as statuses; allocation
 * failures in create, resize, tick and update_params_json become -100. */
#include <string.h>

#include "plugin_entry.h"
#include "stardust.h"

/* Only this host ABI version receives the effect table. */
#define STARDUST_ABI_VERSION 3u

#ifdef CORVANE_PLUGIN_FAULT_HOOK
/* These exist only when CORVANE_PLUGIN_FAULT_HOOK is defined. Setting stardust_force_seed makes
   create use stardust_forced_seed in place of the clock seed, so runs repeat. */
int stardust_force_seed = 0;
uint64_t stardust_forced_seed = 0;
#endif

static const CorvaneRgb default_colors[] = {{0xFF, 0xFF, 0xFF}, {0x88, 0xCC, 0xFF}, {0xFF, 0xCC, 0x44}};

/* Takes no host callbacks and checks no ABI version. The star and occupancy arrays stay NULL until
   resize or the first tick sizes them to the LED count. */
int32_t stardust_create(const CorvaneHostApi* host, void** out_instance) {
  (void)host;
  if (out_instance == NULL) return -1;
  StardustEffect* effect = plugin_calloc(1, sizeof *effect);
  if (effect == NULL) return -100;
  effect->colors = plugin_alloc(sizeof default_colors);
  if (effect->colors == NULL) {
    plugin_free(effect);
    return -100;
  }
  /* The colour list lives on the heap so that a parameter update can replace it with a list of any
     length. */
  memcpy(effect->colors, default_colors, sizeof default_colors);
  effect->color_count = sizeof default_colors / sizeof default_colors[0];
  effect->bg_brightness = 50.0f;
  effect->density = 50.0f;
  effect->fade_in_speed = 50.0f;
  effect->fade_out_speed = 50.0f;
  effect->star_on_time = 50.0f;
  effect->width = 1;
  effect->height = 1;
  /* The scaled background must exist before the first frame; here it is computed from the zeroed
     base colour and the default brightness. */
  stardust_update_background(effect);
  effect->state = stardust_seed_from_clock();
#ifdef CORVANE_PLUGIN_FAULT_HOOK
  if (stardust_force_seed) effect->state = stardust_forced_seed;
#endif
  *out_instance = effect;
  return 0;
}

void stardust_destroy(void* instance) {
  StardustEffect* effect = instance;
  if (effect == NULL) return;
  plugin_free(effect->colors);
  plugin_free(effect->stars);
  plugin_free(effect->occupied);
  plugin_free(effect);
}

int32_t stardust_resize(void* instance, uint32_t width, uint32_t height, uint32_t led_count) {
  StardustEffect* effect = instance;
  if (effect == NULL) return -1;
  /* A zero width or height is raised to 1. led_count 0 keeps the current star state, while a
     different count rebuilds it. */
  effect->width = width > 0 ? width : 1;
  effect->height = height > 0 ? height : 1;
  if (led_count != 0 && led_count != effect->led_count) return stardust_reset_leds(effect, led_count);
  return 0;
}

int32_t stardust_update_params_json(void* instance, const char* json, size_t json_len) {
  StardustEffect* effect = instance;
  if (effect == NULL) return -1;
  if (json == NULL || json_len == 0) return 0;
  if (!plugin_utf8_valid(json, json_len)) return -2;
  return stardust_apply_params(effect, (PluginView){json, json_len});
}

int32_t stardust_tick(void* instance, double elapsed_seconds, uint8_t* rgb, size_t rgb_len) {
  StardustEffect* effect = instance;
  if (effect == NULL) return -1;
  const size_t n = rgb_len / 3;
  /* A null buffer is accepted only when it covers no LED. */
  if (rgb == NULL) return n == 0 ? 0 : -2;
  if (n == 0) return 0;
  /* The LED arrays are rebuilt whenever they disagree with the buffer size. So a host that never
     calls resize still gets state that matches each frame. */
  if (effect->led_count != n || effect->occupied_len != n) {
    if (stardust_reset_leds(effect, n) != 0) return -100;
  }
  stardust_render(effect, rgb, n, elapsed_seconds);
  return 0;
}

int32_t stardust_is_ready(void* instance) { return instance == NULL ? -1 : 1; }

CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  (void)host;
  if (out == NULL || abi_version != STARDUST_ABI_VERSION) return -1;
  const CorvaneEffectApi table = {CORVANE_EFFECT_API_SIZE, stardust_create,       stardust_destroy, stardust_resize,
                                  stardust_update_params_json, stardust_tick, stardust_is_ready};
  plugin_api_fill_effect(out, abi_version, &table);
  return 0;
}
