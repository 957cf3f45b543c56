// The library's process-wide switches and texts.
//
// Each subsystem makes its own process-wide objects (the logger, the node pool, the patrol task,
// the default executor) on first use, so nothing here depends on the order of start-up.
#ifndef UTILS_INITIAL_H_
#define UTILS_INITIAL_H_

#include <atomic>
#include <cstdint>
#include <string_view>

namespace utils {

// 1 turns on the executor's call-stack capture and work histories. 0 until the daemon's entry
// point sets it, once, before any task is posted. Atomic so tests may switch it safely.
extern std::atomic<int32_t> DebugMode;

// While true, every task boundary runs its body inside the catch-all that hands failures to
// PanicHandler. True from the start; nothing in the daemon changes it.
extern std::atomic<bool> EnablePanicHandler;

// The directory, relative to the working directory at the time of a dump, that crash dumps go to.
inline constexpr std::string_view LogDir = "log/";

}  // namespace utils

#endif  // UTILS_INITIAL_H_
