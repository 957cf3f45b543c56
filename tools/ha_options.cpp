/*
 * Turns the command line into HaOptions and checks what it names on disk. ParseHaArgs walks the
 * arguments once, hands values to the small checkers above it, and applies the rules that join
 * several options only after the walk, since options may come in any order. CheckConfig and
 * FindDaemon work on plain strings and share no state with the parser. Failures come back as an
 * Error holding the text to show.
 */
#include "tools/ha_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string_view>

#include "utils/utils_execcmd.h"

namespace ha {

// The limits and defaults are written out by hand here, so a change to the constants or to the
// defaults in HaOptions needs the same change in this text.
const char* const kHaUsage =
    "usage: jobrunner-ha [options] CONFIG\n"
    "Runs `jobrunner CONFIG` on the one machine of a fleet that holds an etcd lease; the others wait.\n"
    "  --endpoints URL[,URL...]  etcd client URLs, tried in order (default http://127.0.0.1:2379)\n"
    "  --key KEY                 key campaigned for (default /jobrunner/active)\n"
    "  --ttl SECONDS             lease time to live, 5 to 3600 (default 5); a failover takes about this long\n"
    "  --daemon PATH             the daemon (default: jobrunner beside jobrunner-ha, else from PATH)\n"
    "  --name NAME               who holds the key, as shown to the others (default: host name and pid;\n"
    "                            with --share, the host name)\n"
    "  --share                   every machine runs its share of CONFIG's lines; KEY is the fleet's prefix\n"
    "                            (default /jobrunner/share)\n"
    "  --state-dir DIR           with --share: where this machine's lines are written for its daemon\n"
    "                            (default /run/jobrunner-ha; one directory per supervisor)\n"
    "  -h, --help                this text\n"
    "  -V, --version             version and build time\n";

namespace {

utils::Error ParseTTL(std::string_view text, int* out) {
  // Nine digits at most keep std::stoi from overflowing an int and throwing: 999999999 still fits.
  // Signs, blanks and decimals fail the digit test, while leading zeros pass, so "007" reads as 7.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return utils::Error("invalid --ttl \"" + std::string(text) + "\": a whole number of seconds is needed");
  }
  int v = std::stoi(std::string(text));
  if (v < kMinTTLSeconds || v > kMaxTTLSeconds) {
    return utils::Error("invalid --ttl " + std::string(text) + ": must be between " + std::to_string(kMinTTLSeconds) +
                        " and " + std::to_string(kMaxTTLSeconds) + " seconds");
  }
  *out = v;
  return utils::Error();
}

// A key holding a blank or a control character is almost always a mistake of quoting or of an
// environment file (a trailing carriage return), and would name a different key on each machine.
utils::Error CheckKey(std::string_view key) {
  if (key.empty()) return utils::Error("invalid --key: the key must not be empty");
  for (unsigned char c : key) {
    if (c <= 0x20 || c == 0x7f) {
      return utils::Error("invalid --key \"" + std::string(key) + "\": blanks and control characters are not allowed");
    }
  }
  return utils::Error();
}

// Collects into a local list and assigns it only at the end, so a bad entry leaves the earlier
// endpoints untouched. A given list replaces the default endpoint instead of adding to it.
utils::Error ParseEndpoints(std::string_view text, std::vector<std::string>* out) {
  std::vector<std::string> list;
  size_t start = 0;
  for (;;) {
    // An empty entry, as after a trailing comma or in an empty value, has no scheme and so is
    // refused.
    size_t comma = text.find(',', start);
    std::string_view url = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return utils::Error("invalid --endpoints entry \"" + std::string(url) + "\": an http:// or https:// URL is needed");
    if (rest.empty() || rest[0] == '/' || rest[0] == ':') {
      return utils::Error("invalid --endpoints entry \"" + std::string(url) + "\": no host");
    }
    while (url.ends_with('/')) url.remove_suffix(1);
    list.emplace_back(url);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  *out = std::move(list);
  return utils::Error();
}

}  // namespace

// When an option is repeated the last value wins. On failure `opts` may already hold values from
// earlier arguments, so it must not be used then.
utils::Error ParseHaArgs(int argc, const char* const* argv, HaOptions* opts) {
  bool have_config = false;
  bool have_key = false;
  bool have_state_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Ends the walk at once: later arguments are not looked at, but a bad one before it has
    // already failed.
    if (arg == "-h" || arg == "--help") {
      opts->help = true;
      return utils::Error();
    }
    if (arg == "-V" || arg == "--version") {
      opts->version = true;
      return utils::Error();
    }
    // Matched whole because it takes no value: "--share=yes" falls through to the branch below and
    // is refused as unknown.
    if (arg == "--share") {
      opts->share = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg;
      std::string_view value;
      size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
      // The name is checked before a value is fetched, so an unknown option at the end is reported
      // as unknown and not as lacking a value.
      if (name != "--endpoints" && name != "--key" && name != "--ttl" && name != "--daemon" && name != "--name" &&
          name != "--state-dir") {
        return utils::Error("unknown option " + std::string(name));
      }
      if (eq == std::string_view::npos) {
        if (i + 1 >= argc) return utils::Error(std::string(name) + " needs a value");
        // The next argument is taken as it stands, even if it begins with dashes: "--name --share"
        // sets the name to "--share". The "=" form splits at the first equals sign, so a value may
        // hold more of them.
        value = argv[++i];
      }
      utils::Error err;
      if (name == "--endpoints") err = ParseEndpoints(value, &opts->endpoints);
      else if (name == "--key") {
        err = CheckKey(value);
        opts->key = std::string(value);
        have_key = true;
      } else if (name == "--state-dir") {
        if (value.empty()) err = utils::Error("invalid --state-dir: empty path");
        opts->state_dir = std::string(value);
        have_state_dir = true;
      } else if (name == "--ttl") err = ParseTTL(value, &opts->ttl_seconds);
      else if (name == "--daemon") {
        if (value.empty()) err = utils::Error("invalid --daemon: empty path");
        opts->daemon = std::string(value);
      } else {
        if (value.empty()) err = utils::Error("invalid --name: empty name");
        opts->name = std::string(value);
      }
      if (err) return err;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return utils::Error("unknown option " + std::string(arg));
    } else {
      // A lone "-" or an empty argument also lands here and counts as CONFIG.
      if (have_config) return utils::Error("more than one CONFIG given");
      opts->config = std::string(arg);
      have_config = true;
    }
  }
  if (!have_config) return utils::Error("CONFIG missing");
  if (have_state_dir && !opts->share) return utils::Error("--state-dir is used only with --share");
  if (opts->share) {
    // The flag, not the key's text, decides, so a key given explicitly is kept even if it equals
    // the default without --share. Trailing slashes are then dropped, "/fleet//" becoming
    // "/fleet", while a bare "/" stays.
    if (!have_key) opts->key = kShareKey;
    while (opts->key.size() > 1 && opts->key.back() == '/') opts->key.pop_back();
    if (opts->name.find('/') != std::string::npos) {
      return utils::Error("invalid --name \"" + opts->name + "\": no slash with --share, it ends a key");
    }
  }
  return utils::Error();
}

