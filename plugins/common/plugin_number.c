/*
 * Reads decimal floats in the C locale after a grammar check of its own, and supplies allocation
 * wrappers whose next call can be made to fail in builds with CORVANE_PLUGIN_FAULT_HOOK. strtof_l
 * and newlocale need _GNU_SOURCE, defined before any header.
 */
#define _GNU_SOURCE
#include "plugin_number.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#ifdef CORVANE_PLUGIN_FAULT_HOOK
int plugin_fault_fail_next_alloc = 0;

static int fault_now(void) {
  /* One-shot: the flag is cleared as it fires, so only the next allocation fails. */
  if (!plugin_fault_fail_next_alloc) return 0;
  plugin_fault_fail_next_alloc = 0;
  return 1;
}
#else
static int fault_now(void) { return 0; }
#endif

/* Zero bytes becomes one, so NULL only signals a failed or faulted allocation. */
void* plugin_alloc(size_t size) { return fault_now() ? NULL : malloc(size == 0 ? 1 : size); }

void* plugin_calloc(size_t count, size_t size) {
  if (fault_now()) return NULL;
  return calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void plugin_free(void* pointer) { free(pointer); }

static int is_digit(char c) { return c >= '0' && c <= '9'; }

/* The grammar is checked here so that strtof's extras (hexadecimal, "nan(...)") stay out. */
static int decimal_form(const char* s, size_t len) {
  size_t at = 0;
  if (at < len && (s[at] == '+' || s[at] == '-')) ++at;
  const PluginView rest = {s + at, len - at};
  if (plugin_equals_upper(rest, "INF", 3) || plugin_equals_upper(rest, "INFINITY", 8) ||
      plugin_equals_upper(rest, "NAN", 3)) {
    return 1;
  }
  size_t digits = 0;
  while (at < len && is_digit(s[at])) ++at, ++digits;
  if (at < len && s[at] == '.') {
    ++at;
    while (at < len && is_digit(s[at])) ++at, ++digits;
  }
  /* At least one digit on either side of the point: "." and "+" fail, "-.5" and "5." pass. */
  if (digits == 0) return 0;
  if (at < len && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < len && (s[at] == '+' || s[at] == '-')) ++at;
    size_t exponent_digits = 0;
    while (at < len && is_digit(s[at])) ++at, ++exponent_digits;
    /* An exponent needs digits: "1.5e" and "2e+" fail. */
    if (exponent_digits == 0) return 0;
  }
  /* Any trailing character, such as a space in "1.5 ", rejects the text. */
  return at == len;
}

int plugin_parse_f32(PluginView text, float* out) {
  /* The 512-byte limit leaves room in the 513-byte buffer for the terminator strtof_l needs. */
  if (text.data == NULL || text.len == 0 || text.len > 512 || !decimal_form(text.data, text.len)) return 0;
  char buffer[513];
  memcpy(buffer, text.data, text.len);
  buffer[text.len] = '\0';
  /* "C" without a base is glibc's static C locale: nothing is allocated, freelocale ignores it. */
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (c_locale == (locale_t)0) return 0;
  char* end = NULL;
  const float value = strtof_l(buffer, &end, c_locale);
  freelocale(c_locale);
  /* strtof_l must consume exactly the bytes decimal_form accepted. */
  if (end != buffer + text.len) return 0;
  *out = value;
  return 1;
}

