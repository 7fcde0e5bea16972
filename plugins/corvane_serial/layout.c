/* Model layouts, the output and the button setting. */
#include <stdlib.h>
#include <string.h>

#include "serial.h"

#define MODEL_MARKER "Corvane "
#define BUTTON_MODEL "CV2Q04"
#define DEFAULT_NAME "Output 1"
#define DEFAULT_EFFECT "Rainbow"
#define DEFAULT_MAX_LEDS 150u
#define IMAGE_BASE "https://static.corvane.com/assets/device/"
#define CALL_REPLY_CAPACITY 128u

/* code, kind, right, top, left, bottom, total, max */
static const ModelEntry MODELS[] = {
    {"CV2P21", 1, 13, 25, 13, 0, 51, 300},   {"CV2P24", 1, 14, 26, 14, 0, 54, 300},
    {"CV2P27", 1, 17, 31, 17, 0, 65, 300},   {"CV2P32", 1, 20, 37, 20, 0, 77, 300},
    {"CV2P34", 1, 15, 41, 15, 0, 71, 300},   {"CV2P49", 1, 19, 69, 19, 0, 107, 300},
    {"CV9M24", 1, 18, 34, 18, 0, 70, 300},   {"CV9M27", 1, 20, 41, 20, 0, 81, 300},
    {"CV9M32", 1, 25, 45, 25, 0, 95, 300},   {"CV9M34", 1, 21, 51, 21, 0, 93, 300},
    {"CV2G21", 2, 13, 25, 13, 25, 76, 300},  {"CV2G24", 2, 14, 26, 14, 26, 80, 300},
    {"CV2G27", 2, 17, 31, 17, 31, 96, 300},  {"CV2G32", 2, 20, 37, 20, 37, 114, 300},
    {"CV2G34", 2, 15, 41, 15, 41, 112, 300}, {"CV8M24", 2, 18, 34, 18, 34, 104, 300},
    {"CV8M27", 2, 20, 41, 20, 41, 122, 300}, {"CV8M32", 2, 25, 44, 25, 44, 138, 300},
    {"CV8M34", 2, 21, 50, 21, 50, 142, 300}, {"CV2Q01", 3, 20, 20, 0, 0, 40, 300},
    {"CV2Q02", 3, 30, 30, 0, 0, 60, 300},    {"CV2Q04", 3, 25, 25, 0, 0, 50, 300},
    {"CV2Z01", 3, 29, 29, 0, 0, 58, 300},    {"CV2Z02", 3, 25, 25, 0, 0, 50, 300},
    {"CV2T02", 0, 72, 0, 0, 0, 72, 300},     {"CV2T03", 0, 96, 0, 0, 0, 96, 300},
    {"CV2T04", 0, 144, 0, 0, 0, 144, 300},   {"CV2W01", 0, 2, 0, 0, 0, 2, 300},
    {"CV2W02", 0, 18, 0, 0, 0, 18, 300},     {"CV2W03", 0, 10, 0, 0, 0, 10, 300},
    {"CV2X01", 0, 14, 0, 0, 0, 14, 300},     {"CV2Y01", 0, 16, 0, 0, 0, 16, 300},
    {"CV2A01", 0, 2, 0, 0, 0, 2, 300},       {"CV2A02", 0, 4, 0, 0, 0, 4, 300},
    {"CV2D01", 0, 120, 0, 0, 0, 120, 300},   {"CV2D02", 0, 15, 0, 0, 0, 15, 300},
    {"CV2H01", 0, 24, 0, 0, 0, 24, 300},     {"CV2K01", 0, 32, 0, 0, 0, 32, 300},
    {"CV2V01", 0, 256, 0, 0, 0, 256, 300},   {"CV2V02", 0, 1024, 0, 0, 0, 1024, 300},
    {"CV2V03", 0, 253, 0, 0, 0, 253, 300},   {"CV2T10", 4, 0, 0, 0, 0, 0, 300},
};

/* Prefixes of the device image files; CV2X02 alone is a PNG. */
static const char* const IMAGE_PREFIXES[] = {
    "CV8",  "CV2T10", "CV2W02", "CV2X02", "CV2C01", "CV2C02", "CV2V03", "CV2P", "CV2Q", "CV2R", "CV2T",
    "CV2U", "CV2W",   "CV2X",   "CV2Y",   "CV2Z",   "CV2A",   "CV2B",   "CV2C", "CV2G", "CV2H", "CV9K",
    "CV9M",
};

/* An exact, case-sensitive match of a six-byte code against the table. Any other length gives
   NULL. */
