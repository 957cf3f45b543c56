/*
 * Appends text to a string only while the object sits at the address recorded by its first append.
 */
#include "utils/utils_bytes_builder.h"

#include "utils/utils_error.h"

namespace utils {

void BytesBuilder::copyCheck() {
  if (addr_ == nullptr) {
    addr_ = this;
  } else if (addr_ != this) {
    throw FatalError("utils: illegal use of non-zero BytesBuilder copied by value");
  }
}

void BytesBuilder::WriteString(std::string_view s) {
  copyCheck();
  buf_.append(s);
}

}  // namespace utils
