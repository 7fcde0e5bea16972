/* Text helpers shared by the native plug-in files: UTF-8 decoding with U+FFFD for invalid
 * sequences, Unicode white space, ASCII case and owned texts. Each plug-in file compiles its own
 * copy in; nothing here keeps state. */
#ifndef CORVANE_PLUGIN_TEXT_H
#define CORVANE_PLUGIN_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What plugin_utf8_next reports for an invalid sequence. */
#define PLUGIN_UTF8_INVALID 0xFFFFFFFFu
/* Bytes of U+FFFD, which stands for each invalid sequence in decoded text. */
#define PLUGIN_UTF8_REPLACEMENT_LEN 3u

/* A view of bytes that someone else owns. */
typedef struct PluginView {
  const char* data;
  size_t len;
} PluginView;

/* A NUL-terminated text owned by its holder; {NULL, 0} is the empty text. */
typedef struct PluginText {
  char* data;
  size_t len;
} PluginText;

/* Decodes the character at s (len > 0). Returns the bytes it spans and stores its code point, or
 * PLUGIN_UTF8_INVALID for the longest start of a valid sequence (at least one byte), which decoding
 * with replacement turns into one U+FFFD. */
size_t plugin_utf8_next(const uint8_t* s, size_t len, uint32_t* code_point);
/* 1 when the bytes are valid UTF-8. */
int plugin_utf8_valid(const char* s, size_t len);
/* Unicode white space (the White_Space property). */
int plugin_is_space(uint32_t code_point);
/* The view without Unicode white space at either end; invalid bytes are not white space. */
PluginView plugin_trim(PluginView text);
/* The view without Unicode white space at its start. */
PluginView plugin_trim_start(PluginView text);
/* The parameter lookup of the effect files: finds the first occurrence of the key in double quotes
 * anywhere in the text (plain substring search, no JSON parsing) and the first colon after it, and
 * sets *after_colon to everything behind that colon. 0 when the quoted key or the colon is missing. */
int plugin_find_key(PluginView text, const char* key, PluginView* after_colon);
/* The length of the longest run at the start of the text of ASCII letters, digits, "+", "-" and ".":
 * an unquoted parameter value. */
size_t plugin_word_run(PluginView text);
/* ASCII letters a-z turned to upper case; every other byte unchanged. */
char plugin_ascii_upper(char c);
/* 1 when text, with its ASCII letters upper-cased, equals the upper-case ASCII `upper`. */
int plugin_equals_upper(PluginView text, const char* upper, size_t upper_len);
/* 1 when the bytes equal the NUL-terminated literal. */
int plugin_view_equals(PluginView text, const char* literal);

/* Replaces *text with a copy of the bytes; 0 done, -1 out of memory (then *text is unchanged). */
int plugin_text_set(PluginText* text, const char* bytes, size_t len);
/* Replaces *text with the bytes decoded as UTF-8, each invalid sequence becoming U+FFFD; 0 or -1. */
int plugin_text_set_lossy(PluginText* text, const char* bytes, size_t len);
void plugin_text_free(PluginText* text);
PluginView plugin_text_view(const PluginText* text);

#ifdef __cplusplus
}
#endif

#endif
