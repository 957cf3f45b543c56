/*
 * Turns values into JSON text and appends it to a byte buffer. AddValues hands each pair with a
 * text key to Add, which writes the key and then the form ToJSONValString picks by the value's
 * kind; string values go through EscapeJsonStrSimple on the way. JsonString stands apart from the
 * builder and makes a second pass over EscapeJsonStrSimple's result.
 */
#include "utils/utils_json_builder.h"

#include "utils/utils_error.h"
#include "utils/utils_strings.h"
#include "utils/utils_time.h"

namespace utils {

void JSONBuilder::ObjectBegin() { WriteString("{"); }

void JSONBuilder::ObjectEnd() { WriteString("}"); }

void JSONBuilder::Spliter() { WriteString(","); }

JSONBuilder& JSONBuilder::Add(std::string_view key, const Value& value) {
  WriteString("\"");
  WriteString(key);
  WriteString("\":");
  WriteString(ToJSONValString(value));
  return *this;
}

JSONBuilder& JSONBuilder::AddValues(const ValueList& kv) {
  if (kv.size() % 2 != 0) throw FatalError("kv Pairs 长度必须是双数");
  bool wrote = false;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const std::string* key = kv[i].Get<std::string>();
    if (key == nullptr) continue;
    // The comma depends on what was written, not on i: for the list 1, "a", "k", 2 the first pair
    // is skipped and the result is "k":2 with no leading comma.
    if (wrote) Spliter();
    Add(*key, kv[i + 1]);
    wrote = true;
  }
  return *this;
}

std::string ToJSONValString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return *v.Get<bool>() ? "true" : "false";
    case Value::Kind::kInt8:
    case Value::Kind::kInt16:
    case Value::Kind::kInt32:
    case Value::Kind::kInt64:
    case Value::Kind::kUint8:
    case Value::Kind::kUint16:
    case Value::Kind::kUint32:
    case Value::Kind::kUint64:
      return v.ToString();
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return Format("%f", {&v, 1});
    case Value::Kind::kTime: {
      const Time& t = *v.Get<Time>();
      if (t.IsZero()) return "\"\"";
      return "\"" + DateTimeString(t) + "\"";
    }
    case Value::Kind::kString:
      return "\"" + EscapeJsonStrSimple(*v.Get<std::string>()) + "\"";
    case Value::Kind::kError:
      // An error value holding no failure stands for "no error", which has no value to show.
      if (!*v.Get<Error>()) return "null";
      break;
    default:
      break;
  }
  // Values with a text conversion of their own print by it, others by their %v form; both
  // are quoted as they stand.
  return "\"" + v.ToString() + "\"";
}

std::string EscapeJsonStrSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    switch (r) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // An undecodable byte and a real U+FFFD in the input both arrive here and give the same
        // output.
        if (r == kRuneError) {
          AppendRune(out, kRuneError);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

std::string JsonString(std::string_view s) {
  const std::string escaped = EscapeJsonStrSimple(s);
  std::string out;
  out.reserve(escaped.size() + 2);
  out += '"';
  for (char ch : escaped) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the test below,
    // which would break UTF-8 sequences apart.
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace utils
