/* Frames on the wire and the device button. */
#include <stdlib.h>
#include <string.h>

#include "serial.h"

#define HEADER_LEN 6u
#define BUTTON_READ 8u
#define BUTTON_TIMEOUT_MS 1u
#define CALL_REPLY_CAPACITY 128u

/* The scratch buffer, grown to hold a frame of n LEDs; NULL when memory runs out. */
static uint8_t* frame_buffer(CorvaneSerialController* controller, size_t leds) {
  /* A frame is six header bytes plus three colour bytes per LED, so 150 LEDs need 6 + 450 = 456
     bytes. The buffer only ever grows and is reused by later frames. */
  const size_t needed = HEADER_LEN + 3 * leds;
  if (controller->frame_capacity < needed) {
    uint8_t* grown = realloc(controller->frame, needed);
    if (grown == NULL) return NULL;
    controller->frame = grown;
    controller->frame_capacity = needed;
  }
  uint8_t* frame = controller->frame;
  frame[0] = 'A';
  frame[1] = 'd';
  frame[2] = 'a';
  frame[3] = 0x00;
  /* The LED count goes into two bytes, high byte first: 150 gives 0x00 then 0x96. */
  frame[4] = (uint8_t)(leds >> 8);
  frame[5] = (uint8_t)(leds & 0xFF);
  return frame;
}

/* Caps the count, so every frame is built for at most SERIAL_MAX_FRAME_LEDS LEDs. */
static size_t frame_leds(uint64_t count) { return count < SERIAL_MAX_FRAME_LEDS ? (size_t)count : SERIAL_MAX_FRAME_LEDS; }

static void poll_button(const SerialHost* host) {
  static const char method[] = "controller.trigger_setting_action";
  static const char args[] = "{\"key\":\"cv2q04_serial_00_action\"}";
  if (host->read == NULL) return;
  uint8_t bytes[BUTTON_READ];
  memset(bytes, 0, sizeof bytes);
  /* Waits at most 1 ms for up to eight bytes. A zero byte among those received counts as a button
     press and asks the host to run the configured setting action. The reply to that call is read
     into a local buffer and ignored. */
  const int64_t got = host->read(host->ctx, bytes, sizeof bytes, BUTTON_TIMEOUT_MS);
  if (got <= 0) return;
  const size_t seen = (uint64_t)got < BUTTON_READ ? (size_t)got : BUTTON_READ;
  if (memchr(bytes, 0x00, seen) == NULL || host->call_json == NULL) return;
  uint8_t reply[CALL_REPLY_CAPACITY];
  memset(reply, 0, sizeof reply);
  size_t reply_len = 0;
  (void)host->call_json(host->ctx, method, sizeof method - 1, args, sizeof args - 1, reply, sizeof reply,
                        &reply_len);
}

int32_t serial_update(void* handle, const CorvaneFrame* frames, size_t frame_count) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL || (frames == NULL && frame_count > 0)) return -1;
  const CorvaneFrame* chosen = NULL;
  /* Only the first frame whose output id equals SERIAL_OUTPUT_ID is sent, and other ids are
     skipped. When nothing matches, the call returns 0 without writing. */
  for (size_t i = 0; i < frame_count && chosen == NULL; ++i) {
    const PluginView id = {frames[i].output_id.data, frames[i].output_id.len};
    if (id.data != NULL && plugin_view_equals(id, SERIAL_OUTPUT_ID)) chosen = &frames[i];
  }
  if (chosen == NULL) return 0;
  if (chosen->rgb == NULL && chosen->led_count > 0) return -1;

  /* Sends the smaller of the two counts, then applies the cap: an output of 150 and a frame of 200
     LEDs give 150. rgb must hold three bytes for each of those LEDs. */
  const uint64_t wanted = controller->output.led_count < chosen->led_count ? controller->output.led_count
                                                                           : chosen->led_count;
  const size_t leds = frame_leds(wanted);
  if (controller->host.write == NULL) return -1;
  uint8_t* frame = frame_buffer(controller, leds);
  if (frame == NULL) return -1;
  if (leds > 0) memcpy(frame + HEADER_LEN, chosen->rgb, 3 * leds);
  if (controller->host.write(controller->host.ctx, frame, HEADER_LEN + 3 * leds) < 0) return -1;

  /* The button is polled only after a frame was written successfully. */
  if (controller->has_button) poll_button(&controller->host);
  return 0;
}

int32_t serial_disconnect(void* handle) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL || controller->host.write == NULL) return -1;
  const size_t leds = frame_leds(controller->output.led_count);
  uint8_t* frame = frame_buffer(controller, leds);
  if (frame == NULL) return -1;
  /* Sends all-zero colours for every LED of the output, turning them off. */
  memset(frame + HEADER_LEN, 0, 3 * leds);
  return controller->host.write(controller->host.ctx, frame, HEADER_LEN + 3 * leds) < 0 ? -1 : 0;
}
