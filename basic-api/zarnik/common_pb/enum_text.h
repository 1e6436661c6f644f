#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace portix::common_pb {

// The text form of an enum number: the declared value's name, or the number in decimal when the
// enum does not declare it. (The generated `<Enum>_Name` functions give "" for such numbers,
// which open proto3 enums carry through decoding unchanged.)
inline std::string EnumText(const google::protobuf::EnumDescriptor& type, int number) {
  if (const google::protobuf::EnumValueDescriptor* v = type.FindValueByNumber(number)) {
    return v->name();
  }
  return std::to_string(number);
}

template <class E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace portix::common_pb
