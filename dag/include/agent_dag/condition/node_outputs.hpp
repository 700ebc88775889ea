#pragma once

// A read-only view of the outputs of finished nodes, looked up by exact node name, over whatever
// map the caller keeps them in: values held directly (`Json`) or shared (`std::shared_ptr<const
// Json>`), in an ordered or unordered map keyed by `std::string`, or any table that looks a name
// up itself (`find(std::string_view)` giving a `const Json*`). Conditions read node outputs
// through it, so a caller that shares its outputs never copies them to decide a condition. It
// owns nothing and does not change the map.

#include <concepts>
#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_dag::condition {

// A map keyed by text whose values are JSON values, or pointers to them that test for null.
template <class Map>
concept OutputMap = std::same_as<typename Map::key_type, std::string> &&
                    (std::same_as<typename Map::mapped_type, agent_proto::Json> ||
                     requires(const typename Map::mapped_type& pointer) {
                       { *pointer } -> std::convertible_to<const agent_proto::Json&>;
                       { static_cast<bool>(pointer) };
                     });

// A table that looks a name up itself: the value stored under exactly that name, or null.
template <class Table>
concept OutputLookup = requires(const Table& table, std::string_view name) {
  { table.find(name) } -> std::same_as<const agent_proto::Json*>;
};

class NodeOutputs {
 public:
  // Views `map`, which the caller keeps alive and unchanged for as long as the view is used. A
  // temporary map is refused: it would be gone before the view is read.
  template <OutputMap Map>
  NodeOutputs(const Map& map) noexcept : map_(&map), find_(&find_in<Map>) {}
  template <OutputMap Map>
  NodeOutputs(const Map&& map) = delete;
  // Views `table` on the same terms.
  template <OutputLookup Table>
  NodeOutputs(const Table& table) noexcept : map_(&table), find_(&find_by_lookup<Table>) {}
  template <OutputLookup Table>
  NodeOutputs(const Table&& table) = delete;

  // The output stored under exactly `name`, or null when there is none (a null pointer stored
  // under the name counts as none). The result lives as long as the map's entry.
  [[nodiscard]] const agent_proto::Json* find(std::string_view name) const { return find_(map_, name); }

 private:
  template <class Map>
  static const agent_proto::Json* find_in(const void* erased, std::string_view name) {
    const Map& map = *static_cast<const Map*>(erased);
    const auto found = [&] {
      if constexpr (requires { map.find(name); }) {
        return map.find(name);
      } else {
        return map.find(std::string(name));
      }
    }();
    if (found == map.end()) return nullptr;
    if constexpr (std::same_as<typename Map::mapped_type, agent_proto::Json>) {
      return &found->second;
    } else {
      return found->second ? &static_cast<const agent_proto::Json&>(*found->second) : nullptr;
    }
  }

  template <class Table>
  static const agent_proto::Json* find_by_lookup(const void* erased, std::string_view name) {
    return static_cast<const Table*>(erased)->find(name);
  }

  const void* map_;
  const agent_proto::Json* (*find_)(const void*, std::string_view);
};

}  // namespace agent_dag::condition
