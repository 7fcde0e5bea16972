/* A native controller plug-in for the host's tests. Its behaviour follows words in the candidate's
 * product text, so one library covers every path:
 *   create-fails   create stores an instance and fails with -7
 *   null-instance  create succeeds without an instance
 *   decline        validate answers 0
 *   validate-fails validate answers -2
 *   probe          validate writes "Vexa-R" and accepts only when a reply arrives
 *   no-outputs     init registers no output
 *   listed         get_output_count lists one output "listed" of 5 LEDs (replacing those added)
 *   bad-output     get_output fails with -4
 *   bench N L      init adds N outputs "o0".. of L LEDs each, and update does nothing
 *   ordered        create adds "ring" (6), "edge" (2), "strip" (4), then "ring" again as "Halo";
 *                  init adds nothing (an order that neither the ids nor the LED counts sort into)
 * Every step is reported through the host's log callback; update writes the frame to the device. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/corvane_plugin.h"

typedef struct Instance {
  CorvaneHostApi host;
  char product[128];
  char reply[64];
} Instance;

static CorvaneHostApi load_host;
static CorvaneHostApi last_host;

static void say(const CorvaneHostApi* host, const char* text) {
  if (host != NULL && host->log != NULL) host->log(host->ctx, CORVANE_LOG_INFO, text, strlen(text));
}

static int has(const Instance* instance, const char* word) { return strstr(instance->product, word) != NULL; }

static int32_t add_linear(const CorvaneHostApi* host, const char* id, const char* name, size_t leds) {
  CorvaneOutputDefinition output = {0};
  output.id = (CorvaneStr){id, strlen(id)};
  output.name = (CorvaneStr){name, strlen(name)};
  output.output_type = CORVANE_OUTPUT_LINEAR;
  output.leds_count = leds;
  return host->add_output(host->ctx, &output);
}

CORVANE_PLUGIN_EXPORT const CorvaneHostApi* corvane_test_host(void) { return &last_host; }

static int32_t controller_create(const CorvaneHostApi* host, const CorvaneCandidate* candidate, void** out_instance) {
  Instance* instance = calloc(1, sizeof(Instance));
  if (instance == NULL) return -1;
  instance->host = *host;
  last_host = *host;
  size_t len = candidate->product.data == NULL ? 0 : candidate->product.len;
  if (len >= sizeof instance->product) len = sizeof instance->product - 1;
  if (len > 0) memcpy(instance->product, candidate->product.data, len);
  char text[256];
  snprintf(text, sizeof text, "create v%u size %u kind %u path %.*s", host->abi_version, host->size, candidate->kind,
           (int)candidate->path.len, candidate->path.data);
  say(host, text);
  if (has(instance, "null-instance")) {
    free(instance);
    *out_instance = NULL;
    return 0;
  }
  *out_instance = instance;
  if (has(instance, "ordered")) {
    if (add_linear(host, "ring", "Ring", 6) != 0 || add_linear(host, "edge", "Edge", 2) != 0 ||
        add_linear(host, "strip", "Strip", 4) != 0 || add_linear(host, "ring", "Halo", 6) != 0) {
      return -5;
    }
  }
  return has(instance, "create-fails") ? -7 : 0;
}

static void controller_destroy(void* opaque) {
  Instance* instance = opaque;
  say(&instance->host, "destroy");
  free(instance);
}

static int32_t controller_validate(void* opaque) {
  Instance* instance = opaque;
  say(&instance->host, "validate");
  if (has(instance, "decline")) return 0;
  if (has(instance, "validate-fails")) return -2;
  if (!has(instance, "probe")) return 1;
  if (instance->host.write(instance->host.ctx, (const uint8_t*)"Vexa-R", 6) != 6) return -3;
  size_t got = 0;
  /* The reply may come in pieces: read until the line ends or the device stays silent. */
  while (got + 1 < sizeof instance->reply) {
    int64_t n = instance->host.read(instance->host.ctx, (uint8_t*)instance->reply + got, sizeof instance->reply - 1 - got, 0);
    if (n < 0) return -4;
    if (n == 0) break;
    got += (size_t)n;
    if (instance->reply[got - 1] == '\n') break;
  }
  instance->reply[got] = '\0';
  return got > 0 ? 1 : 0;
}

static int32_t controller_init(void* opaque) {
  Instance* instance = opaque;
  say(&instance->host, "init");
  if (has(instance, "no-outputs") || has(instance, "ordered")) return 0;
  size_t bench_outputs = 0, bench_leds = 0;
  if (sscanf(instance->product, "bench %zu %zu", &bench_outputs, &bench_leds) == 2) {
    static const char* ids[] = {"o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7"};
    for (size_t i = 0; i < bench_outputs && i < 8; ++i) {
      CorvaneOutputDefinition output = {0};
      output.id = (CorvaneStr){ids[i], 2};
      output.output_type = CORVANE_OUTPUT_LINEAR;
      output.leds_count = bench_leds;
      if (instance->host.add_output(instance->host.ctx, &output) != 0) return -5;
    }
    return 0;
  }
  static const size_t allowed[] = {2, 4, 6};
  CorvaneOutputDefinition main = {0};
  main.id = (CorvaneStr){"main", 4};
  main.name = (CorvaneStr){"Main", 4};
  main.output_type = CORVANE_OUTPUT_LINEAR;
  main.leds_count = 3;
  main.editable = 1;
  main.min_total_leds = 1;
  main.max_total_leds = 10;
  if (instance->host.add_output(instance->host.ctx, &main) != 0) return -5;
  CorvaneOutputDefinition ring = main;
  ring.id = (CorvaneStr){"ring", 4};
  ring.name = (CorvaneStr){"Ring", 4};
  ring.leds_count = 2;
  ring.allowed_total_leds = allowed;
  ring.allowed_total_leds_len = 3;
  if (instance->host.add_output(instance->host.ctx, &ring) != 0) return -5;
  return 0;
}

