/* A native effect plug-in for the host's tests. One source, several behaviours chosen at build time:
 * TEST_WRONG_VERSION, TEST_NO_CAPABILITY, TEST_NO_CREATE, TEST_CREATE_FAILS, TEST_NULL_INSTANCE,
 * TEST_TICK_FAILS, TEST_REJECT, TEST_NO_OPTIONALS; none of them gives the well-behaved effect.
 * Every step is reported through the host's log callback so that tests can follow the calls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/corvane_plugin.h"

/* Some variants leave functions out of their table. */
#define MAYBE_UNUSED __attribute__((unused))

typedef struct Instance {
  CorvaneHostApi host;
  uint32_t width, height, leds;
  uint32_t ticks;
  int ready;
} Instance;

/* The log function of the get_api table stays usable until the load is released. */
static CorvaneHostApi load_host;
/* The table of the latest instance, for tests that call the callbacks directly. */
static CorvaneHostApi last_host;
static void* last_instance;

static void say(const CorvaneHostApi* host, const char* text) {
  if (host != NULL && host->log != NULL) host->log(host->ctx, CORVANE_LOG_INFO, text, strlen(text));
}

CORVANE_PLUGIN_EXPORT const CorvaneHostApi* corvane_test_host(void) { return &last_host; }
CORVANE_PLUGIN_EXPORT void* corvane_test_instance(void) { return last_instance; }

MAYBE_UNUSED static int32_t effect_create(const CorvaneHostApi* host, void** out_instance) {
  Instance* instance = calloc(1, sizeof(Instance));
  if (instance == NULL) return -1;
  instance->host = *host;
  instance->ready = 1;
  last_host = *host;
  last_instance = instance;
  char text[96];
  snprintf(text, sizeof text, "create v%u size %u", host->abi_version, host->size);
  say(host, text);
  *out_instance = instance;
#if defined(TEST_CREATE_FAILS)
  return -7;
#elif defined(TEST_NULL_INSTANCE)
  free(instance);
  last_instance = NULL;
  *out_instance = NULL;
  return 0;
#else
  return 0;
#endif
}

static void effect_destroy(void* opaque) {
  Instance* instance = opaque;
  say(&instance->host, "destroy");
  if (last_instance == instance) last_instance = NULL;
  free(instance);
}

MAYBE_UNUSED static int32_t effect_resize(void* opaque, uint32_t width, uint32_t height, uint32_t leds) {
  Instance* instance = opaque;
  instance->width = width;
  instance->height = height;
  instance->leds = leds;
  char text[96];
  snprintf(text, sizeof text, "resize %u %u %u", width, height, leds);
  say(&instance->host, text);
  return width == 7 ? -2 : 0;
}

MAYBE_UNUSED static int32_t effect_update_params(void* opaque, const char* json, size_t json_len) {
  Instance* instance = opaque;
  char text[512];
  snprintf(text, sizeof text, "params %.*s", (int)(json_len < 400 ? json_len : 400), json);
  say(&instance->host, text);
  instance->ready = strstr(text, "\"ready\":false") == NULL;
  return strstr(text, "\"fail\":true") != NULL ? -3 : 0;
}

MAYBE_UNUSED static int32_t effect_tick(void* opaque, double elapsed, uint8_t* rgb, size_t rgb_len) {
  Instance* instance = opaque;
  (void)elapsed;
#if defined(TEST_TICK_FAILS)
  (void)instance;
  memset(rgb, 0x55, rgb_len);
  return -1;
#else
  for (size_t i = 0; i < rgb_len; ++i) rgb[i] = (uint8_t)(instance->ticks + i);
  instance->ticks++;
  return 0;
#endif
}

MAYBE_UNUSED static int32_t effect_is_ready(void* opaque) {
  Instance* instance = opaque;
  return instance->ready ? 1 : 0;
}

/* Several loads share this library's globals, so the context of an earlier load may be gone by now:
 * log without one. */
static void plugin_unload(void) {
  if (load_host.log != NULL) load_host.log(NULL, CORVANE_LOG_INFO, "unload", 6);
}

CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  if (out == NULL || host == NULL) return -1;
#if defined(TEST_REJECT)
  return -4;
#endif
  if (abi_version < 2 || abi_version > 3) return -1;
  load_host = *host;
  char text[96];
  CorvaneStr id = {0};
  host->plugin_id(host->ctx, &id);
  snprintf(text, sizeof text, "get_api v%u id %.*s size %u", abi_version, (int)id.len, id.data, out->size);
  say(host, text);

  memset(out, 0, sizeof *out);
  out->size = CORVANE_PLUGIN_API_SIZE;
  out->abi_version = abi_version;
#if defined(TEST_WRONG_VERSION)
  out->abi_version = abi_version - 1;
#endif
#if defined(TEST_NO_CAPABILITY)
  out->capabilities = CORVANE_CAPABILITY_CONTROLLER;
#else
  out->capabilities = CORVANE_CAPABILITY_EFFECT;
#endif
  out->effect.size = CORVANE_EFFECT_API_SIZE;
  out->controller.size = CORVANE_CONTROLLER_API_SIZE;
  out->extension.size = CORVANE_EXTENSION_API_SIZE;
#if !defined(TEST_NO_CREATE)
  out->effect.create = effect_create;
#endif
  out->effect.destroy = effect_destroy;
#if !defined(TEST_NO_OPTIONALS)
  out->effect.resize = effect_resize;
  out->effect.update_params_json = effect_update_params;
  out->effect.tick = effect_tick;
  out->effect.is_ready = effect_is_ready;
#endif
  out->unload = plugin_unload;
  return 0;
}
