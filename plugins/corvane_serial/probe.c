/* The controller instance, the identification probe and the device identity. */
#include <stdlib.h>
#include <string.h>

#include "serial.h"

#define MODEL_PREFIX "Corvane "
#define PLACEHOLDER_MODEL "Corvane UNKNOWN"
#define PLACEHOLDER_SERIAL "000000"
#define MANUFACTURER "Corvane"
#define DESCRIPTION "Corvane Serial Device"
#define CONTROLLER_ID "corvane_serial"
#define CONTROLLER_NAME "meta.name"

#define PROBE "Vexa-R"
#define PROBE_LEN 6u
#define READ_CHUNK 64u
#define DRAIN_READS 8
#define DRAIN_TIMEOUT_MS 1u
#define REPLY_ALLOWANCE 9 /* reads after the first */
#define REPLY_TIMEOUT_MS 50u
#define REPLY_STOP_LEN 63u
#define MODEL_CODE_LEN 6u

/* Produces two upper-case hex digits per byte, high nibble first: {0x1A, 0xF0} gives "1AF0". The
   old text is freed only after the new one is allocated, so -1 leaves *out as it was. */
int bytes_to_hex(const uint8_t* bytes, size_t len, PluginText* out) {
  static const char digits[] = "0123456789ABCDEF";
  char* text = malloc(2 * len + 1);
  if (text == NULL) return -1;
  for (size_t i = 0; i < len; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  text[2 * len] = '\0';
  plugin_text_free(out);
  out->data = text;
  out->len = 2 * len;
  return 0;
}

/* Copies the leading callbacks that lie wholly inside the record the host describes. */
static void copy_host(const CorvaneHostApi* host, SerialHost* copy) {
  memset(copy, 0, sizeof *copy);
  if (host == NULL) return;
/* A field is copied only when the host's declared size covers all of its bytes. A shorter record
   leaves the later callbacks NULL, which is why callers check each one before use. */
#define COPY_FIELD(field)                                                   \
  if (host->size >= offsetof(CorvaneHostApi, field) + sizeof(host->field)) \
  copy->field = host->field
  COPY_FIELD(size);
  COPY_FIELD(abi_version);
  COPY_FIELD(ctx);
  COPY_FIELD(log);
  COPY_FIELD(call_json);
  COPY_FIELD(set_device_info);
  COPY_FIELD(add_output);
  COPY_FIELD(output_led_count);
  COPY_FIELD(get_rgb_bytes);
  COPY_FIELD(write);
  COPY_FIELD(read);
  COPY_FIELD(hid_send_feature_report);
  COPY_FIELD(hid_get_feature_report);
  COPY_FIELD(lock_leds);
  COPY_FIELD(unlock_leds);
  COPY_FIELD(set_leds_rgb);
#undef COPY_FIELD
}

int32_t serial_create(const CorvaneHostApi* host, const CorvaneCandidate* candidate, void** out) {
  if (out == NULL) return -1;
  /* A NULL candidate is accepted, while a candidate of another kind gives -2. */
  if (candidate != NULL && candidate->kind != CORVANE_CANDIDATE_SERIAL) return -2;
  /* calloc zeroes every field, so serial_destroy can free a half-built controller on the failure
     path. */
  CorvaneSerialController* controller = calloc(1, sizeof *controller);
  if (controller == NULL) return -1;
  if (plugin_text_set(&controller->model, PLACEHOLDER_MODEL, strlen(PLACEHOLDER_MODEL)) != 0 ||
      plugin_text_set(&controller->serial, PLACEHOLDER_SERIAL, strlen(PLACEHOLDER_SERIAL)) != 0 ||
      output_state_default_editable(&controller->output, 150) != 0) {
    serial_destroy(controller);
    return -1;
  }
  copy_host(host, &controller->host);
  /* The placeholder model has no button. serial_validate recomputes this flag after
     identification. */
  controller->has_button = model_has_button(plugin_text_view(&controller->model));
  *out = controller;
  return 0;
}

void serial_destroy(void* handle) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL) return;
  plugin_text_free(&controller->model);
  plugin_text_free(&controller->serial);
  plugin_text_free(&controller->image_url);
  output_state_free(&controller->output);
  free(controller->frame);
  free(controller);
}

static int is_line_end(uint8_t byte) { return byte == '\r' || byte == '\n'; }

/* Reads the reply line into reply; returns its length, or 0 when there is none. */
static size_t collect_reply(const SerialHost* host, uint8_t reply[REPLY_STOP_LEN + READ_CHUNK]) {
  size_t collected = 0;
  /* Allows one read plus REPLY_ALLOWANCE more, each waiting up to 50 ms. Empty reads before any
     data also use up the allowance. */
  int allowance = REPLY_ALLOWANCE;
  for (;;) {
    uint8_t chunk[READ_CHUNK];
    memset(chunk, 0, sizeof chunk);
    const int64_t got = host->read(host->ctx, chunk, READ_CHUNK, REPLY_TIMEOUT_MS);
    if (got < 0) return 0;
    if (got == 0 && collected == 0) {
      if (allowance == 0) return 0;
      --allowance;
      continue;
    }
    if (got > 0) {
      const size_t take = (uint64_t)got < READ_CHUNK ? (size_t)got : READ_CHUNK;
      memcpy(reply + collected, chunk, take);
      collected += take;
    }
    /* The line has ended when the last byte is CR or LF, or when the byte before it is CR. */
    if (is_line_end(reply[collected - 1]) || (collected >= 2 && reply[collected - 2] == '\r')) break;
    /* Stopping at 63 bytes keeps writes within the buffer: at most 62 collected bytes plus a
       64-byte chunk fit its 127 bytes. */
    if (allowance == 0 || collected >= REPLY_STOP_LEN) break;
    --allowance;
  }
  return collected;
}