static int32_t controller_get_device_info(void* opaque, CorvaneDeviceInfo* out) {
  Instance* instance = opaque;
  say(&instance->host, "get_device_info");
  out->manufacturer = (CorvaneStr){"  Tester  ", 10};
  out->model = (CorvaneStr){"   ", 3};
  if (instance->reply[0] != '\0') {
    size_t len = strcspn(instance->reply, "\r\n");
    out->serial_id = (CorvaneStr){instance->reply, len};
  }
  out->device_type = CORVANE_DEVICE_LED_STRIP;
  return 0;
}

static size_t controller_get_output_count(void* opaque) {
  Instance* instance = opaque;
  return has(instance, "listed") || has(instance, "bad-output") ? 1 : 0;
}

static int32_t controller_get_output(void* opaque, size_t index, CorvaneOutputDefinition* out) {
  Instance* instance = opaque;
  (void)index;
  if (has(instance, "bad-output")) return -4;
  out->id = (CorvaneStr){"listed", 6};
  out->output_type = CORVANE_OUTPUT_LINEAR;
  out->leds_count = 5;
  return 0;
}

/* Writes "F" then, per output, its id, ':' and its bytes as given (3 per LED). */
static int32_t controller_update(void* opaque, const CorvaneFrame* frames, size_t count) {
  Instance* instance = opaque;
  if (strncmp(instance->product, "bench ", 6) == 0) return 0;
  uint8_t buffer[4096];
  size_t at = 0;
  buffer[at++] = 'F';
  for (size_t i = 0; i < count; ++i) {
    size_t bytes = frames[i].led_count * 3;
    if (at + frames[i].output_id.len + 1 + bytes > sizeof buffer) return -9;
    memcpy(buffer + at, frames[i].output_id.data, frames[i].output_id.len);
    at += frames[i].output_id.len;
    buffer[at++] = ':';
    if (bytes > 0) memcpy(buffer + at, frames[i].rgb, bytes);
    at += bytes;
  }
  return instance->host.write(instance->host.ctx, buffer, at) == (int64_t)at ? 0 : -6;
}

static int32_t controller_set_output_leds_count(void* opaque, const char* id, size_t id_len, size_t leds) {
  Instance* instance = opaque;
  char text[128];
  snprintf(text, sizeof text, "set_output_leds_count %.*s %zu", (int)id_len, id, leds);
  say(&instance->host, text);
  return leds == 7 ? -5 : 0;
}

static int32_t controller_update_output(void* opaque, const CorvaneOutputDefinition* output) {
  Instance* instance = opaque;
  char text[128];
  snprintf(text, sizeof text, "update_output %.*s %zu matrix %zu", (int)output->id.len, output->id.data,
           output->leds_count, output->matrix == NULL ? (size_t)0 : output->matrix->width);
  say(&instance->host, text);
  return output->leds_count == 9 ? -8 : 0;
}

static int32_t controller_disconnect(void* opaque) {
  Instance* instance = opaque;
  say(&instance->host, "disconnect");
  return instance->host.write(instance->host.ctx, (const uint8_t*)"BYE", 3) == 3 ? 0 : -1;
}

static void plugin_unload(void) {
  if (load_host.log != NULL) load_host.log(NULL, CORVANE_LOG_INFO, "unload", 6);
}

/* Several loads share this library's globals, so only the log function of a load is kept. */
CORVANE_PLUGIN_EXPORT int32_t corvane_plugin_get_api(uint32_t abi_version, const CorvaneHostApi* host,
                                                     CorvanePluginApi* out) {
  if (out == NULL || host == NULL) return -1;
  if (abi_version < 2 || abi_version > 3) return -1;
  load_host = *host;
  memset(out, 0, sizeof *out);
  out->size = CORVANE_PLUGIN_API_SIZE;
  out->abi_version = abi_version;
  out->capabilities = CORVANE_CAPABILITY_CONTROLLER;
  out->effect.size = CORVANE_EFFECT_API_SIZE;
  out->controller.size = CORVANE_CONTROLLER_API_SIZE;
  out->extension.size = CORVANE_EXTENSION_API_SIZE;
  out->controller.create = controller_create;
  out->controller.destroy = controller_destroy;
  out->controller.validate = controller_validate;
  out->controller.init = controller_init;
  out->controller.get_device_info = controller_get_device_info;
  out->controller.get_output_count = controller_get_output_count;
  out->controller.get_output = controller_get_output;
  out->controller.update = controller_update;
  out->controller.set_output_leds_count = controller_set_output_leds_count;
  out->controller.update_output = controller_update_output;
  out->controller.disconnect = controller_disconnect;
  out->unload = plugin_unload;
  return 0;
}
