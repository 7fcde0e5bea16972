/* The parameter text: each key is looked up on its own in the raw text; no JSON parser. */
#include "screenglow.h"

int json_value_slice(PluginView text, const char* key, PluginView* out) {
  PluginView rest;
  if (!plugin_find_key(text, key, &rest)) return 0;
  rest = plugin_trim_start(rest);
  if (rest.len > 0 && rest.data[0] == '"') {
    /* Backslashes mean nothing here: the next quote ends the value. */
    size_t close = 1;
    while (close < rest.len && rest.data[close] != '"') ++close;
    /* An unterminated quote counts as an absent key, so that key keeps its old value. */
    if (close >= rest.len) return 0;
    *out = plugin_trim((PluginView){rest.data + 1, close - 1});
    return 1;
  }
  const size_t len = plugin_word_run(rest);
  *out = plugin_trim((PluginView){rest.data, len});
  return 1;
}

/* An absent key and an unparsable value both give 0, and the caller then leaves the field alone. */
static int number(PluginView text, const char* key, float* out) {
  PluginView value;
  return json_value_slice(text, key, &value) && plugin_parse_f32(value, out);
}

/* Out-of-range values are clamped, not rejected: brightness 5 becomes 3. */
static void read_clamped(PluginView text, const char* key, float lo, float hi, float* field) {
  float value;
  if (number(text, key, &value)) *field = plugin_clampf(value, lo, hi);
}

/* Clamped to 0..max, then the nearest integer (floor of x + 0.5). */
static void read_count(PluginView text, const char* key, float max, uint32_t* field) {
  float value;
  /* Example: 2.5 gives floor(3.0) = 3, and -4 gives 0. */
  if (number(text, key, &value)) *field = plugin_f32_to_u32(plugin_floorf(plugin_clampf(value, 0.0f, max) + 0.5f));
}

void screenglow_default_params(ScreenglowParams* params) {
  *params = (ScreenglowParams){80.0f, 1.0f, 1.0f, 1.0f, 6500, 0, 0, 5.0f, 0, 50, 600, 10, 1};
}

int screenglow_apply_params(ScreenglowParams* params, PluginView text) {
  /* A copy from before any change, kept for the change check at the end. */
  const ScreenglowParams before = *params;
  float value;
  read_clamped(text, "smoothness", 0.0f, 100.0f, &params->smoothness);
  read_clamped(text, "brightness", 0.0f, 3.0f, &params->brightness);
  read_clamped(text, "saturation", 0.0f, 3.0f, &params->saturation);
  read_clamped(text, "gamma", 0.1f, 4.0f, &params->gamma);
  if (number(text, "colorTemperature", &value)) {
    /* Rounded, then clamped: 6499.6 gives 6500, and 12000 gives 10000. */
    const int32_t kelvin = plugin_f32_to_i32(plugin_roundf(value));
    params->color_temperature = kelvin < 2000 ? 2000 : kelvin > 10000 ? 10000 : kelvin;
  }
  read_count(text, "blur", 50.0f, &params->blur);
  PluginView flag;
  if (json_value_slice(text, "autoCrop", &flag)) {
    /* Only 1, true, 0 and false count; any other value leaves auto_crop unchanged. */
    if (plugin_view_equals(flag, "1") || plugin_view_equals(flag, "true")) params->auto_crop = 1;
    if (plugin_view_equals(flag, "0") || plugin_view_equals(flag, "false")) params->auto_crop = 0;
  }
  read_clamped(text, "bbThreshold", 0.0f, 100.0f, &params->bb_threshold);
  /* Rounded but not clamped; measure gives meaning only to mode 3. */
  if (number(text, "bbMode", &value)) params->bb_mode = plugin_f32_to_i32(plugin_roundf(value));
  read_count(text, "bbBorderFrameCnt", 9999.0f, &params->bb_border_frame_cnt);
  read_count(text, "bbUnknownFrameCnt", 9999.0f, &params->bb_unknown_frame_cnt);
  read_count(text, "bbMaxInconsistentCnt", 9999.0f, &params->bb_max_inconsistent_cnt);
  read_count(text, "bbBlurRemoveCnt", 9999.0f, &params->bb_blur_remove_cnt);
  /* NaN never equals itself, so a NaN value counts as a change. */
  return params->brightness != before.brightness || params->gamma != before.gamma ||
         params->color_temperature != before.color_temperature;
}
