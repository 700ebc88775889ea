/*
 * Maps each scope value to its name, an optional colon-form alias and a rank, all held in one
 * table indexed by the scope's numeric value. `parse` turns text into a scope by matching either
 * the name or the alias. `rank` and `name` read from the same table. `satisfies` decides whether a
 * granted scope covers a required one.
 */
#include "agent_auth/scope.hpp"

namespace agent_auth::scope {
namespace {

struct ScopeInfo {
  std::string_view name;
  std::string_view colon_form;  // empty when the scope has none
  std::uint8_t rank;
};

// Rows are looked up by `value_` and built into scopes by index in `parse`, so their order must
// match the order of `Scope::Value`. An empty `colon_form` means the scope has no alias, so empty
// text never matches an alias.
constexpr std::array<ScopeInfo, Scope::kCount> kInfo{{
    {"read", "", 0},
    {"run", "", 1},
    {"webhook_admin", "webhook:admin", 2},
    {"event_publish", "event:publish", 2},
    {"event_subscribe", "event:subscribe", 2},
    {"schedule_admin", "schedule:admin", 2},
    {"conversation_admin", "conversation:admin", 2},
    {"admin", "", 3},
    {"super_admin", "", 4},
}};

}  // namespace

std::optional<Scope> Scope::parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kInfo.size(); ++i) {
    // Text must equal a name or alias exactly, with no trimming or case folding, and the first
    // matching row wins.
    if (text == kInfo[i].name || (!kInfo[i].colon_form.empty() && text == kInfo[i].colon_form)) {
      return Scope(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

bool Scope::satisfies(Scope granted, Scope required) noexcept {
  if (granted == required) return true;
  // Admin and super_admin cover every scope up to conversation_admin (codes 0 to 6). Neither
  // covers the other, because codes 7 and 8 fall outside this test and are not read or run.
  if ((granted == admin || granted == super_admin) && required.code() <= conversation_admin) return true;
  // This compares the granted rank with the required code, which works because read and run have
  // rank equal to code (0 and 1). For example, granting event_publish (rank 2) for run (code 1)
  // gives 2 >= 1, so it is satisfied; granting read (rank 0) for run gives 0 >= 1, which is false.
  return (required == read || required == run) && granted.rank() >= required.code();
}

std::uint8_t Scope::rank() const noexcept { return kInfo[value_].rank; }

std::string_view Scope::name() const noexcept { return kInfo[value_].name; }

}  // namespace agent_auth::scope
