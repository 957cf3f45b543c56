// Text helpers: the printf-style formatter, UTF-8 decoding, quoting and number reading.
//
// All functions are pure and may be called from any thread.
#ifndef UTILS_STRINGS_H_
#define UTILS_STRINGS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/utils_value.h"

namespace utils {

// Formats `args` by `fmt`. Verbs: %s (text), %d (decimal integer), %f (fixed point, six
// decimals by default), %v (the value's default text form), %q (a double-quoted text with
// escapes), %p (a reference's address as 0x...), %x (hexadecimal integer) and %% (a percent
// sign). Flags '-', '+', ' ', '0', a width and a precision may stand between % and the verb:
// %.4d prints at least four digits, zero-padded. A verb that does not fit its argument prints
// %!verb(type=value); a missing argument prints %!verb(MISSING); surplus arguments are listed
// after the text as %!(EXTRA type=value, ...).
std::string Format(std::string_view fmt, std::span<const Value> args);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(fmt, {});
  } else {
    const Value values[] = {Value(args)...};
    return Format(fmt, values);
  }
}

// The replacement character that stands for a byte that is not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point starting at s[pos]. Returns the number of bytes it takes (at least 1);
// an invalid byte decodes as kRuneError with width 1. `pos` must be below s.size().
size_t DecodeRune(std::string_view s, size_t pos, char32_t* rune);

// Appends the UTF-8 encoding of `rune` (kRuneError for values that are not code points).
void AppendRune(std::string& out, char32_t rune);

// The text in double quotes with Go-style escapes (\n, \t, \", \\, \xNN for invalid bytes,
// \uNNNN for other non-printable characters).
std::string Quote(std::string_view s);

// The first `n` code points of `s` (all of it when shorter).
std::string LeftStr(std::string_view s, size_t n);

// `text` as a signed decimal number of at most 32 bits: an optional sign and digits only.
// Any other text, an empty one and an overflow give `def`.
int32_t StrToIntDef(std::string_view text, int32_t def);

}  // namespace utils

#endif  // UTILS_STRINGS_H_
