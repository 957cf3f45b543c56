/*
 * Splits the shared text into distinct lines, names each by a hash, and picks an owner by scoring
 * each member's name against that hash. KeysOf and LinesPerMember both ask OwnerOf, so they cannot
 * disagree about an owner. A change to the hash, the mixing or the separator changes keys or
 * owners, and supervisors with different rules would no longer agree.
 */
#include "tools/ha_share_assign.h"

#include <cstdio>
#include <unordered_map>

namespace ha {

namespace {

// Passing an earlier result as `h` continues that hash, which lets Score hash three pieces without
// joining them.
uint64_t Fnv1a(std::string_view bytes, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The finaliser of SplitMix64: FNV-1a alone leaves neighbouring inputs with close values, which
// would tilt the contest toward some names.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t Score(std::string_view line_key, std::string_view member) {
  // The key, a separator no name starts with, then the name: "ab"+"c" and "a"+"bc" differ.
  return Mix(Fnv1a(member, Fnv1a("\n", Fnv1a(line_key))));
}

}  // namespace

std::string LineKey(std::string_view text) {
  // Sixteen digits, zero-padded, plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(Mix(Fnv1a(text))));
  return buf;
}

std::vector<SharedLine> SplitSharedLines(std::string_view text) {
  std::vector<SharedLine> lines;
  // The views point into `text`, not into the strings in `lines`, which may move as the vector
  // grows.
  std::unordered_map<std::string_view, size_t> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // The stored index is that of the element pushed below. "a\n\nb\na" gives "a" with 2 copies,
    // then "b" with 1.
    auto [it, fresh] = seen.emplace(line, lines.size());
    if (!fresh) {
      lines[it->second].copies++;
      continue;
    }
    lines.push_back(SharedLine{LineKey(line), std::string(line), 1});
  }
  return lines;
}

std::string OwnerOf(std::string_view line_key, const std::vector<std::string>& members) {
  const std::string* best = nullptr;
  uint64_t best_score = 0;
  for (const std::string& m : members) {
    uint64_t s = Score(line_key, m);
    // The tie rule makes the result independent of the order of `members`. The null test lets a
    // first score of 0 win.
    if (best == nullptr || s > best_score || (s == best_score && m < *best)) {
      best = &m;
      best_score = s;
    }
  }
  return best == nullptr ? std::string() : *best;
}

std::vector<std::string> KeysOf(const std::vector<SharedLine>& lines, const std::vector<std::string>& members,
                                std::string_view member) {
  std::vector<std::string> keys;
  for (const SharedLine& l : lines) {
    if (OwnerOf(l.key, members) == member) keys.push_back(l.key);
  }
  return keys;
}

std::map<std::string, int> LinesPerMember(const std::vector<SharedLine>& lines, const std::vector<std::string>& members) {
  std::map<std::string, int> count;
  // Members that own no line still appear, with 0.
  for (const std::string& m : members) count[m] = 0;
  for (const SharedLine& l : lines) {
    if (!members.empty()) count[OwnerOf(l.key, members)]++;
  }
  return count;
}

}  // namespace ha
