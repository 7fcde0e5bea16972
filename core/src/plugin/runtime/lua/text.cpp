/*
 * Provides the number-to-text conversions and UTF-8 diagnostics of the Lua runtime.
 * lua_integer_text and lua_number_text reproduce Lua's `tostring`. float_print_text rewrites the
 * shortest round-trip scientific form produced by std::to_chars into positional notation.
 * utf8_error walks the text one sequence at a time through sequence_length, which sizes a sequence
 * with announced_length and validates it with util::is_valid_utf8.
 */
#include "plugin/runtime/lua/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <clocale>
#include <cstring>

#include "record/error.h"
#include "util/utf8.h"

namespace lua {
namespace {

// Length of the sequence that the lead byte announces (1 for bytes that cannot lead).
std::size_t announced_length(unsigned char lead) {
  // Only the high bits are looked at: 0xF8–0xFF also give 4, and continuation bytes 0x80–0xBF give
  // 1; whether the lead is allowed is left to the full check.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Length of the well-formed sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  // Precondition: `text` is not empty; utf8_error only calls with bytes left.
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return 1;
  const std::size_t length = announced_length(lead);
  // A sequence running past the end is not well formed, e.g. "\xE2\x82" as the last two bytes
  // gives 0.
  if (length > text.size()) return 0;
  // The announced span is checked as a whole, so bad continuation bytes or any other form
  // is_valid_utf8 refuses give 0.
  return util::is_valid_utf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

std::string lua_integer_text(lua_Integer value) { return fmt::format("{}", value); }

std::string lua_number_text(lua_Number value) {
  char buffer[64];
  // Formats the number with LUA_NUMBER_FMT.
  const int written = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, value);
  std::string text(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
  // If only digits and '-' came out ("2", "-3"), the text looks like an integer and gets ".0";
  // "1e+100", "inf" and "nan" contain other characters and stay as they are.
  if (buffer[std::strspn(buffer, "-0123456789")] == '\0') {
    text += lua_getlocaledecpoint();
    text += '0';
  }
  return text;
}

std::string float_print_text(double value) {
  // NaN and infinities are answered first, since the expansion below assumes a digit mantissa and
  // an exponent.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific format without a precision gives the shortest round-trip digits, e.g. 1234.5 gives
  // "1.2345e+03".
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  // Shortest round-trip digits as d.ddde±x, expanded by hand into positional notation.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but not '+', so a '+' is skipped.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The decimal point sits after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // 1e-7: digits "1", exponent -7, point -6, giving "0." + six zeros + "1" = "0.0000001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) {
      // A valid lead byte followed only by continuation bytes up to the end: cut off, not wrong.
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t announced = announced_length(lead);
      // Only leads 0xC2–0xF4 can start a sequence; it counts as cut off when it runs past the end
      // and every remaining byte is a continuation, e.g. "ab\xE2\x82" reports index 2.
      bool cut_off = lead >= 0xC2 && lead <= 0xF4 && i + announced > text.size();
      for (std::size_t j = i + 1; cut_off && j < text.size(); ++j) {
        cut_off = (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80;
      }
      if (cut_off) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      // Any other failure reports one byte at the index where the sequence starts.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace lua
