// Command texts through ParseCommandLineEx, checked against a plain transcription of the cutting
// rules (quotes open and close, blanks and tabs cut outside quotes, quote characters dropped only
// while no word has been emitted) over an independent UTF-8 decoder. ParseCommandLine must agree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "utils/utils_execcmd.h"

namespace {

std::vector<std::string> ReferenceWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  char32_t quote = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t ch;
    pos += fuzz::DecodeUtf8(text, pos, &ch);
    if (!quoted && (ch == U'"' || ch == U'\'')) {
      quoted = true;
      quote = ch;
      if (!words.empty()) fuzz::AppendUtf8(word, ch);
    } else if (quoted && ch == quote) {
      if (!words.empty()) fuzz::AppendUtf8(word, ch);
      words.push_back(word);
      word.clear();
      quoted = false;
    } else if (ch == U' ' || ch == U'\t') {
      if (quoted) {
        fuzz::AppendUtf8(word, ch);
      } else {
        words.push_back(word);
        word.clear();
      }
    } else {
      fuzz::AppendUtf8(word, ch);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string Show(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ", ";
    out += "\"" + fuzz::Printable(words[i]) + "\"";
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> got = utils::ParseCommandLineEx(text);
  std::vector<std::string> want = ReferenceWords(text);
  FUZZ_CHECK(got == want, "text \"%s\": got %s, want %s", fuzz::Printable(text).c_str(), Show(got).c_str(),
             Show(want).c_str());
  FUZZ_CHECK(utils::ParseCommandLine(text) == got, "ParseCommandLine differs on \"%s\"",
             fuzz::Printable(text).c_str());
  return 0;
}
