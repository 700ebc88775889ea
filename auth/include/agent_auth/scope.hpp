#pragma once

// Authorization scopes: the nine rights an API key can carry, and the one rule by which a
// granted scope covers the scope a request method needs. Storage keeps a scope as its name (the
// underscore form); the parser also takes the colon forms of the five narrow admin scopes. This
// file only compares scopes; which method needs which scope belongs to the server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_auth::scope {

class Scope {
 public:
  // The nine scopes in code order (the code is the enumerator's value).
  enum Value : std::uint8_t {
    read,
    run,
    webhook_admin,
    event_publish,
    event_subscribe,
    schedule_admin,
    conversation_admin,
    admin,
    super_admin,
  };
  static constexpr std::size_t kCount = 9;

  constexpr Scope(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

  // The scope whose name equals `text`, or for webhook_admin, event_publish, event_subscribe,
  // schedule_admin and conversation_admin also the form with ":" in place of "_"
  // ("event:subscribe"). Exact and case-sensitive, nothing trimmed; any other text (among them
  // "super:admin", "Admin", " read") gives none. Never fails otherwise.
  [[nodiscard]] static std::optional<Scope> parse(std::string_view text) noexcept;

  // True when `granted` covers `required`: the same scope; or admin or super_admin granted and
  // one of the seven scopes below admin required; or read or run required and the rank of
  // `granted` at least the code of `required`. admin and super_admin cover neither each other.
  [[nodiscard]] static bool satisfies(Scope granted, Scope required) noexcept;

  // The scope's position in code order, 0 (read) to 8 (super_admin).
  [[nodiscard]] constexpr std::uint8_t code() const noexcept { return value_; }
  // read 0, run 1, the five narrow admin scopes 2, admin 3, super_admin 4.
  [[nodiscard]] std::uint8_t rank() const noexcept;
  // The underscore name, as stored and as shown in messages and details: "webhook_admin".
  [[nodiscard]] std::string_view name() const noexcept;

 private:
  Value value_;
};

// Every scope, in code order.
inline constexpr std::array<Scope, Scope::kCount> kAllScopes{
    Scope::read,           Scope::run,           Scope::webhook_admin,
    Scope::event_publish,  Scope::event_subscribe, Scope::schedule_admin,
    Scope::conversation_admin, Scope::admin,     Scope::super_admin,
};

}  // namespace agent_auth::scope
