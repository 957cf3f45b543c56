#include "utils/utils_concurrent_map.h"

#include <string>
#include <type_traits>

namespace utils {

}  // namespace utils
