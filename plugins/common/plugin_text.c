/*
 * Decodes and checks UTF-8, trims Unicode white space, finds a quoted key before its colon,
 * compares views, and keeps owned NUL-terminated copies. plugin_utf8_next is the one decoder:
 * validation, trimming and lossy copying all step through text with the span it returns and test
 * for PLUGIN_UTF8_INVALID. PluginView borrows bytes; PluginText owns a malloc'd copy that
 * plugin_text_view lends out.
 */
#include "plugin_text.h"

#include <stdlib.h>
#include <string.h>

/* Needs len of at least 1, since the lead byte is read unchecked. Returns the bytes consumed,
   never 0, so loops that add it always advance. */
size_t plugin_utf8_next(const uint8_t* s, size_t len, uint32_t* code_point) {
  const uint8_t lead = s[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t follow;
  uint32_t value;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  /* Starting at 0xC2 rejects C0 and C1, which could only encode ASCII in two bytes. */
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   /* no overlong forms */
    if (lead == 0xED) high = 0x9F;  /* no surrogates */
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  /* nothing above U+10FFFF */
  } else {
    *code_point = PLUGIN_UTF8_INVALID;
    return 1;
  }
  for (size_t i = 1; i <= follow; ++i) {
    /* On a bad or missing byte only the bytes before it are consumed: for E2 41, span 1 is
       returned and 41 is then read as 'A'. */
    if (i >= len || s[i] < low || s[i] > high) {
      *code_point = PLUGIN_UTF8_INVALID;
      return i;
    }
    /* The narrowed range applies only to the first continuation byte. */
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  *code_point = value;
  return follow + 1;
}

int plugin_utf8_valid(const char* s, size_t len) {
  const uint8_t* bytes = (const uint8_t*)s;
  size_t at = 0;
  while (at < len) {
    uint32_t code_point;
    at += plugin_utf8_next(bytes + at, len - at, &code_point);
    if (code_point == PLUGIN_UTF8_INVALID) return 0;
  }
  return 1;
}

int plugin_is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

PluginView plugin_trim_start(PluginView text) {
  size_t at = 0;
  while (at < text.len) {
    uint32_t code_point;
    const size_t span = plugin_utf8_next((const uint8_t*)text.data + at, text.len - at, &code_point);
    /* An invalid sequence is not space, so trimming stops there. */
    if (!plugin_is_space(code_point)) break;
    at += span;
  }
  return (PluginView){text.data + at, text.len - at};
}

/* Matches the key between double quotes, then takes everything after the next colon, with no check
   of what lies between. */
int plugin_find_key(PluginView text, const char* key, PluginView* after_colon) {
  const size_t key_len = strlen(key);
  const size_t needle_len = key_len + 2;
  if (text.data == NULL || text.len < needle_len) return 0;
  for (size_t at = 0; at + needle_len <= text.len; ++at) {
    if (text.data[at] != '"' || text.data[at + needle_len - 1] != '"' ||
        memcmp(text.data + at + 1, key, key_len) != 0) {
      continue;
    }
    const char* colon = memchr(text.data + at + needle_len, ':', text.len - at - needle_len);
    /* A later match would sit further on, so no colon after this one means none after it either. */
    if (colon == NULL) return 0;
    const size_t after = (size_t)(colon - text.data) + 1;
    *after_colon = (PluginView){text.data + after, text.len - after};
    return 1;
  }
  return 0;
}

/* Length of the leading run of ASCII letters, digits, '+', '-' and '.'. */
size_t plugin_word_run(PluginView text) {
  size_t len = 0;
  while (len < text.len) {
    const char c = text.data[len];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
          c == '.')) {
      break;
    }
    ++len;
  }
  return len;
}

PluginView plugin_trim(PluginView text) {
  const uint8_t* bytes = (const uint8_t*)text.data;
  size_t start = 0;
  size_t end = 0; /* one past the last character that is not white space */
  int seen = 0;
  size_t at = 0;
  while (at < text.len) {
    uint32_t code_point;
    const size_t span = plugin_utf8_next(bytes + at, text.len - at, &code_point);
    if (!plugin_is_space(code_point)) {
      if (!seen) start = at;
      seen = 1;
      end = at + span;
    }
    at += span;
  }
  /* With no non-space character the result is empty but keeps the original data pointer. */
  PluginView trimmed = {text.data + start, seen ? end - start : 0};
  if (!seen) trimmed.data = text.data;
  return trimmed;
}

char plugin_ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

/* Only text is folded to upper case; upper must already be upper case. */
int plugin_equals_upper(PluginView text, const char* upper, size_t upper_len) {
  if (text.len != upper_len) return 0;
  for (size_t i = 0; i < upper_len; ++i) {
    if (plugin_ascii_upper(text.data[i]) != upper[i]) return 0;
  }
  return 1;
}

int plugin_view_equals(PluginView text, const char* literal) {
  const size_t len = strlen(literal);
  /* An empty literal skips memcmp, so a view with NULL data can match it. */
  return text.len == len && (len == 0 || memcmp(text.data, literal, len) == 0);
}

int plugin_text_set(PluginText* text, const char* bytes, size_t len) {
  /* The new copy is made before the old one is freed, so on failure the text keeps its old
     contents. */
  char* copy = malloc(len + 1);
  if (copy == NULL) return -1;
  if (len > 0) memcpy(copy, bytes, len);
  copy[len] = '\0';
  free(text->data);
  text->data = copy;
  text->len = len;
  return 0;
}

int plugin_text_set_lossy(PluginText* text, const char* bytes, size_t len) {
  const uint8_t* in = (const uint8_t*)bytes;
  size_t decoded = 0;
  /* First pass sizes the output: each invalid sequence costs PLUGIN_UTF8_REPLACEMENT_LEN bytes, so
     "A" followed by FF needs 1 + 3. */
  for (size_t at = 0; at < len;) {
    uint32_t code_point;
    const size_t span = plugin_utf8_next(in + at, len - at, &code_point);
    decoded += code_point == PLUGIN_UTF8_INVALID ? PLUGIN_UTF8_REPLACEMENT_LEN : span;
    at += span;
  }
  char* copy = malloc(decoded + 1);
  if (copy == NULL) return -1;
  size_t out = 0;
  for (size_t at = 0; at < len;) {
    uint32_t code_point;
    const size_t span = plugin_utf8_next(in + at, len - at, &code_point);
    if (code_point == PLUGIN_UTF8_INVALID) {
      /* Writes the UTF-8 encoding of U+FFFD in place of the invalid bytes. */
      memcpy(copy + out, "\xEF\xBF\xBD", PLUGIN_UTF8_REPLACEMENT_LEN);
      out += PLUGIN_UTF8_REPLACEMENT_LEN;
    } else {
      memcpy(copy + out, bytes + at, span);
      out += span;
    }
    at += span;
  }
  copy[out] = '\0';
  free(text->data);
  text->data = copy;
  text->len = out;
  return 0;
}

void plugin_text_free(PluginText* text) {
  free(text->data);
  /* Leaves an empty text that can be set or freed again. */
  text->data = NULL;
  text->len = 0;
}

PluginView plugin_text_view(const PluginText* text) {
  /* The view borrows data and is only valid until the next set or free of this text. */
  PluginView view = {text->data, text->len};
  return view;
}
