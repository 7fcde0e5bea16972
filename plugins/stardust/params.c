/* The parameter text: no JSON parser, each key is looked up on its own in the raw text. */
#include <string.h>

#include "stardust.h"

/* The resulting view runs from just after the key to the end of the whole text, with leading
   whitespace removed. Callers read only its start. */
int json_value_after_key(PluginView text, const char* key, PluginView* out) {
  PluginView rest;
  if (!plugin_find_key(text, key, &rest)) return 0;
  *out = plugin_trim_start(rest);
  return 1;
}

static int number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

/* A quoted number is also accepted: "density": "75.5" reads 75.5. The value is the run of digits,
   signs, dots and exponent letters, so a closing quote, comma or brace ends it. */
int parse_number_field(PluginView text, const char* key, float* out) {
  PluginView rest;
  if (!json_value_after_key(text, key, &rest)) return 0;
  if (rest.len > 0 && rest.data[0] == '"') ++rest.data, --rest.len;
  size_t run = 0;
  while (run < rest.len && number_char(rest.data[run])) ++run;
  return plugin_parse_f32(plugin_trim((PluginView){rest.data, run}), out);
}

static int starts_with(PluginView text, const char* prefix) {
  const size_t len = strlen(prefix);
  return text.len >= len && memcmp(text.data, prefix, len) == 0;
}

/* Accepts "true" or "false" as a prefix, or a leading 1 or 0. So "10" gives 1 and "0.5" gives 0. A
   return of -1 means no usable flag was found, and the caller keeps its current value. */
int stardust_flag(PluginView remainder) {
  if (remainder.len > 3 && starts_with(remainder, "true")) return 1;
  if (remainder.len == 0) return -1;
  if (remainder.data[0] == '1') return 1;
  if (remainder.len > 4 && starts_with(remainder, "false")) return 0;
  if (remainder.data[0] == '0') return 0;
  return -1;
}

/* The end of a quoted string whose opening quote is at `open`: the index of the closing quote, or
 * text.len when it is not closed. A backslash skips the next byte. */
static size_t string_end(PluginView text, size_t open) {
  size_t at = open + 1;
  while (at < text.len) {
    if (text.data[at] == '\\') {
      /* Skipping two bytes can pass text.len; the loop then ends and returns text.len, which means
         the string is not closed. */
      at += 2;
    } else if (text.data[at] == '"') {
      return at;
    } else {
      ++at;
    }
  }
  return text.len;
}

