// Which member of a sharing fleet runs which line: the rule every supervisor applies to the same
// inputs (the shared file's lines and the live members read at one etcd revision), so that all
// of them agree without talking to each other.
//
// Rendezvous hashing: each line goes to the member whose name scores highest with the line's
// key. A member that joins takes from every other member only the lines it now outscores them
// on (about 1/N of all), and a member that leaves hands out only its own lines; no other line
// moves. The scores come from a fixed hash (FNV-1a, then a 64-bit finaliser), never from
// std::hash, whose values may differ between builds of the supervisor on different machines.
//
// Pure functions; any thread.
#ifndef TOOLS_HA_SHARE_ASSIGN_H_
#define TOOLS_HA_SHARE_ASSIGN_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ha {

// One line of the shared file, with the key its owner holds in etcd.
struct SharedLine {
  std::string key;   // LineKey(text)
  std::string text;  // the line as written in the file, without its line feed
  int copies = 1;    // how often the file holds this very text: all copies go to one owner
};

// The name of a line's owner key below the fleet's prefix: 16 hex digits of the text's hash.
std::string LineKey(std::string_view text);

// The lines of the shared file's content `text`, one per distinct non-empty line, in order of
// first appearance. Empty lines are left out as the daemon leaves them out; every other line,
// even one the daemon cannot use, is shared, so that it is reported by exactly one machine.
std::vector<SharedLine> SplitSharedLines(std::string_view text);

// The member (one of `members`) that runs the line whose key is `line_key`; empty when there
// are no members. Ties (which need two names of equal score) go to the smaller name.
std::string OwnerOf(std::string_view line_key, const std::vector<std::string>& members);

// The keys of `lines` that `member` runs when `members` are the live members.
std::vector<std::string> KeysOf(const std::vector<SharedLine>& lines, const std::vector<std::string>& members,
                                std::string_view member);

// Every member's number of lines (the copies of a line count once), for the balance figures.
std::map<std::string, int> LinesPerMember(const std::vector<SharedLine>& lines, const std::vector<std::string>& members);

}  // namespace ha

#endif  // TOOLS_HA_SHARE_ASSIGN_H_
