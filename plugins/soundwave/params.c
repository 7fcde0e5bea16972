/* The parameter text: each key is looked up on its own in the raw text; no JSON parser. */
#include "soundwave.h"

/* The end (one past the closing quote) of the string opening at `at`, or 0 when it is not closed.
 * A backslash skips the byte after it. */
static size_t string_end(PluginView text, size_t at) {
  for (++at; at < text.len; ++at) {
    if (text.data[at] == '\\') {
      ++at;
    } else if (text.data[at] == '"') {
      return at + 1;
    }
  }
  return 0;
}

/* The end (one past the "]" that closes the outermost level) of the array opening at 0, or 0. */
static size_t array_end(PluginView text) {
  size_t depth = 0;
  size_t at = 0;
  while (at < text.len) {
    const char c = text.data[at];
    if (c == '"') {
      at = string_end(text, at);
      if (at == 0) return 0;
      continue;
    }
    if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return at + 1;
    }
    ++at;
  }
  return 0;
}

int value_slice(PluginView text, const char* key, PluginView* out) {
  PluginView rest;
  if (!plugin_find_key(text, key, &rest)) return 0;
  rest = plugin_trim_start(rest);
  size_t len = 0;
  if (rest.len == 0) {
    len = 0;
  } else if (rest.data[0] == '"') {
    len = string_end(rest, 0);
    if (len == 0) return 0;
  } else if (rest.data[0] == '[') {
    len = array_end(rest);
    if (len == 0) return 0;
  } else {
    len = plugin_word_run(rest);
  }
  *out = plugin_trim((PluginView){rest.data, len});
  return 1;
}

static int number(PluginView text, const char* key, float* out) {
  PluginView value;
  return value_slice(text, key, &value) && plugin_parse_f32(value, out);
}

static void read_flag(PluginView text, const char* key, int* flag) {
  PluginView value;
  if (!value_slice(text, key, &value)) return;
  if (plugin_view_equals(value, "1") || plugin_view_equals(value, "true")) *flag = 1;
  if (plugin_view_equals(value, "0") || plugin_view_equals(value, "false")) *flag = 0;
}

/* Rounded half away from zero, then limited to 0..max. */
static void read_mode(PluginView text, const char* key, int32_t max, int32_t* mode) {
  float value;
  if (!number(text, key, &value)) return;
  const int32_t rounded = plugin_f32_to_i32(plugin_roundf(value));
  *mode = rounded < 0 ? 0 : rounded > max ? max : rounded;
}

static void read_clamped(PluginView text, const char* key, float lo, float hi, float* field) {
  float value;
  if (number(text, key, &value)) *field = plugin_clampf(value, lo, hi);
}

void soundwave_default_params(SoundwaveParams* params) {
  *params = (SoundwaveParams){20, 14, 12, 100.0f, 100.0f, 120.0f, 0, 0, 8};
}

void soundwave_apply_params(SoundwaveParams* params, PluginView text) {
  read_mode(text, "bg_mode", SOUNDWAVE_PATTERNS - 1, &params->bg_mode);
  read_mode(text, "fg_mode", SOUNDWAVE_PATTERNS - 1, &params->fg_mode);
  read_mode(text, "single_color_mode", 12, &params->single_color_mode);
  read_clamped(text, "bg_brightness", 0.0f, 100.0f, &params->bg_brightness);
  read_clamped(text, "anim_speed", 0.0f, 500.0f, &params->anim_speed);
  read_clamped(text, "bg_timeout", 0.0f, 600.0f, &params->bg_timeout);
  read_flag(text, "reactive_bg", &params->reactive_bg);
  read_flag(text, "silent_bg", &params->silent_bg);
  float size;
  if (number(text, "avg_size", &size)) {
    const uint32_t floored = plugin_f32_to_u32(plugin_floorf(size));
    params->avg_size = floored < 1 ? 1 : floored > 256 ? 256 : floored;
  }
  if (params->reactive_bg && params->silent_bg) params->silent_bg = 0;
}
