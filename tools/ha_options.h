// The command line of jobrunner-ha, the supervisor that keeps one jobrunner active per fleet.
//
//   jobrunner-ha [--endpoints URL[,URL...]] [--key KEY] [--ttl SECONDS] [--daemon PATH]
//                [--name NAME] [--share [--state-dir DIR]] CONFIG
//
// Parsing only: nothing here talks to etcd or starts a process, so every rule is testable alone.
#ifndef TOOLS_HA_OPTIONS_H_
#define TOOLS_HA_OPTIONS_H_

#include <string>
#include <vector>

#include "utils/utils_error.h"

namespace ha {

// Shortest and longest lease TTL accepted, in seconds. An etcd leader election leaves the cluster
// unable to renew anything for a second or two: with a TTL of 3 every election cost the daemon
// (the renewals failed for the whole window of 2 s), with 5 none did, so a shorter TTL would turn
// each routine election into a failover. A TTL of hours makes a failover that nobody waits for.
constexpr int kMinTTLSeconds = 5;
constexpr int kMaxTTLSeconds = 3600;

// What the supervisor runs with. Filled by ParseHaArgs; read-only afterwards.
struct HaOptions {
  std::vector<std::string> endpoints{"http://127.0.0.1:2379"};  // etcd client URLs, tried in order
  std::string key = "/jobrunner/active";  // the key whose holder runs the daemon
  int ttl_seconds = 5;                    // the lease's time to live
  std::string daemon;                     // the daemon program; empty: found by FindDaemon
  std::string name;                       // written as the key's value; empty: host name and pid
  std::string config;                     // the daemon's configuration file
  // --share: every machine runs its share of CONFIG's lines (ha_share_member.h) instead of one
  // machine running them all. `key` is then the prefix of the fleet's keys; its default is
  // kShareKey, and the name's default is the host name alone, so that a restarted supervisor
  // gets its lines back.
  bool share = false;
  std::string state_dir = "/run/jobrunner-ha";  // --state-dir: where the daemon's file is written
  bool help = false;                      // -h/--help: print the usage and exit 0
  bool version = false;                   // -V/--version: print the version and exit 0
};

// The key prefix of a sharing fleet when --key is not given.
constexpr const char* kShareKey = "/jobrunner/share";

// The usage text printed for -h and after a usage error.
extern const char* const kHaUsage;

// Reads argv into `opts` (which keeps its defaults for options not given). Accepts "--opt VALUE"
// and "--opt=VALUE". Returns a failure naming the first bad argument: an unknown option, a
// missing value, a key that is empty or holds blanks or control characters, a TTL that is not a
// whole number of seconds in [kMinTTLSeconds, kMaxTTLSeconds], an endpoint that is not an
// http:// or https:// URL, a missing or second CONFIG, --state-dir without --share or empty, a
// name holding a slash with --share (it is the last part of a key). -h and -V succeed without
// CONFIG.
utils::Error ParseHaArgs(int argc, const char* const* argv, HaOptions* opts);

// Whether `config` names a regular file this process can read. The daemon would run nothing from
// a missing file, and a fleet whose active machine runs nothing looks healthy, so the supervisor
// refuses to start instead. The failure names the file and the reason.
utils::Error CheckConfig(const std::string& config);

// The daemon program to run: `given` when not empty; otherwise "jobrunner" in the directory of
// `self_exe` (the supervisor's own file) when that is executable; otherwise "jobrunner" as found
// in PATH. Returns an empty text and the reason when nothing fits.
std::pair<std::string, utils::Error> FindDaemon(const std::string& given, const std::string& self_exe);

}  // namespace ha

#endif  // TOOLS_HA_OPTIONS_H_
