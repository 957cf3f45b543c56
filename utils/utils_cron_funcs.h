// Small text and calendar helpers of the cron expression language.
//
// All functions are pure and may be called from any thread.
#ifndef UTILS_CRON_FUNCS_H_
#define UTILS_CRON_FUNCS_H_

#include <cstdint>
#include <string_view>
#include <utility>

namespace utils {

// Reads a cron number: `text` must be non-empty, begin with a digit 0..9 and consist of decimal
// digits only, with a value that fits in 32 signed bits (leading zeros are allowed, so "007" is
// 7). On success stores the value in `*value` and returns true; otherwise returns false and
// leaves `*value` alone. Signs, blanks and an overflow are failures.
bool CronExpGetIntVal(std::string_view text, int32_t* value);

// Cuts `text` at the first occurrence of `sep`: returns the part before it and the part after
// it. Without an occurrence the result is the whole text and an empty text; an empty text gives
// two empty texts. The parts are views into `text`.
std::pair<std::string_view, std::string_view> Split2Str(std::string_view text, std::string_view sep);

// `text` without every leading and trailing character that is in `set` (a view into `text`).
std::string_view Trim(std::string_view text, std::string_view set);

// The characters the cron parser trims around numbers: blank, carriage return, line feed, tab.
inline constexpr std::string_view kCronTrimSet = " \r\n\t";

// True for a Gregorian leap year: divisible by 4 and either not by 100 or by 400.
bool IsLeapYear(int64_t year);

// The number of days of `month` (1..12) in `year`; 0 for any other month number.
int GetMonthDayN(int64_t year, int month);

// The month after (`year`, `month`); after 12 comes 1 of the next year.
std::pair<int64_t, int> NextMonthYM(int64_t year, int month);

}  // namespace utils

#endif  // UTILS_CRON_FUNCS_H_
