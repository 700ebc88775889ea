#pragma once

// A bounded cache of compiled validators keyed by schema, so that a schema used at every
// dispatch of a worker is compiled once. Compiling is a pure function of the schema, so a cached
// outcome is always the one a fresh compile would give. Schemas are matched by exact JSON
// equality (3 and 3.0 are different schemas). Failed compiles are kept like successful ones, so
// a schema that does not compile costs its compile time once, not at each use.

#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema {

class ValidatorCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  // A cache holding the outcomes of at most `capacity` schemas (at least one); the least
  // recently used one is dropped first.
  explicit ValidatorCache(std::size_t capacity = kDefaultCapacity);

  ValidatorCache(const ValidatorCache&) = delete;
  ValidatorCache& operator=(const ValidatorCache&) = delete;

  // The validator of `schema` compiled with the default draft, from the cache or compiled now
  // and kept. Errors: the compile error of Validator::compile, kept as well, so a later call
  // gives it again without compiling. Thread-safe; compiling runs outside the cache's lock, so
  // two threads that miss on one schema at once may both compile it.
  [[nodiscard]] std::expected<Validator, std::string> get(const Json& schema);

  // The number of schemas held, compiled or refused. Thread-safe.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    Json schema;
    std::expected<Validator, std::string> compiled;
  };
  using Order = std::list<Entry>;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  Order entries_;
  std::unordered_multimap<std::size_t, Order::iterator> by_hash_;
};

}  // namespace agent_proto::schema
