// One machine's part of a fleet that shares one file: which lines it holds in etcd, which its
// daemon runs, and the order in which it takes lines and gives them up.
//
// Keys below the fleet's prefix P (the --key option):
//   P/members/NAME   one per live member, under the member's lease
//   P/lines/HASH     one per line that some member runs, under that member's lease, value NAME
//
// Never two owners: an owner key is created only if absent, and a member's daemon runs a line
// only while the member holds its key. A line given up leaves in this order: the daemon's file
// is written without it, the daemon confirms that it has reloaded (Confirmed), and only in a
// later round is the key deleted, guarded by the lease, so no other member can create it while
// this daemon may still launch the line. A lease that runs out takes every key of the member
// with it, which is safe only because the watchdog kills the daemon before the lease can expire.
//
// The member does not write the daemon's file or watch the daemon: a round says what to write,
// and the supervisor reports back when the daemon has loaded it or is gone.
//
// Thread safety: one thread (the supervisor's main thread).
#ifndef TOOLS_HA_SHARE_MEMBER_H_
#define TOOLS_HA_SHARE_MEMBER_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/ha_share_assign.h"
#include "tools/ha_share_store.h"
#include "utils/utils_error.h"

namespace ha {

// What one round did, and what the daemon must load before the next round.
struct ShareRound {
  utils::Error err;          // the first failed request; the steps before it stay done
  bool lost = false;         // a key this member held is gone or another's: the lease is gone
  bool write = false;        // the daemon's file must become file_text, confirmed, before the next round
  std::string file_text;     // the lines to run, each with its line feed
  int file_lines = 0;        // non-empty lines in file_text: the daemon's jobs plus unusable lines
  int members = 0;           // live members seen
  int taken = 0;             // owner keys created
  int given_up = 0;          // owner keys deleted
};

class ShareMember {
 public:
  // `prefix`: the fleet's key without a trailing slash. `name`: this member's name.
  ShareMember(ShareStore* store, std::string prefix, std::string name);

  // The key of member `name` and of the line whose key is `line_key`.
  static std::string MemberKey(const std::string& prefix, const std::string& name);
  static std::string OwnerKey(const std::string& prefix, const std::string& line_key);

  // The shared file's lines. A line dropped from the file is given up as on a move.
  void SetLines(std::vector<SharedLine> lines);

  // One round with lease `lease`: reads the fleet at one revision, deletes the keys of lines it
  // holds but no longer runs and should not, creates the keys of lines it should run that nobody
  // holds, and says what the daemon must load. Must not be called while a write awaits its
  // confirmation (Pending()).
  ShareRound Round(int64_t lease);

  // The daemon has loaded the file of the last round that asked for a write.
  void Confirmed();
  // The file of the last round could not be written: the daemon still runs what it ran.
  void WriteFailed();
  // The daemon is dead: it runs nothing, and nothing it was told is still on its way.
  void DaemonGone();
  // The lease is gone with every key under it. Only once the daemon is gone.
  void LeaseGone();

  bool Pending() const { return pending_.has_value(); }
  const std::set<std::string>& Held() const { return held_; }
  const std::set<std::string>& Running() const { return running_; }

 private:
  // The daemon file's text for the line keys `keys`, in the shared file's order.
  std::pair<std::string, int> fileFor(const std::set<std::string>& keys) const;

  ShareStore* const store_;
  const std::string prefix_;
  const std::string name_;
  std::vector<SharedLine> lines_;
  std::set<std::string> held_;     // line keys whose owner key this member created under its lease
  std::set<std::string> running_;  // line keys in the daemon's loaded file
  std::string running_text_;       // the daemon's loaded file
  std::optional<std::set<std::string>> pending_;  // line keys in a written file not yet confirmed
  std::string pending_text_;
};

}  // namespace ha

#endif  // TOOLS_HA_SHARE_MEMBER_H_
