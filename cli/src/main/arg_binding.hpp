#pragma once

// Declaring a command's arguments bound to the fields of its record: each declaration names the
// option (or the positional value) and the record member it fills, and the member's type fixes
// what the argument accepts (text, path, flag, repeatable text, bounded decimal). The same
// declaration gives the grammar its argument and the conversion its assignment, so a field and
// its argument cannot disagree. Checks of the values themselves run before any assignment (see
// value_checks.hpp); the assignments here only convert values already found good.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "command_spec.hpp"

namespace quelmo::grammar {

namespace binding {

template <typename F>
struct FieldKind;

template <>
struct FieldKind<std::string> {
  static constexpr ValueKind kind = ValueKind::text;
  static void assign(std::string& field, const ArgSpec& spec, const ArgMatch& match) {
    field = effective_value(spec, match).value_or(std::string{});
  }
};

template <>
struct FieldKind<std::optional<std::string>> {
  static constexpr ValueKind kind = ValueKind::text;
  static void assign(std::optional<std::string>& field, const ArgSpec& spec, const ArgMatch& match) {
    field = effective_value(spec, match);
  }
};

template <>
struct FieldKind<std::vector<std::string>> {
  static constexpr ValueKind kind = ValueKind::text;
  static constexpr bool repeatable = true;
  static void assign(std::vector<std::string>& field, const ArgSpec&, const ArgMatch& match) {
    field.clear();
    for (const auto& occurrence : match.occurrences) field.push_back(occurrence.value_or(std::string{}));
  }
};

template <>
struct FieldKind<bool> {
  static constexpr ValueKind kind = ValueKind::flag;
  static void assign(bool& field, const ArgSpec&, const ArgMatch& match) { field = !match.occurrences.empty(); }
};

template <>
struct FieldKind<std::filesystem::path> {
  static constexpr ValueKind kind = ValueKind::path;
  static void assign(std::filesystem::path& field, const ArgSpec& spec, const ArgMatch& match) {
    field = std::filesystem::path(effective_value(spec, match).value_or(std::string{}));
  }
};

template <>
struct FieldKind<std::optional<std::filesystem::path>> {
  static constexpr ValueKind kind = ValueKind::path;
  static void assign(std::optional<std::filesystem::path>& field, const ArgSpec& spec, const ArgMatch& match) {
    const auto value = effective_value(spec, match);
    field = value ? std::optional<std::filesystem::path>(*value) : std::nullopt;
  }
};

template <typename N>
struct DecimalField {
  static void assign(std::optional<N>& field, const ArgSpec& spec, const ArgMatch& match) {
    field.reset();
    const auto value = effective_value(spec, match);
    if (!value) return;
    N number{};
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error == std::errc() && end == value->data() + value->size()) field = number;
  }
};

template <>
struct FieldKind<std::optional<std::uint16_t>> : DecimalField<std::uint16_t> {
  static constexpr ValueKind kind = ValueKind::decimal_u16;
};

template <>
struct FieldKind<std::optional<std::uint64_t>> : DecimalField<std::uint64_t> {
  static constexpr ValueKind kind = ValueKind::decimal_u64;
};

template <typename F>
concept Repeatable = requires {
  FieldKind<F>::repeatable;
};

}  // namespace binding

// The arguments of one command whose values fill a record of type `R`.
template <typename R>
class ArgsOf {
 public:
  // `--name VALUE` (or a flag, for a bool member) filling `field`; the identifier is the long
  // name without its dashes, with "-" turned into "_", and the value name is the identifier in
  // upper case. The returned argument stays valid until the next declaration.
  template <typename F>
  ArgSpec& option(std::string long_name, F R::*field) {
    std::string id = long_name.substr(2);
    for (char& c : id) {
      if (c == '-') c = '_';
    }
    return declare(std::move(long_name), std::move(id), field);
  }

  // A positional argument shown as `value_name`, filling `field`; numbered in declaration order.
  template <typename F>
  ArgSpec& positional(const std::string& value_name, F R::*field) {
    std::string id = value_name;
    for (char& c : id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return declare(std::string{}, std::move(id), field);
  }

  // The declared arguments, in declaration order.
  [[nodiscard]] std::vector<ArgSpec>& specs() { return specs_; }

  // Assigns every field from `matches` (one per argument, in declaration order). The values must
  // have passed the checks of value_checks.hpp.
  void fill(R& record, const std::vector<ArgMatch>& matches) const {
    for (std::size_t i = 0; i < binders_.size(); ++i) binders_[i](record, specs_[i], matches[i]);
  }

 private:
  template <typename F>
  ArgSpec& declare(std::string long_name, std::string id, F R::*field) {
    ArgSpec spec;
    spec.long_name = std::move(long_name);
    spec.kind = binding::FieldKind<F>::kind;
    spec.repeatable = binding::Repeatable<F>;
    spec.value_name = spec.is_flag() ? std::string{} : upper_identifier(id);
    spec.id = std::move(id);
    specs_.push_back(std::move(spec));
    binders_.push_back([field](R& record, const ArgSpec& arg, const ArgMatch& match) {
      binding::FieldKind<F>::assign(record.*field, arg, match);
    });
    return specs_.back();
  }

  std::vector<ArgSpec> specs_;
  std::vector<std::function<void(R&, const ArgSpec&, const ArgMatch&)>> binders_;
};

// Wraps a leaf's record into the records of the groups above it, outermost first:
// `Nesting<AdminCommand, AdminKeysCommand>::apply(create)` is
// `AdminCommand{AdminKeysCommand{create}}`.
template <typename... Path>
struct Nesting;

template <>
struct Nesting<> {
  template <typename R>
  static R apply(R record) {
    return record;
  }
};

template <typename Outer, typename... Inner>
struct Nesting<Outer, Inner...> {
  template <typename R>
  static Outer apply(R record) {
    return Outer{Nesting<Inner...>::apply(std::move(record))};
  }
};

// A leaf command whose record `R` sits under the groups `Path` (outermost first; none for a
// top-level command). `declare` declares its arguments in help order.
template <typename R, typename... Path>
CommandSpec leaf(std::string name, std::string about, const std::function<void(ArgsOf<R>&)>& declare,
                 std::string long_about = {}) {
  auto args = std::make_shared<ArgsOf<R>>();
  declare(*args);
  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  spec.long_about = std::move(long_about);
  spec.role = CommandSpec::Role::leaf;
  spec.args = args->specs();
  spec.build = [args](const std::vector<ArgMatch>& matches) {
    R record{};
    args->fill(record, matches);
    return Commands{Nesting<Path...>::apply(std::move(record))};
  };
  return spec;
}

// A group command with `subcommands` in help order, followed by its `help` subcommand.
[[nodiscard]] CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subcommands);

}  // namespace quelmo::grammar
