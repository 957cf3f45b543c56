// The dynamically typed value that carries task ids, queue entries, command elements and
// argument lists between components.
//
// A Value holds one of: nothing (absent), a boolean, a signed or unsigned integer of 8, 16, 32
// or 64 bits, a 32- or 64-bit float, a text, a moment, a duration, an error, a list of values,
// or a reference to a shared object (any C++ type, callables included). Two values are equal
// when they have the same kind and type and equal contents; references compare by identity.
//
// Values are immutable once made and may be copied and read from any thread.
#ifndef UTILS_VALUE_H_
#define UTILS_VALUE_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {

class Value;
using ValueList = std::vector<Value>;

// A reference to a shared object, compared by identity. `text` is the object's own text
// conversion (its String()), empty when the type has none.
struct ObjectRef {
  std::shared_ptr<void> ptr;
  const std::type_info* type = nullptr;
  std::string (*text)(const void*) = nullptr;

  bool operator==(const ObjectRef& o) const { return ptr == o.ptr && *type == *o.type; }
};

class Value {
 public:
  enum class Kind {
    kNull, kBool, kInt8, kInt16, kInt32, kInt64, kUint8, kUint16, kUint32, kUint64,
    kFloat32, kFloat64, kString, kTime, kDuration, kError, kList, kObject
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int8_t v) : v_(v) {}
  Value(int16_t v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(uint8_t v) : v_(v) {}
  Value(uint16_t v) : v_(v) {}
  Value(uint32_t v) : v_(v) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const Time& v) : v_(v) {}
  Value(Duration v) : v_(v) {}
  Value(Error v) : v_(std::move(v)) {}
  Value(ValueList v) : v_(std::make_shared<const ValueList>(std::move(v))) {}
  // A reference to a shared object; a null pointer gives the absent value.
  template <class T>
  Value(std::shared_ptr<T> p) {
    if (p) v_ = MakeRef(std::move(p));
  }

  // A callable kept by reference: copies of the value share it and compare equal to each other.
  template <class Sig>
  static Value Func(std::function<Sig> f) {
    return Value(std::make_shared<std::function<Sig>>(std::move(f)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsInteger() const;
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }

  // Typed access; nullptr when the value is of another kind.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  // The list's elements; nullptr for other kinds.
  const ValueList* List() const;
  // The referenced object when the value is a reference to exactly type T, else nullptr.
  template <class T>
  std::shared_ptr<T> As() const {
    const ObjectRef* r = std::get_if<ObjectRef>(&v_);
    if (r == nullptr || *r->type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(r->ptr);
  }
  // The callable with signature Sig held by Func, or nullptr.
  template <class Sig>
  const std::function<Sig>* AsFunc() const {
    return As<std::function<Sig>>().get();
  }

  // Any integer kind as int64 (unsigned values above INT64_MAX wrap); false for other kinds.
  bool ToInt64(int64_t* out) const;

  // The default text form, as %v prints it: numbers in decimal, texts as they are, a list as its
  // elements separated by blanks inside square brackets, a moment or duration in its text form,
  // an error by its message, a reference by its own text conversion or else its address, and
  // "<nil>" for the absent value.
  std::string ToString() const;

  // A short name of the value's type ("int", "string", ...), for diagnostics.
  std::string TypeName() const;

  // The address a reference points to; 0 for values that are not references.
  uintptr_t Address() const;
  bool HasTextConversion() const;

  bool operator==(const Value& o) const;

 private:
  template <class T>
  static ObjectRef MakeRef(std::shared_ptr<T> p) {
    ObjectRef r;
    r.type = &typeid(T);
    if constexpr (requires(const T& t) {
                    { t.String() } -> std::convertible_to<std::string>;
                  }) {
      r.text = [](const void* o) -> std::string { return static_cast<const T*>(o)->String(); };
    }
    r.ptr = std::const_pointer_cast<void>(std::static_pointer_cast<const void>(std::move(p)));
    return r;
  }

  std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
               float, double, std::string, Time, Duration, Error, std::shared_ptr<const ValueList>, ObjectRef>
      v_;
};

}  // namespace utils

#endif  // UTILS_VALUE_H_
