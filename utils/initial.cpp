/*
 * Defines two process-wide atomics, constant-initialised, so even other files' static initialisers
 * see their starting values.
 */
#include "utils/initial.h"

namespace utils {

std::atomic<int32_t> DebugMode{0};
std::atomic<bool> EnablePanicHandler{true};

}  // namespace utils