const ModelEntry* model_entry(PluginView code) {
  if (code.len != 6) return NULL;
  for (size_t i = 0; i < sizeof MODELS / sizeof MODELS[0]; ++i) {
    if (memcmp(MODELS[i].code, code.data, 6) == 0) return &MODELS[i];
  }
  return NULL;
}

/* The table row of a code whose ASCII letters are compared upper-cased. */
static const ModelEntry* model_entry_upper(PluginView code) {
  /* Upper-cases a local copy, so "cv2p21" finds the CV2P21 row while the caller's bytes stay
     untouched. */
  if (code.len != 6) return NULL;
  char upper[6];
  for (size_t i = 0; i < 6; ++i) upper[i] = plugin_ascii_upper(code.data[i]);
  const PluginView view = {upper, 6};
  return model_entry(view);
}

int extract_model_from_device_name(PluginView model, PluginView* after) {
  const size_t marker_len = strlen(MODEL_MARKER);
  /* Finds the first occurrence of the marker and returns everything after it, untrimmed. For a
     text of the marker plus "CV2Q04 ", after is "CV2Q04 ". */
  for (size_t at = 0; at + marker_len <= model.len; ++at) {
    if (memcmp(model.data + at, MODEL_MARKER, marker_len) == 0) {
      after->data = model.data + at + marker_len;
      after->len = model.len - at - marker_len;
      return 1;
    }
  }
  return 0;
}

int device_model_id(PluginView model, PluginView* id) {
  PluginView after;
  /* When the marker is present, the trimmed rest is the id even if no table row matches. Without
     the marker, the whole trimmed text counts only when it is a table code in either case. */
  if (extract_model_from_device_name(model, &after)) {
    *id = plugin_trim(after);
    return 1;
  }
  const PluginView whole = plugin_trim(model);
  if (model_entry_upper(whole) == NULL) return 0;
  *id = whole;
  return 1;
}

int model_has_button(PluginView model) {
  PluginView id;
  /* For example, the marker plus "cv2q04 " gives the id "cv2q04", which matches BUTTON_MODEL once
     upper-cased. */
  return device_model_id(model, &id) && plugin_equals_upper(id, BUTTON_MODEL, strlen(BUTTON_MODEL));
}

/* Output ids from the host: decoded as UTF-8 with replacement and compared with the stored id.
 * Replacement never produces ASCII, so comparing the raw bytes gives the same answer. */
static int is_output_id(const char* id, size_t id_len) {
  if (id == NULL || id_len == 0) return 0;
  const PluginView view = {id, id_len};
  return plugin_view_equals(view, SERIAL_OUTPUT_ID);
}

void output_state_free(OutputState* output) {
  plugin_text_free(&output->name);
  plugin_text_free(&output->default_effect);
  free(output->allowed);
  free(output->matrix.map);
  memset(output, 0, sizeof *output);
}

/* Name and default effect: a copy of the text, or the default when it is empty. */
static int set_text_or(PluginText* text, const char* bytes, size_t len, const char* fallback) {
  /* NULL or empty input takes the fallback. Other bytes are stored with each invalid UTF-8
     sequence replaced by U+FFFD. */
  if (bytes == NULL || len == 0) return plugin_text_set(text, fallback, strlen(fallback));
  return plugin_text_set_lossy(text, bytes, len);
}

int output_state_default_editable(OutputState* output, uint64_t max_leds) {
  /* Builds into a local state and replaces *output only after both texts exist, so a failure
     leaves *output as it was. */
  OutputState next;
  memset(&next, 0, sizeof next);
  if (set_text_or(&next.name, NULL, 0, DEFAULT_NAME) != 0 ||
      set_text_or(&next.default_effect, NULL, 0, DEFAULT_EFFECT) != 0) {
    output_state_free(&next);
    return -1;
  }
  /* One LED, editable, between 1 and max_leds, with no allowed list. serial_set_output_leds_count
     then only checks the range. */
  next.led_count = 1;
  next.min_leds = 1;
  next.max_leds = max_leds;
  next.output_type = CORVANE_OUTPUT_LINEAR;
  next.editable = 1;
  output_state_free(output);
  *output = next;
  return 0;
}

static void place(MatrixState* matrix, size_t row, size_t column, int64_t* next) {
  /* Writes the next LED index into the row-major cell and advances the counter, so indices follow
     the order of placement. */
  matrix->map[row * matrix->width + column] = (*next)++;
}

static size_t at_most(size_t count, size_t limit) { return count < limit ? count : limit; }
static size_t larger(size_t a, size_t b) { return a > b ? a : b; }

