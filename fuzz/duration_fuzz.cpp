// Texts through ParseDuration. A text it accepts gives a duration whose text form reads back as
// the same duration, so no accepted input can produce a value that the notation cannot carry.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "utils/utils_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  utils::Duration d = utils::ParseDuration(text);
  if (d.count() != 0) {
    std::string form = d.String();
    utils::Duration again = utils::ParseDuration(form);
    FUZZ_CHECK(again == d, "text \"%s\" gave %lld ns, whose form \"%s\" reads as %lld ns",
               fuzz::Printable(text).c_str(), static_cast<long long>(d.count()), form.c_str(),
               static_cast<long long>(again.count()));
  }
  return 0;
}