int stardust_quoted_text(PluginView remainder, PluginView* out) {
  if (remainder.len == 0 || remainder.data[0] != '"') return 0;
  const size_t close = string_end(remainder, 0);
  if (close >= remainder.len) return 0;
  *out = (PluginView){remainder.data + 1, close - 1};
  return 1;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Accepts one optional "#" and then exactly 3 or 6 hex digits. In the 3-digit form each digit is
   doubled by multiplying by 17, so "f80" gives 255, 136, 0. */
int hex_to_rgb(PluginView text, CorvaneRgb* out) {
  text = plugin_trim(text);
  if (text.len > 0 && text.data[0] == '#') ++text.data, --text.len;
  int digits[6];
  if (text.len != 6 && text.len != 3) return 0;
  for (size_t i = 0; i < text.len; ++i) {
    digits[i] = hex_digit(text.data[i]);
    if (digits[i] < 0) return 0;
  }
  if (text.len == 6) {
    *out = (CorvaneRgb){(uint8_t)(digits[0] * 16 + digits[1]), (uint8_t)(digits[2] * 16 + digits[3]),
                        (uint8_t)(digits[4] * 16 + digits[5])};
  } else {
    *out = (CorvaneRgb){(uint8_t)(digits[0] * 17), (uint8_t)(digits[1] * 17), (uint8_t)(digits[2] * 17)};
  }
  return 1;
}

/* Reads the quoted colours from the first "[" of the remainder into a new list. 0 done (*count may
 * be 0), -100 out of memory. */
static int32_t read_color_list(PluginView rest, CorvaneRgb** out, size_t* count) {
  *out = NULL;
  *count = 0;
  const char* open = memchr(rest.data, '[', rest.len);
  if (open == NULL) return 0;
  const PluginView list = {open, rest.len - (size_t)(open - rest.data)};
  size_t quotes = 0;
  /* Quotes are counted from the "[" to the end of the whole text. Each item read consumes two
     quotes, so quotes / 2 is an upper bound on the number of colours. */
  for (size_t i = 0; i < list.len; ++i) quotes += list.data[i] == '"';
  if (quotes < 2) return 0;
  CorvaneRgb* colors = plugin_calloc(quotes / 2, sizeof *colors);
  if (colors == NULL) return -100;
  size_t at = 1;
  /* Quoted items are skipped whole, so a "]" inside a string does not end the list. */
  while (at < list.len && list.data[at] != ']') {
    if (list.data[at] != '"') {
      ++at;
      continue;
    }
    const size_t close = string_end(list, at);
    if (close >= list.len) break;
    const PluginView item = {list.data + at + 1, close - at - 1};
    CorvaneRgb color;
    /* Items that are not valid UTF-8 or not hex colours are dropped without leaving a gap in the
       list. */
    if (plugin_utf8_valid(item.data, item.len) && hex_to_rgb(item, &color)) colors[(*count)++] = color;
    at = close + 1;
  }
  /* When no colour was read, the buffer is freed and *out stays NULL, so the caller keeps its
     existing list. */
  if (*count == 0) {
    plugin_free(colors);
  } else {
    *out = colors;
  }
  return 0;
}

void stardust_update_background(StardustEffect* effect) {
  const float brightness = plugin_clampf(effect->bg_brightness, 0.0f, 100.0f);
  const CorvaneRgb base = effect->background;
  /* Each channel is rounded to nearest: base 255 at brightness 50 gives 127.5, which rounds to
     128. */
  effect->scaled_background = (CorvaneRgb){plugin_f32_to_u8(plugin_roundf((float)base.r * brightness / 100.0f)),
                                           plugin_f32_to_u8(plugin_roundf((float)base.g * brightness / 100.0f)),
                                           plugin_f32_to_u8(plugin_roundf((float)base.b * brightness / 100.0f))};
}

int32_t stardust_apply_params(StardustEffect* effect, PluginView text) {
  PluginView rest;
  PluginView quoted;
  CorvaneRgb color;
  float number;
  if (json_value_after_key(text, "background", &rest) && stardust_quoted_text(rest, &quoted) &&
      hex_to_rgb(quoted, &color)) {
    effect->background = color;
  }
  /* bg_brightness is stored exactly as given; the clamp to 0..100 happens in
     stardust_update_background. */
  if (parse_number_field(text, "bg_brightness", &number)) effect->bg_brightness = number;
  /* Called even when neither key is present, so the scaled colour always matches the current base
     colour and brightness. */
  stardust_update_background(effect);
  if (json_value_after_key(text, "random", &rest)) {
    const int flag = stardust_flag(rest);
    if (flag >= 0) effect->random = flag;
  }
  if (parse_number_field(text, "density", &number)) effect->density = plugin_clampf(number, 0.0f, 100.0f);
  if (parse_number_field(text, "fade_in_speed", &number)) effect->fade_in_speed = plugin_clampf(number, 1.0f, 100.0f);
  if (parse_number_field(text, "fade_out_speed", &number)) {
    effect->fade_out_speed = plugin_clampf(number, 1.0f, 100.0f);
  }
  if (parse_number_field(text, "star_on_time", &number)) effect->star_on_time = plugin_clampf(number, 1.0f, 100.0f);
  if (json_value_after_key(text, "colors", &rest)) {
    CorvaneRgb* colors;
    size_t count;
    /* An allocation failure returns -100, but every earlier field in this call has already been
       applied. */
    if (read_color_list(rest, &colors, &count) != 0) return -100;
    if (count > 0) {
      /* The old list is freed only when at least one new colour was read. */
      plugin_free(effect->colors);
      effect->colors = colors;
      effect->color_count = count;
    }
  }
  return 0;
}
