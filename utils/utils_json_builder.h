// Hand-built JSON text: a builder that appends members to a byte buffer, and the value rules
// behind it. Used where components describe themselves in diagnostics (the group channel's
// status text); it is not a general JSON library. Keys are written as given; only seven
// characters are escaped inside text values; values without a JSON form become quoted text.
#ifndef UTILS_JSON_BUILDER_H_
#define UTILS_JSON_BUILDER_H_

#include <string>
#include <string_view>

#include "utils/utils_bytes_builder.h"
#include "utils/utils_value.h"

namespace utils {

// Builds one JSON text piece by piece. Every operation appends through WriteString, so the
// copy check of BytesBuilder applies to all of them. Neither Add nor AddValues writes braces or
// a comma before what the builder already holds: callers use ObjectBegin, Spliter and ObjectEnd.
//
// Typical use: ObjectBegin(); Add("id", id); Spliter(); AddValues({...}); ObjectEnd(); String().
//
// Thread safety: none; builders are short-lived local objects.
class JSONBuilder : public BytesBuilder {
 public:
  JSONBuilder() = default;

  // Appends "{".
  void ObjectBegin();
  // Appends "}".
  void ObjectEnd();
  // Appends ",".
  void Spliter();

  // Appends one member: the key in double quotes exactly as given (not escaped), a colon, and
  // ToJSONValString(value). Returns this builder for chaining.
  JSONBuilder& Add(std::string_view key, const Value& value);

  // Appends the pairs of a flat key, value, key, value... list, separated by commas. A pair whose
  // key is not a text value is skipped silently. No comma is written before the first pair that
  // is written. An odd-length list raises FatalError("kv Pairs 长度必须是双数") before anything
  // is appended. Returns this builder.
  JSONBuilder& AddValues(const ValueList& kv);
};

// The JSON text of one value: "null" for the absent value (and for an error value that holds no
// failure), true/false, integers of every width in decimal, floats as %f prints them (six
// decimals), the zero moment as "" and other moments as "YYYY-MM-DD hh:mm:ss" in their own zone,
// texts quoted with EscapeJsonStrSimple, values with a text conversion of their own quoted with
// that text unescaped, and any other value quoted in its %v form unescaped.
std::string ToJSONValString(const Value& v);

// `s` with backspace, tab, line feed, form feed, carriage return, double quote and backslash
// escaped. Other characters, control characters included, are kept as they are; each byte that
// does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string EscapeJsonStrSimple(std::string_view s);

// `s` as a JSON string, quotes included, valid JSON whatever the bytes: EscapeJsonStrSimple's
// escapes, and every other control character below 0x20, which JSON forbids raw inside a string,
// as \u00XX. For texts that come from outside (configuration lines, commands, failures), where
// EscapeJsonStrSimple's raw control bytes would make the whole document unreadable.
std::string JsonString(std::string_view s);

}  // namespace utils

#endif  // UTILS_JSON_BUILDER_H_