int build_matrix(const ModelEntry* entry, MatrixState* matrix) {
  size_t rows;
  size_t columns;
  /* Kind 1 gets side columns and a top row, and kind 2 adds a bottom row. Other kinds get two side
     strips in a grid whose width follows from its height. */
  switch (entry->kind) {
    case 1:
      rows = larger(entry->left, entry->right) + 1;
      columns = (size_t)entry->top + 2;
      break;
    case 2:
      rows = larger(entry->left, entry->right) + 2;
      columns = larger(entry->bottom, entry->top) + 2;
      break;
    default:
      rows = larger(entry->right, entry->top) + 2;
      /* Width is the height times the constant, rounded half up, with at least 3. For CV2Q04, 27
         rows give 27 * 1.777... + 0.5 = 48.5, so 48 columns. */
      columns = (size_t)((double)rows * 1.7777777777777777 + 0.5);
      if (columns < 3) columns = 3;
      break;
  }
  matrix->map = malloc(rows * columns * sizeof *matrix->map);
  if (matrix->map == NULL) return -1;
  matrix->width = columns;
  matrix->height = rows;
  /* -1 marks a cell without an LED. */
  for (size_t i = 0; i < rows * columns; ++i) matrix->map[i] = -1;

  int64_t next = 0;
  const size_t last_row = rows - 1;
  const size_t last_column = columns - 1;
  /* Kind 1 traces the right column bottom to top, the top row right to left, then the left column
     top to bottom. For CV2P21 (13, 25, 13) a 14 x 27 grid gets indices 0-12, 13-37 and 38-50: 51
     LEDs, matching the total column. */
  if (entry->kind == 1) {
    /* at_most clamps each run to the cells its edge has, so no placement leaves the grid. */
    const size_t right = at_most(entry->right, rows - 1);
    for (size_t i = 0; i < right; ++i) place(matrix, last_row - i, last_column, &next);
    const size_t top = at_most(entry->top, columns - 2);
    for (size_t i = 0; i < top; ++i) place(matrix, 0, columns - 2 - i, &next);
    const size_t left = at_most(entry->left, rows - 1);
    for (size_t i = 0; i < left; ++i) place(matrix, 1 + i, 0, &next);
  } else if (entry->kind == 2) {
    const size_t right = at_most(entry->right, rows - 2);
    for (size_t i = 0; i < right; ++i) place(matrix, rows - 2 - i, last_column, &next);
    const size_t top = at_most(entry->top, columns - 2);
    for (size_t i = 0; i < top; ++i) place(matrix, 0, columns - 2 - i, &next);
    const size_t left = at_most(entry->left, rows - 2);
    for (size_t i = 0; i < left; ++i) place(matrix, 1 + i, 0, &next);
    const size_t bottom = at_most(entry->bottom, columns - 2);
    for (size_t i = 0; i < bottom; ++i) place(matrix, last_row, 1 + i, &next);
  } else {
    /* The remaining kinds use two vertical strips: up column 0 from the second-to-last row, then
       down the last column from row 1. CV2Q04 puts 0-24 in column 0 and 25-49 in column 47. */
    const size_t first = at_most(entry->right, rows - 2);
    for (size_t i = 0; i < first; ++i) place(matrix, rows - 2 - i, 0, &next);
    const size_t second = at_most(entry->top, rows - 2);
    for (size_t i = 0; i < second; ++i) place(matrix, 1 + i, last_column, &next);
  }
  return 0;
}

/* The output of a table row of kinds 0 to 3. */
static int output_from_entry(const ModelEntry* entry, OutputState* output) {
  OutputState next;
  memset(&next, 0, sizeof next);
  next.allowed = malloc(sizeof *next.allowed);
  if (next.allowed == NULL || set_text_or(&next.name, NULL, 0, DEFAULT_NAME) != 0 ||
      set_text_or(&next.default_effect, NULL, 0, DEFAULT_EFFECT) != 0) {
    output_state_free(&next);
    return -1;
  }
  /* A single allowed count pins the output to the table total. serial_set_output_leds_count would
     reject any other count even without the editable flag. */
  next.allowed[0] = entry->total;
  next.allowed_len = 1;
  next.led_count = next.min_leds = next.max_leds = entry->total;
  next.editable = 0;
  /* Kind 0 rows are plain strips without a map. Every other kind reaching here gets one from
     build_matrix. */
  if (entry->kind == 0) {
    next.output_type = CORVANE_OUTPUT_LINEAR;
  } else {
    next.output_type = CORVANE_OUTPUT_MATRIX;
    next.has_matrix = 1;
    if (build_matrix(entry, &next.matrix) != 0) {
      output_state_free(&next);
      return -1;
    }
  }
  output_state_free(output);
  *output = next;
  return 0;
}