/* The model code: the first six bytes of the reply decoded as UTF-8 (U+FFFD for invalid
 * sequences), whole characters only, starting with the family letters CV in either case. */
static int read_model_code(const uint8_t* reply, size_t len, char code[MODEL_CODE_LEN]) {
  size_t decoded = 0;
  size_t characters = 0;
  for (size_t at = 0; at < len && decoded < MODEL_CODE_LEN;) {
    uint32_t code_point;
    const size_t span = plugin_utf8_next(reply + at, len - at, &code_point);
    /* An invalid sequence counts as the three bytes of U+FFFD, whatever its span. So "CV", one bad
       byte and "0" still yield six bytes. */
    const size_t width = code_point == PLUGIN_UTF8_INVALID ? PLUGIN_UTF8_REPLACEMENT_LEN : span;
    if (decoded + width > MODEL_CODE_LEN) return 0; /* a character cut at the sixth byte */
    if (code_point == PLUGIN_UTF8_INVALID) {
      memcpy(code + decoded, "\xEF\xBF\xBD", PLUGIN_UTF8_REPLACEMENT_LEN);
    } else {
      memcpy(code + decoded, reply + at, span);
    }
    /* Only the first two characters are checked: C or c, then V or v. */
    if (characters == 0 && code_point != 'C' && code_point != 'c') return 0;
    if (characters == 1 && code_point != 'V' && code_point != 'v') return 0;
    ++characters;
    decoded += width;
    at += span;
  }
  if (decoded < MODEL_CODE_LEN) return 0;
  /* Upper-cases ASCII letters only, leaving replacement bytes unchanged: "cv2q04" becomes
     "CV2Q04". */
  for (size_t i = 0; i < MODEL_CODE_LEN; ++i) code[i] = plugin_ascii_upper(code[i]);
  return 1;
}

int32_t serial_validate(void* handle) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL) return -1;
  const SerialHost* host = &controller->host;

  if (host->read != NULL) {
    /* Discards up to eight pending reads of 1 ms each, so that old bytes don't precede the reply
       to the probe. */
    for (int i = 0; i < DRAIN_READS; ++i) {
      uint8_t stale[READ_CHUNK];
      if (host->read(host->ctx, stale, sizeof stale, DRAIN_TIMEOUT_MS) <= 0) break;
    }
  }
  /* A missing write or read callback, a short write, or no usable reply returns 0, meaning not
     identified, rather than an error. */
  if (host->write == NULL) return 0;
  if (host->write(host->ctx, (const uint8_t*)PROBE, PROBE_LEN) < (int64_t)PROBE_LEN) return 0;
  if (host->read == NULL) return 0;

  uint8_t reply[REPLY_STOP_LEN + READ_CHUNK];
  size_t len = collect_reply(host, reply);
  while (len > 0 && is_line_end(reply[len - 1])) --len;
  if (len < MODEL_CODE_LEN) return 0;

  char code[MODEL_CODE_LEN];
  if (!read_model_code(reply, len, code)) return 0;

  const uint8_t* comma = memchr(reply, ',', len);
  /* A comma inside the first six bytes means the code is too short, so the reply is rejected. */
  if (comma != NULL && (size_t)(comma - reply) < MODEL_CODE_LEN) return 0;

  PluginText model = {NULL, 0};
  PluginText serial = {NULL, 0};
  char model_text[sizeof MODEL_PREFIX - 1 + MODEL_CODE_LEN];
  memcpy(model_text, MODEL_PREFIX, sizeof MODEL_PREFIX - 1);
  memcpy(model_text + sizeof MODEL_PREFIX - 1, code, MODEL_CODE_LEN);
  /* The serial is the hex of every byte after the first comma, so "CV2Q04,ab" gives "6162".
     Without a comma the placeholder is used. Bytes between the code and the comma are ignored. */
  const int serial_failed =
      comma == NULL ? plugin_text_set(&serial, PLACEHOLDER_SERIAL, strlen(PLACEHOLDER_SERIAL))
                    : bytes_to_hex(comma + 1, (size_t)(reply + len - (comma + 1)), &serial);
  if (serial_failed != 0 || plugin_text_set(&model, model_text, sizeof model_text) != 0) {
    plugin_text_free(&model);
    plugin_text_free(&serial);
    return 0;
  }
  /* The identity is swapped in only after both texts exist, and has_button then follows the new
     model. */
  plugin_text_free(&controller->model);
  plugin_text_free(&controller->serial);
  controller->model = model;
  controller->serial = serial;
  controller->has_button = model_has_button(plugin_text_view(&model));
  /* Returning 1 reports that the device answered with a model code. */
  return 1;
}

static CorvaneStr str_of(const char* data, size_t len) {
  CorvaneStr str = {data, len};
  return str;
}

int32_t serial_get_device_info(void* handle, CorvaneDeviceInfo* out) {
  const CorvaneSerialController* controller = handle;
  if (controller == NULL || out == NULL) return -1;
  out->manufacturer = str_of(MANUFACTURER, strlen(MANUFACTURER));
  /* All texts borrow the controller's storage or literals, and device_path is reported empty. */
  out->model = str_of(controller->model.data, controller->model.len);
  out->serial_id = str_of(controller->serial.data, controller->serial.len);
  out->description = str_of(DESCRIPTION, strlen(DESCRIPTION));
  out->device_type = CORVANE_DEVICE_LIGHT;
  out->image_url = str_of(controller->image_url.data, controller->image_url.len);
  out->controller_id = str_of(CONTROLLER_ID, strlen(CONTROLLER_ID));
  out->controller_name = str_of(CONTROLLER_NAME, strlen(CONTROLLER_NAME));
  out->device_path = str_of(NULL, 0);
  return 0;
}