utils::Error CheckConfig(const std::string& config) {
  // Opening the file tests read permission itself, and fstat then looks at the very file opened.
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return utils::Error("configuration file \"" + config + "\": " + std::strerror(errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return utils::Error("configuration file \"" + config + "\": not a regular file");
  return utils::Error();
}

std::pair<std::string, utils::Error> FindDaemon(const std::string& given, const std::string& self_exe) {
  // A path given explicitly never falls back to the other places, so a mistyped one fails here.
  if (!given.empty()) {
    if (::access(given.c_str(), X_OK) != 0) return {"", utils::Error("daemon \"" + given + "\" is not an executable file")};
    return {given, utils::Error()};
  }
  size_t slash = self_exe.rfind('/');
  // "/opt/bin/jobrunner-ha" leads to "/opt/bin/jobrunner". A path without a slash has no directory
  // to look in and goes straight to PATH.
  if (slash != std::string::npos) {
    std::string beside = self_exe.substr(0, slash + 1) + "jobrunner";
    if (::access(beside.c_str(), X_OK) == 0) return {beside, utils::Error()};
  }
  auto [path, err] = utils::LookPath("jobrunner");
  if (err) return {"", utils::Error("no daemon beside " + self_exe + " and none in PATH: " + err.message())};
  return {path, utils::Error()};
}

}  // namespace ha