/* The image address of a model, or the empty text when no prefix matches. */
static int image_url_for(PluginView model, PluginText* url) {
  PluginView text;
  if (!extract_model_from_device_name(model, &text)) text = model;
  text = plugin_trim(text);
  /* Heads of the text are tried from longest to shortest. So CV2X02 matches its own prefix and
     gets .png, while CV2X01 falls back to CV2X and .jpg. */
  for (size_t len = text.len; len >= 1; --len) {
    const PluginView head = {text.data, len};
    for (size_t i = 0; i < sizeof IMAGE_PREFIXES / sizeof IMAGE_PREFIXES[0]; ++i) {
      const char* prefix = IMAGE_PREFIXES[i];
      if (!plugin_equals_upper(head, prefix, strlen(prefix))) continue;
      const char* extension = strcmp(prefix, "CV2X02") == 0 ? ".png" : ".jpg";
      const size_t base_len = strlen(IMAGE_BASE);
      char address[sizeof IMAGE_BASE + 16];
      memcpy(address, IMAGE_BASE, base_len);
      /* Copies the table's upper-case prefix rather than the device's bytes, so "cv2p27" gives an
         address ending in CV2P.jpg. After a match, len equals the prefix length. */
      memcpy(address + base_len, prefix, len);
      memcpy(address + base_len + len, extension, 4);
      return plugin_text_set(url, address, base_len + len + 4);
    }
  }
  /* No match, including an empty or all-space model, yields the empty text and still returns 0. */
  plugin_text_free(url);
  return 0;
}

static void register_button_setting(const SerialHost* host) {
  static const char method[] = "controller.register_setting";
  static const char args[] =
      "{\"key\":\"cv2q04_serial_00_action\",\"label\":\"settings.cv2q04Serial00Action\",\"type\":\"select\","
      "\"default\":\"device.power.toggle\",\"options\":{\"kind\":\"software_actions\",\"actionSet\":\"device_power\"}}";
  /* Registers the button's select setting with the host. The reply is discarded and any failure is
     ignored. */
  if (host->call_json == NULL) return;
  uint8_t reply[CALL_REPLY_CAPACITY];
  memset(reply, 0, sizeof reply);
  size_t reply_len = 0;
  (void)host->call_json(host->ctx, method, sizeof method - 1, args, sizeof args - 1, reply, sizeof reply,
                        &reply_len);
}

int32_t serial_init(void* handle) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL) return -1;
  const PluginView model = plugin_text_view(&controller->model);

  PluginText url = {NULL, 0};
  /* The url is built into a local first, so an early failure changes nothing in the controller. */
  if (image_url_for(model, &url) != 0) return -1;

  PluginView id;
  /* Tries the id from device_model_id, then the whole trimmed model. A model with no known code
     falls to the editable default of 150 LEDs. */
  const ModelEntry* entry = device_model_id(model, &id) ? model_entry_upper(id) : NULL;
  if (entry == NULL) entry = model_entry_upper(plugin_trim(model));
  OutputState output;
  memset(&output, 0, sizeof output);
  int built;
  if (entry == NULL) {
    built = output_state_default_editable(&output, DEFAULT_MAX_LEDS);
  } else if (entry->kind == 4) {
    built = output_state_default_editable(&output, entry->max);
  } else {
    built = output_from_entry(entry, &output);
  }
  if (built != 0) {
    plugin_text_free(&url);
    return -1;
  }

  /* Both pieces are committed only once they exist. has_button is left as serial_create or
     serial_validate set it. */
  plugin_text_free(&controller->image_url);
  controller->image_url = url;
  output_state_free(&controller->output);
  controller->output = output;
  if (model_has_button(model)) register_button_setting(&controller->host);
  return 0;
}

/* A live handle always has exactly one output. */
size_t serial_get_output_count(void* handle) { return handle == NULL ? 0 : 1; }

static CorvaneStr str_of(const char* data, size_t len) {
  CorvaneStr str = {data, len};
  return str;
}

