#pragma once

// A value of T held on the heap, so that a record can hold a value of its own type (an
// expression whose member is another expression). It behaves as the value it holds: copying
// copies the whole value, and its JSON form is the form of T, read and written by Codec<T>.
// It adds no meaning of its own: no equality, no null state that callers should observe.

#include <memory>
#include <utility>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto {

template <class T>
class Boxed {
 public:
  // A default-constructed T; T may still be incomplete where Boxed<T> is declared as a member.
  Boxed() : value_(std::make_unique<T>()) {}
  // Holds `value`. Implicit, so that a T stands wherever a box of T is expected. It takes a T
  // only (not anything a T is made from): a looser constructor would make "can a T be made
  // from U" depend on itself for a T that holds boxes of T.
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(copy_of(other)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = copy_of(other);
    return *this;
  }
  // A moved-from box holds nothing: it may be assigned to, copied (giving another empty box) or
  // destroyed, but not dereferenced.
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

 private:
  static std::unique_ptr<T> copy_of(const Boxed& other) {
    return other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
  }

  std::unique_ptr<T> value_;
};

// A boxed value is read and written exactly as the value it holds.
template <class T>
struct encoding::Codec<Boxed<T>> {
  static json::Result<Boxed<T>> read(ValueIn in) { return wrap(Codec<T>::read(in)); }
  static json::Result<Boxed<T>> read(TextIn in) { return wrap(Codec<T>::read(in)); }
  static Json to_json(const Boxed<T>& value) { return Codec<T>::to_json(*value); }
  static void write(const Boxed<T>& value, json::TextWriter& writer) { Codec<T>::write(*value, writer); }

 private:
  static json::Result<Boxed<T>> wrap(json::Result<T> value) {
    if (!value) return std::unexpected(std::move(value).error());
    return Boxed<T>(std::move(*value));
  }
};

}  // namespace agent_proto
