/*
 * Renders values as text and handles UTF-8 one code point at a time. Format walks the format
 * string, gathers flags, width and precision into a Spec, takes the next argument and renders it
 * through FormatInteger, Quote, snprintf or the value's own text, and Pad then fills the result to
 * the width. A verb or argument that does not fit is reported inside the output, not by an error.
 * Quote, LeftStr and Pad all step through text with DecodeRune, so an invalid byte counts as one
 * character in each.
 */
#include "utils/utils_strings.h"

#include <cinttypes>
#include <cstdio>

namespace utils {

// The lead byte selects a sequence length; a sequence that fails its checks falls through to the
// one-byte error result at the end, so callers always advance and retry at the very next byte.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  size_t left = s.size() - pos;
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // invalid, not an overrun.
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which take
  // one byte.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *rune = (static_cast<char32_t>(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(c0 & 0x0F) << 12) | (static_cast<char32_t>(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong forms and surrogates: E0 80 80 would give 0, and ED A0 80 would give
    // 0xD800.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *rune = r;
      return 3;
    }
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(c0 & 0x07) << 18) | (static_cast<char32_t>(b(1) & 0x3F) << 12) |
                 (static_cast<char32_t>(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F0 can start an overlong form and F4 can exceed the last code point (F4 90 80 80 gives
    // 0x110000), so the assembled value is checked too.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *rune = r;
      return 4;
    }
  }
  *rune = kRuneError;
  return 1;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    // The width tells a bad byte from a real U+FFFD in the text, which is three bytes wide and is
    // copied unchanged below.
    if (r == kRuneError && w == 1) {
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += w;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF) {
          // These are invisible or break lines: C1 controls, the soft hyphen, the line and
          // paragraph separators and the byte order mark.
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, w));
        }
    }
    i += w;
  }
  out += '"';
  return out;
}

// Cuts only between decoded code points, so a multi-byte character is kept whole or left out.
std::string LeftStr(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    char32_t r;
    i += DecodeRune(s, i, &r);
  }
  return std::string(s.substr(0, i));
}

int32_t StrToIntDef(std::string_view text, int32_t def) {
  if (text.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return def;
  int64_t v = 0;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return def;
    v = v * 10 + (c - '0');
    // Allows one more than INT32_MAX so that "-2147483648" gets through to the final range check;
    // stopping here also keeps v from overflowing on long input.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return def;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return def;
  return static_cast<int32_t>(v);
}

namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  int len = 0;
  for (size_t i = 0; i < body.size();) {  // width counts code points
    char32_t r;
    i += DecodeRune(body, i, &r);
    len++;
  }
  // An unset width is -1, so it always ends here, and text wider than the width is never cut.
  if (sp.width <= len) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042". The '-' flag
    // was tested first and therefore overrides '0'.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string BadVerb(char verb, const Value& v) {
  return std::string("%!") + verb + "(" + v.TypeName() + "=" + v.ToString() + ")";
}

std::string FormatInteger(const Value& v, const Spec& sp, int base, bool* ok) {
  bool negative = false;
  uint64_t mag = 0;
  // An unsigned 64-bit value is used as the magnitude directly, so its upper half need not fit in
  // int64_t.
  if (const uint64_t* u = v.Get<uint64_t>()) {
    mag = *u;
  } else {
    int64_t x;
    if (!v.ToInt64(&x)) {
      *ok = false;
      return "";
    }
    negative = x < 0;
    // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude 2^63 does not
    // fit in int64_t.
    mag = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  }
  *ok = true;
  std::string digits;
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), "0123456789abcdef"[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  // Precision is a minimum digit count without the sign, so -7 with %.4d gives "-0007". A
  // precision of 0 prints the value 0 as no digits at all.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  } else if (sp.prec == 0 && digits == "0") {
    digits.clear();
  }
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const Value> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    // Takes leading zeros as the flag, so in %05d the '0' sets zero and the width is 5.
    for (; j < fmt.size(); j++) {
      char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[j] - '0');
      // Capping after each digit keeps the next multiplication by ten within int and bounds the
      // padding.
      if (sp.width > 1000000) sp.width = 1000000;
      j++;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      j++;
      sp.prec = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[j] - '0');
        if (sp.prec > 1000000) sp.prec = 1000000;
        j++;
      }
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    // Leaves i on the verb, so the loop's own increment resumes just after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // No argument is consumed by %%, which was handled above.
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& v = args[argi++];
    switch (verb) {
      case 'v':
      case 's': {
        std::string body = v.ToString();
        // For %s, precision is a maximum in code points, applied before padding.
        if (verb == 's' && sp.prec >= 0) body = LeftStr(body, static_cast<size_t>(sp.prec));
        if (verb == 'v' && v.IsInteger()) {
          bool ok;
          Pad(out, FormatInteger(v, sp, 10, &ok), sp, true);
        } else {
          Pad(out, body, sp, false);
        }
        break;
      }
      case 'd':
      case 'x': {
        bool ok;
        std::string body = FormatInteger(v, sp, verb == 'd' ? 10 : 16, &ok);
        if (!ok) {
          out += BadVerb(verb, v);
        } else {
          // An explicit precision turns zero padding off: 5 with %08.3d gives five spaces and
          // "005".
          Pad(out, body, sp, sp.prec < 0);
        }
        break;
      }
      case 'f': {
        double d;
        if (const double* p = v.Get<double>()) {
          d = *p;
        } else if (const float* q = v.Get<float>()) {
          d = *q;
        } else {
          out += BadVerb(verb, v);
          break;
        }
        char buf[512];
        // With at most 100 decimals, even the largest double (309 integer digits, a sign and a
        // point) fits in the 512-byte buffer.
        int prec = sp.prec < 0 ? 6 : (sp.prec > 100 ? 100 : sp.prec);
        int n = std::snprintf(buf, sizeof(buf), sp.plus ? "%+.*f" : (sp.space ? "% .*f" : "%.*f"), prec, d);
        std::string body = (n > 0 && static_cast<size_t>(n) < sizeof(buf)) ? std::string(buf, static_cast<size_t>(n)) : std::to_string(d);
        Pad(out, body, sp, true);
        break;
      }
      case 'q': {
        if (const std::string* s = v.Get<std::string>()) {
          Pad(out, Quote(*s), sp, false);
        } else if (v.HasTextConversion()) {
          Pad(out, Quote(v.ToString()), sp, false);
        } else {
          out += BadVerb(verb, v);
        }
        break;
      }
      case 'p': {
        if (v.kind() == Value::Kind::kObject) {
          char buf[32];
          std::snprintf(buf, sizeof(buf), "0x%" PRIxPTR, v.Address());
          Pad(out, buf, sp, false);
        } else {
          out += BadVerb(verb, v);
        }
        break;
      }
      default:
        out += std::string("%!") + verb + "(" + v.TypeName() + "=" + v.ToString() + ")";
    }
  }
  // Also reached after a NOVERB break, so arguments left unused by a truncated format are listed
  // as well.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].TypeName() + "=" + args[k].ToString();
    }
    out += ")";
  }
  return out;
}

}  // namespace utils