int32_t serial_get_output(void* handle, size_t index, CorvaneOutputDefinition* out) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL || out == NULL) return -1;
  if (index != 0) return -2;
  OutputState* output = &controller->output;
  out->id = str_of(SERIAL_OUTPUT_ID, strlen(SERIAL_OUTPUT_ID));
  out->name = str_of(output->name.data, output->name.len);
  out->output_type = output->output_type;
  out->leds_count = output->led_count;
  /* matrix_record lives in the controller, so the returned pointer stays usable after return. It
     and the returned texts borrow controller storage until the output is replaced or the
     controller destroyed. */
  if (output->has_matrix) {
    output->matrix_record.width = output->matrix.width;
    output->matrix_record.height = output->matrix.height;
    output->matrix_record.map = output->matrix.map;
    output->matrix_record.map_len = output->matrix.width * output->matrix.height;
    out->matrix = &output->matrix_record;
  } else {
    memset(&output->matrix_record, 0, sizeof output->matrix_record);
    out->matrix = NULL;
  }
  out->flip_horizontal = 0;
  out->flip_vertical = 0;
  out->editable = output->editable ? 1 : 0;
  out->min_total_leds = output->min_leds;
  out->max_total_leds = output->max_leds;
  /* An absent list is reported as NULL with length 0. */
  out->allowed_total_leds = output->allowed_len > 0 ? output->allowed : NULL;
  out->allowed_total_leds_len = output->allowed_len;
  out->default_effect = str_of(output->default_effect.data, output->default_effect.len);
  return 0;
}

int32_t serial_set_output_leds_count(void* handle, const char* id, size_t id_len, size_t count) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL) return -1;
  OutputState* output = &controller->output;
  /* Error codes: -2 for an unknown id, -3 for a fixed output, -4 for a count outside min..max, and
     -5 for a count not in the allowed list. */
  if (!is_output_id(id, id_len)) return -2;
  if (!output->editable) return -3;
  if (count < output->min_leds || count > output->max_leds) return -4;
  if (output->allowed_len > 0) {
    int found = 0;
    /* The whole list is scanned, and duplicate entries change nothing. */
    for (size_t i = 0; i < output->allowed_len; ++i) found |= output->allowed[i] == count;
    if (!found) return -5;
  }
  output->led_count = count;
  return 0;
}

int32_t serial_update_output(void* handle, const CorvaneOutputDefinition* definition) {
  CorvaneSerialController* controller = handle;
  if (controller == NULL || definition == NULL) return -1;
  if (!is_output_id(definition->id.data, definition->id.len)) return -2;
  const CorvaneMatrix* matrix = definition->matrix;
  size_t cells = 0;
  if (matrix != NULL) {
    /* Every size check runs before any allocation, and each failure returns -3. Width times height
       and the map's byte count must fit in size_t, and map_len must cover all cells. */
    if (matrix->height != 0 && matrix->width > SIZE_MAX / matrix->height) return -3;
    cells = matrix->width * matrix->height;
    if (matrix->map == NULL || matrix->map_len < cells) return -3;
    if (cells > SIZE_MAX / sizeof(int64_t)) return -3;
  }
  /* A NULL list counts as empty whatever its length field says. */
  const size_t allowed_len = definition->allowed_total_leds != NULL ? definition->allowed_total_leds_len : 0;
  if (allowed_len > SIZE_MAX / sizeof(size_t)) return -1;

  OutputState next;
  memset(&next, 0, sizeof next);
  if (set_text_or(&next.name, definition->name.data, definition->name.len, DEFAULT_NAME) != 0 ||
      set_text_or(&next.default_effect, definition->default_effect.data, definition->default_effect.len,
                  DEFAULT_EFFECT) != 0) {
    output_state_free(&next);
    return -1;
  }
  next.output_type = definition->output_type;
  next.led_count = definition->leds_count;
  if (matrix != NULL) {
    next.has_matrix = 1;
    next.matrix.width = matrix->width;
    next.matrix.height = matrix->height;
    /* A zero-cell matrix still gets one byte, so NULL here means out of memory. */
    next.matrix.map = malloc(cells > 0 ? cells * sizeof(int64_t) : 1);
    if (next.matrix.map == NULL) {
      output_state_free(&next);
      return -1;
    }
    if (cells > 0) memcpy(next.matrix.map, matrix->map, cells * sizeof(int64_t));
  }
  next.editable = definition->editable != 0;
  next.min_leds = definition->min_total_leds;
  next.max_leds = definition->max_total_leds;
  if (allowed_len > 0) {
    next.allowed = malloc(allowed_len * sizeof(size_t));
    if (next.allowed == NULL) {
      output_state_free(&next);
      return -1;
    }
    memcpy(next.allowed, definition->allowed_total_leds, allowed_len * sizeof(size_t));
    next.allowed_len = allowed_len;
  }
  /* Partial builds are freed above, and the old output is replaced only when the new one is
     complete. */
  output_state_free(&controller->output);
  controller->output = next;
  return 0;
}
