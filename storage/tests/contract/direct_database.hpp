#pragma once

// Direct access to the database of a store made for a contract case, beside the store's own
// connections: a case reads what the store wrote in its stored form, or plants rows and
// refusals that the store's own operations never write. Statements are written with numbered
// placeholders ("$1", "$2", ...) bound to texts, in SQL both backends read alike. Each call
// opens a connection of its own and fails the test when its statement fails. Used by the test's
// thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent_storage::contract {

class DirectDatabase {
 public:
  virtual ~DirectDatabase() = default;

  // The driver named in the store's query failures: "sqlite" or "postgres".
  [[nodiscard]] virtual std::string_view driver() const = 0;

  // Runs `sql` with `values` bound; without values `sql` may hold several statements.
  virtual void execute(std::string_view sql, const std::vector<std::string>& values = {}) = 0;

  // The text column "t" of the one row of `sql`; "<no row>" when there is none.
  [[nodiscard]] virtual std::string text_of(std::string_view sql, const std::vector<std::string>& values = {}) = 0;

  // The integer column "n" of the one row of `sql`; -1 when there is none.
  [[nodiscard]] virtual std::int64_t count(std::string_view sql, const std::vector<std::string>& values = {}) = 0;

  // The byte column "b" of the one row of `sql`; empty when there is none.
  [[nodiscard]] virtual std::vector<std::uint8_t> bytes_of(std::string_view sql,
                                                           const std::vector<std::string>& values = {}) = 0;

  // Makes the database refuse a write with the message "refused": a row trigger fired `when`
  // ("BEFORE UPDATE ON dag_budgets", "BEFORE UPDATE OF nonce ON llm_endpoints"), only for the
  // rows that pass `condition` ("WHEN (OLD.name = 'second')") when it is not empty. The driver
  // reports it as "{driver}: refused".
  virtual void refuse(std::string_view when, std::string_view condition = "") = 0;
};

}  // namespace agent_storage::contract
