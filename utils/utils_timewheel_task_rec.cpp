/*
 * Runs whichever of two callback types cb holds, and passes a bool() callback's false result on
 * through breakflag.
 */
#include "utils/utils_timewheel_task_rec.h"

#include <utility>

#include "utils/utils_excep.h"
#include "utils/utils_strings.h"

namespace utils {

TWTaskRec::TWTaskRec(uint32_t handle_, Value id_, Value cb_)
    : handle(handle_), id(std::move(id_)), cb(std::move(cb_)) {}

void TWTaskRec::DoTask() {
  RunTaskBoundary([this] {
    if (breakflag.load() == 1) return;
    if (const auto* f = cb.AsFunc<void()>(); f != nullptr && *f) {
      (*f)();
    } else if (const auto* g = cb.AsFunc<bool()>(); g != nullptr && *g) {
      // A throw from the callback skips this store, so an exception alone does not set breakflag.
      if (!(*g)()) breakflag.store(1);
    }
  });
}

void TWTaskRec::doAfterCall() {
  if (aftercall) aftercall();
}

std::string TWTaskRec::String() const { return Sprintf("%v", id); }

}  // namespace utils
