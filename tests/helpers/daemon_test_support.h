// Small pieces shared by the tests that run the real daemon: reading its files, polling for a
// condition, and building the argument and environment arrays for posix_spawn. Header only; the
// programs in this directory do not use it.
#ifndef TESTS_HELPERS_DAEMON_TEST_SUPPORT_H_
#define TESTS_HELPERS_DAEMON_TEST_SUPPORT_H_

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_support.h"

extern char** environ;

namespace daemon_test {

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `s` cut at every `sep`: n separators give n + 1 pieces, empty ones included.
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// How many times `needle` occurs in `haystack`, overlaps counted.
inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) n++;
  return n;
}

// Polls `pred` every 100 ms (it usually reads a file the daemon writes) for up to `seconds`;
// true as soon as it holds.
template <class Pred>
bool Eventually(int seconds, Pred pred) {
  return test_support::WaitUntil(pred, seconds, std::chrono::milliseconds(100));
}

// Once the launches tagged `next` begin, those tagged `previous` stop: after two launches of
// `next` (so the reload that made it is well over, and a firing of `previous` already under way
// has landed), three more of `next` bring none of `previous`. `tagged(tag)` counts the launches
// of a tag so far; `log()` is shown when a wait runs out after `seconds`.
template <class Tagged, class Log>
void ExpectReplaced(Tagged tagged, Log log, const std::string& previous, const std::string& next, int seconds) {
  ASSERT_TRUE(Eventually(seconds, [&] { return tagged(next) >= 2; })) << log();
  size_t before = tagged(previous);
  size_t next_before = tagged(next);
  EXPECT_TRUE(Eventually(seconds, [&] { return tagged(next) >= next_before + 3; })) << log();
  EXPECT_EQ(tagged(previous), before) << previous << " still launches after " << next << " was loaded";
}

// This process's environment followed by `extra` (NAME=VALUE entries).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A null-terminated array of pointers into `strings`, for posix_spawn's argv and envp. Valid
// while `strings` is alive and unchanged.
inline std::vector<char*> CStringArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// True when `text` is the line `program` prints for --version: "PROGRAM VERSION (built
// YYYYMMDDhhmmss)" and a line feed, with the version the tests were built with.
inline bool IsVersionLine(const std::string& text, const std::string& program, const std::string& version) {
  const std::string head = program + " " + version + " (built ";
  const std::string tail = ")\n";
  if (text.size() != head.size() + 14 + tail.size() || text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(head.size() + 14, tail.size(), tail) != 0) return false;
  for (size_t i = head.size(); i < head.size() + 14; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Replaces the file at `path` with `text` and permission bits `mode` without changing its
// modification time: the new file is written beside it, given the old time to the nanosecond and
// renamed over it. False when a step fails.
inline bool ReplaceKeepingModificationTime(const std::string& path, const std::string& text, mode_t mode = 0644) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::string tmp = path + ".same";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out.flush()) return false;
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  return chmod(tmp.c_str(), mode) == 0 && utimensat(AT_FDCWD, tmp.c_str(), times, 0) == 0 &&
         rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace daemon_test

#endif  // TESTS_HELPERS_DAEMON_TEST_SUPPORT_H_
