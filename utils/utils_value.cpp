/*
 * Answers questions about the variant inside a Value: which kind it holds, its integer or address
 * form, its text and type name, and whether two values are equal. The kind is the variant's index,
 * so the Kind enumerators and the variant's alternatives must stay in the same order. ToString and
 * equality recurse through nested lists, and floats get their text from a helper that rearranges
 * the digits of std::to_chars.
 */
#include "utils/utils_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace utils {

namespace {

// The shortest text that reads back as the same number; exponent form below 1e-4 and from 1e21.
std::string ShortestFloat(double v, bool is_float32) {
  // NaN and the infinities must leave here, since the parsing below expects digits and an
  // exponent.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A float32 is narrowed back first so that its own shortest digits are found: 0.1f gives 0.1,
  // whereas as a double it would need many more digits.
  std::to_chars_result r = is_float32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci is d[.ddd]e[+-]xx
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // Without the point, the digits can be placed by exponent alone: 1234.5 arrives as 1.2345e+03
  // and leaves digits 12345 with exp 3.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof(eb), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  if (exp < 0) {
    // For 0.00025 the digits are 25 and exp is -4, so three zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // All digits lie left of the point, and zeros fill the rest: 1500 has digits 15 and exp 3, so
    // two zeros are added.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The integer part takes exp + 1 digits: 12345 with exp 3 splits into 1234 and 5.
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string HexAddress(uintptr_t a) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(a));
  return buf;
}

}  // namespace

bool Value::IsInteger() const {
  switch (kind()) {
    case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
    case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
      return true;
    default:
      return false;
  }
}

// The pointer is borrowed from the shared list and stays valid only while some Value still holds
// that list.
const ValueList* Value::List() const {
  const auto* l = std::get_if<std::shared_ptr<const ValueList>>(&v_);
  return l == nullptr ? nullptr : l->get();
}

bool Value::ToInt64(int64_t* out) const {
  return std::visit(
      [out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++, so it is excluded by name; on a false return *out is
        // left untouched.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          *out = static_cast<int64_t>(x);
          return true;
        } else {
          return false;
        }
      },
      v_);
}

uintptr_t Value::Address() const {
  const ObjectRef* r = std::get_if<ObjectRef>(&v_);
  return r == nullptr ? 0 : reinterpret_cast<uintptr_t>(r->ptr.get());
}

// Tells whether the value has a text conversion of its own; numbers, strings and lists answer
// false even though ToString can print them.
bool Value::HasTextConversion() const {
  switch (kind()) {
    case Kind::kTime: case Kind::kDuration: case Kind::kError:
      return true;
    case Kind::kObject:
      return std::get<ObjectRef>(v_).text != nullptr;
    default:
      return false;
  }
}

std::string Value::ToString() const {
  return std::visit(
      [this](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          // This test has to precede the integral one, which would also match bool and print 1 or
          // 0.
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          // The 8-bit kinds promote to int here, so they print as numbers and not as characters.
          return std::to_string(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          return ShortestFloat(static_cast<double>(x), std::is_same_v<T, float>);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, Duration>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, Error>) {
          return x ? x.message() : "<nil>";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const ValueList>>) {
          // Nested lists keep their own brackets, as in [1 [2 3]], and an empty list gives [].
          std::string out = "[";
          bool first = true;
          for (const Value& e : *x) {
            if (!first) out += ' ';
            first = false;
            out += e.ToString();
          }
          return out + "]";
        } else {
          if (x.text != nullptr) return x.text(x.ptr.get());
          return HexAddress(Address());
        }
      },
      v_);
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kTime: return "time";
    case Kind::kDuration: return "duration";
    case Kind::kError: return "error";
    case Kind::kList: return "list";
    // The name comes from std::type_info, so its spelling depends on the compiler.
    case Kind::kObject: return std::get<ObjectRef>(v_).type->name();
  }
  return "?";
}

bool Value::operator==(const Value& o) const {
  // No numeric conversion takes place: an int32 1 and an int64 1 are unequal.
  if (v_.index() != o.v_.index()) return false;
  if (kind() == Kind::kList) {
    // Lists are compared by element because comparing the variants would only compare the shared
    // pointers.
    const ValueList& a = *List();
    const ValueList& b = *o.List();
    if (&a == &b) return true;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }
  if (kind() == Kind::kTime) return *Get<Time>() == *o.Get<Time>();
  return v_ == o.v_;
}

}  // namespace utils
