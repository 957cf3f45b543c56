#include "utils/utils_cron_funcs.h"

namespace utils {

bool CronExpGetIntVal(std::string_view text, int32_t* value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
    if (v > INT32_MAX) return false;  // checked per digit, so v never grows past 2^31 * 10
  }
  *value = static_cast<int32_t>(v);
  return true;
}

std::pair<std::string_view, std::string_view> Split2Str(std::string_view text, std::string_view sep) {
  if (text.empty()) return {};
  // Every separator of the cron language is one character; a loaded file splits each of its
  // items this way, so that case skips the general search.
  size_t pos = sep.size() == 1 ? text.find(sep[0]) : text.find(sep);
  if (pos == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, pos), text.substr(pos + sep.size())};
}

std::string_view Trim(std::string_view text, std::string_view set) {
  // Items are nearly always trimmed already: two character tests instead of two set searches.
  if (!text.empty() && set.find(text.front()) == std::string_view::npos &&
      set.find(text.back()) == std::string_view::npos) {
    return text;
  }
  size_t begin = text.find_first_not_of(set);
  if (begin == std::string_view::npos) return text.substr(text.size());
  size_t end = text.find_last_not_of(set);
  return text.substr(begin, end - begin + 1);
}

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int GetMonthDayN(int64_t year, int month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    default:
      return 0;
  }
}

std::pair<int64_t, int> NextMonthYM(int64_t year, int month) {
  if (month >= 12) return {year + 1, 1};
  return {year, month + 1};
}

}  // namespace utils
