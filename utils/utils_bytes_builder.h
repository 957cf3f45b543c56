// A growable byte buffer that refuses to be used through a copy once it has been written to.
#ifndef UTILS_BYTES_BUILDER_H_
#define UTILS_BYTES_BUILDER_H_

#include <string>
#include <string_view>

namespace utils {

// Appends bytes to a buffer that grows as needed and is never shrunk.
//
// A builder may be copied freely before its first append. The first append records the
// builder's own address; appending later through a copy (whose address differs) raises
// FatalError("utils: illegal use of non-zero BytesBuilder copied by value"), because the copy
// and the original would silently diverge.
//
// Thread safety: none; a builder is a short-lived local object of one thread.
class BytesBuilder {
 public:
  BytesBuilder() = default;

  // Checks the guard, then appends the bytes of `s`. Raises FatalError when called on a copy
  // of a builder that had already been written to.
  void WriteString(std::string_view s);

  // The bytes appended so far.
  const std::string& String() const { return buf_; }

  // Number of bytes appended so far.
  size_t Len() const { return buf_.size(); }

 protected:
  // Records this builder's address on first use; raises FatalError when the recorded address is
  // another builder's (this one is a copy of a used builder). Runs at the start of every append.
  void copyCheck();

 private:
  // The builder that first appended; copied along with the buffer, so a copy sees the address
  // of its original.
  const BytesBuilder* addr_ = nullptr;
  std::string buf_;
};

}  // namespace utils

#endif  // UTILS_BYTES_BUILDER_H_
