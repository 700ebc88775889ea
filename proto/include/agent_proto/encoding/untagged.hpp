#pragma once

// Untagged choices: a value that may take one of several JSON forms (a text or an object, for
// instance), none of them tagged. The type inherits from std::variant of its forms, in the
// order in which they are tried, and declares its name:
//
//   struct NodeRef : std::variant<std::string, TeamMember> { using variant::variant; };
//   template <> struct encoding::Untagged<NodeRef> { static constexpr std::string_view name = "NodeRef"; };
//   template <> struct encoding::Codec<NodeRef> : encoding::UntaggedCodec<NodeRef> {};
//
// Reading tries each form in order on the buffered value and keeps the first that reads; when
// none does, it fails with "data did not match any variant of untagged enum {Name}" (the forms'
// own errors are dropped). Writing writes the form held.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_proto/encoding/codec.hpp"

namespace agent_proto::encoding {

template <class E>
struct Untagged;

template <class E>
struct UntaggedCodec {
  static json::Result<E> read(ValueIn in) { return attempt(ValueIn{in.value, true}); }

  static json::Result<E> read(TextIn in) {
    json::TextReader& reader = *in.reader;
    reader.skip_whitespace();
    const std::size_t start = reader.index();
    if (auto scanned = reader.scan_value(); !scanned) return std::unexpected(std::move(scanned).error());
    auto value = attempt_text(reader.text().substr(start, reader.index() - start));
    if (!value) reader.place(value.error());
    return value;
  }

  static Json to_json(const E& value) {
    return std::visit([]<class Form>(const Form& form) { return Codec<Form>::to_json(form); }, base(value));
  }
  static void write(const E& value, json::TextWriter& writer) {
    std::visit([&writer]<class Form>(const Form& form) { Codec<Form>::write(form, writer); }, base(value));
  }

 private:
  template <class... Ts>
  static const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
    return v;
  }
  static decltype(auto) base(const E& value) { return as_variant(value); }
  using Base = std::remove_cvref_t<decltype(as_variant(std::declval<const E&>()))>;

  static std::string no_match_text() {
    std::string text = "data did not match any variant of untagged enum ";
    text += Untagged<E>::name;
    return text;
  }
  static json::ReadError no_match() { return json::ReadError::custom(no_match_text()); }

  template <std::size_t I = 0>
  static json::Result<E> attempt(ValueIn in) {
    if constexpr (I == std::variant_size_v<Base>) {
      return std::unexpected(no_match());
    } else {
      using Form = std::variant_alternative_t<I, Base>;
      auto value = Codec<Form>::read(in);
      if (value) return E(std::in_place_index<I>, std::move(*value));
      return attempt<I + 1>(in);
    }
  }

  // Each form reads the buffered text afresh.
  template <std::size_t I = 0>
  static json::Result<E> attempt_text(std::string_view content) {
    if constexpr (I == std::variant_size_v<Base>) {
      return std::unexpected(no_match());
    } else {
      using Form = std::variant_alternative_t<I, Base>;
      json::TextReader reader(content, true);
      auto value = Codec<Form>::read(TextIn{&reader});
      if (value) return E(std::in_place_index<I>, std::move(*value));
      return attempt_text<I + 1>(content);
    }
  }
};

}  // namespace agent_proto::encoding
