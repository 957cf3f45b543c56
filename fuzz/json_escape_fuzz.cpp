// Texts through EscapeJsonStrSimple and ToJSONValString, checked against a transcription of the
// escape table over an independent UTF-8 decoder: seven characters escaped, every other valid
// character kept, one U+FFFD for each byte that does not begin a valid sequence. The JSON form
// of a text value is that escape between double quotes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "utils/utils_json_builder.h"
#include "utils/utils_value.h"

namespace {

std::string ReferenceEscape(std::string_view s) {
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    char32_t ch;
    pos += fuzz::DecodeUtf8(s, pos, &ch);
    switch (ch) {
      case U'\b': out += "\\b"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\f': out += "\\f"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default: fuzz::AppendUtf8(out, ch);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string got = utils::EscapeJsonStrSimple(text);
  std::string want = ReferenceEscape(text);
  FUZZ_CHECK(got == want, "text \"%s\": got \"%s\", want \"%s\"", fuzz::Printable(text).c_str(),
             fuzz::Printable(got).c_str(), fuzz::Printable(want).c_str());
  std::string json = utils::ToJSONValString(utils::Value(text));
  FUZZ_CHECK(json == "\"" + want + "\"", "text \"%s\": ToJSONValString gave \"%s\"", fuzz::Printable(text).c_str(),
             fuzz::Printable(json).c_str());
  return 0;
}
