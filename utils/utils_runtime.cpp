#include "utils/utils_runtime.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "utils/utils_thread_annotations.h"

extern char** environ;

namespace utils {

namespace {

// One function of a resolved address: with inlining, one address stands for several.
struct FrameInfo {
  std::string function;  // demangled; "??" when unknown
  std::string location;  // "file:line", or "in object+0xoffset" when no source position is known
};

// Where an address lies: the object file it belongs to and its address inside that file.
struct ObjectAddress {
  std::string object;   // absolute path of the executable or shared library
  uintptr_t file_addr;  // the address as the object's debug information counts it
  std::string symbol;   // the dynamic symbol covering it, demangled; may be empty
};

std::string Demangle(const char* name) {
  if (name == nullptr || *name == '\0') return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

std::string SelfExePath() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

bool Locate(uintptr_t pc, ObjectAddress* out) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return false;
  }
  // The main program has an empty name in the link map.
  out->object = (map->l_name == nullptr || map->l_name[0] == '\0') ? SelfExePath() : std::string(map->l_name);
  out->file_addr = pc - static_cast<uintptr_t>(map->l_addr);
  out->symbol = Demangle(info.dli_sname);
  return !out->object.empty();
}

std::string Hex(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Runs `argv` with its standard output on a pipe and returns what it printed, or false when it
// cannot be started, fails, or takes longer than 10 seconds (then it is killed).
bool RunAndRead(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool IsAddressLine(const std::string& line) {
  if (line.size() < 3 || line[0] != '0' || line[1] != 'x') return false;
  for (size_t i = 2; i < line.size(); i++) {
    if (!isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

// Asks addr2line for the functions and source positions of `addrs` inside `object`. Returns one
// entry per address (empty where nothing was learnt).
std::vector<std::vector<FrameInfo>> Addr2Line(const std::string& object, const std::vector<uintptr_t>& addrs) {
  std::vector<std::vector<FrameInfo>> result(addrs.size());
  std::vector<std::string> args = {"addr2line", "-C", "-f", "-i", "-a", "-e", object};
  for (uintptr_t a : addrs) args.push_back(Hex(a));
  std::string text;
  if (!RunAndRead(args, &text)) return result;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  int idx = -1;
  for (size_t i = 0; i < lines.size(); i++) {
    if (IsAddressLine(lines[i])) {
      idx++;
      continue;
    }
    if (idx < 0 || static_cast<size_t>(idx) >= result.size() || i + 1 >= lines.size()) break;
    FrameInfo f;
    f.function = lines[i];
    std::string loc = lines[++i];
    size_t disc = loc.find(" (discriminator");
    if (disc != std::string::npos) loc.resize(disc);
    // Debug information may hold a path with ".." in it (a build directory inside the tree,
    // or paths made relative for a compiler cache); show the plain path.
    if (loc.rfind("??", 0) != 0) f.location = std::filesystem::path(loc).lexically_normal().string();
    result[static_cast<size_t>(idx)].push_back(std::move(f));
  }
  return result;
}

// Resolved addresses, kept for the life of the process. Never destroyed, so that threads
// formatting stacks during exit do not touch a dead map.
class SymbolCache {
 public:
  static SymbolCache& Get() {
    static SymbolCache* c = new SymbolCache;
    return *c;
  }

  std::vector<std::vector<FrameInfo>> Resolve(const std::vector<void*>& frames) {
    std::vector<std::vector<FrameInfo>> out(frames.size());
    // Return addresses point just past the call; one byte back lies inside the call itself.
    auto pc_of = [](void* f) { return reinterpret_cast<uintptr_t>(f) - 1; };
    std::map<std::string, std::vector<std::pair<uintptr_t, ObjectAddress>>> missing;
    {
      MutexLock lock(&mu_);
      for (size_t i = 0; i < frames.size(); i++) {
        auto it = cache_.find(pc_of(frames[i]));
        if (it != cache_.end()) out[i] = it->second;
      }
    }
    for (size_t i = 0; i < frames.size(); i++) {
      if (!out[i].empty()) continue;
      ObjectAddress oa;
      uintptr_t pc = pc_of(frames[i]);
      if (!Locate(pc, &oa)) {
        out[i].push_back({"??", "in " + Hex(pc + 1)});
        continue;
      }
      missing[oa.object].emplace_back(pc, oa);
    }
    std::vector<std::pair<uintptr_t, std::vector<FrameInfo>>> learnt;
    for (auto& [object, entries] : missing) {
      std::vector<uintptr_t> file_addrs;
      for (auto& e : entries) file_addrs.push_back(e.second.file_addr);
      std::vector<std::vector<FrameInfo>> infos = Addr2Line(object, file_addrs);
      for (size_t k = 0; k < entries.size(); k++) {
        const ObjectAddress& oa = entries[k].second;
        std::vector<FrameInfo> fi = std::move(infos[k]);
        if (fi.empty()) fi.push_back({"??", ""});
        for (FrameInfo& f : fi) {
          if (f.function == "??" && !oa.symbol.empty()) f.function = oa.symbol;
          if (f.location.empty()) f.location = "in " + oa.object + "+" + Hex(oa.file_addr + 1);
        }
        learnt.emplace_back(entries[k].first, std::move(fi));
      }
    }
    MutexLock lock(&mu_);
    for (auto& [pc, fi] : learnt) cache_[pc] = fi;
    for (size_t i = 0; i < frames.size(); i++) {
      if (out[i].empty()) {
        auto it = cache_.find(pc_of(frames[i]));
        if (it != cache_.end()) out[i] = it->second;
      }
    }
    return out;
  }

 private:
  Mutex mu_;
  std::unordered_map<uintptr_t, std::vector<FrameInfo>> cache_ GUARDED_BY(mu_);
};

}  // namespace

__attribute__((noinline)) RawCallStack RawCallStack::Capture(int skip) {
  if (skip < 0) skip = 0;
  void* buf[kMaxFrames + 8];
  const int cap = static_cast<int>(sizeof(buf) / sizeof(buf[0]));
  int want = kMaxFrames + 2 + skip;
  if (want > cap) want = cap;
  int n = backtrace(buf, want);
  // The stack starts at our caller. Find its frame by our own return address rather than by
  // position: sanitizer runtimes put frames of their own in front.
  void* ret = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; i++) {
    if (buf[i] == ret) {
      first = i;
      break;
    }
  }
  first += skip;
  RawCallStack s;
  if (n > first) s.frames_.assign(buf + first, buf + std::min(n, first + kMaxFrames));
  return s;
}

std::string RawCallStack::Format() const {
  if (frames_.empty()) return "";
  std::vector<std::vector<FrameInfo>> resolved = SymbolCache::Get().Resolve(frames_);
  std::string out;
  int no = 0;
  for (const auto& chain : resolved) {
    for (const FrameInfo& f : chain) {
      char num[16];
      std::snprintf(num, sizeof(num), "#%-3d", no++);
      out += num;
      out += f.function;
      out += '\n';
      out += "        ";
      if (f.location.rfind("in ", 0) != 0) out += "at ";
      out += f.location;
      out += '\n';
    }
  }
  return out;
}

__attribute__((noinline)) std::string GetCallStack() {
  RawCallStack s = RawCallStack::Capture(1);
  return s.Format();
}

uint64_t GetCurrentRoutineID() {
  pid_t tid = gettid();
  return tid > 0 ? static_cast<uint64_t>(tid) : 0;
}

void NameCurrentThread(std::string_view name) {
  char cut[16] = {};  // the kernel's size for a name, its NUL included
  std::memcpy(cut, name.data(), std::min(name.size(), sizeof(cut) - 1));
  ::prctl(PR_SET_NAME, cut);
}

}  // namespace utils
