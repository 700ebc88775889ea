#pragma once

// The list operations of policy resolution. Every operation works on the five lists of a
// `Sandbox` pairwise (fs_read with fs_read, and so on, in the order fs_read, fs_write, net, exec,
// env): uniting the grants of the configuration, and keeping the entries of one list that the
// patterns of another cover. Entries are compared as written; no path or pattern is changed
// here.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/types/sandbox.hpp"

namespace agent_sandbox::policy {

// The capability names in their fixed order, and the member of `Sandbox` each one names.
inline constexpr std::array<std::string_view, 5> kCapabilities{"fs_read", "fs_write", "net", "exec", "env"};
inline constexpr std::array<std::vector<std::string> agent_proto::Sandbox::*, 5> kCapabilityLists{
    &agent_proto::Sandbox::fs_read, &agent_proto::Sandbox::fs_write, &agent_proto::Sandbox::net,
    &agent_proto::Sandbox::exec, &agent_proto::Sandbox::env};

// Appends to `list`, in order, each entry of `added` that `list` does not already hold as an
// identical text at the moment the entry is considered (an entry repeated in `added` is added
// once). Entries already in `list` keep their order, duplicates included. Cannot fail.
void extend_unique(std::vector<std::string>& list, const std::vector<std::string>& added);

// `base` with each of its five lists extended by the matching list of `added` (extend_unique).
// The union of two grants. Cannot fail.
[[nodiscard]] agent_proto::Sandbox unite(agent_proto::Sandbox base, const agent_proto::Sandbox& added);

// A copy, in candidate order, of every entry of `candidates` that some entry of `patterns`
// covers (policy/glob_pattern.hpp); duplicates among the candidates all stay. Empty when either
// list is empty. Pure.
[[nodiscard]] std::vector<std::string> keep_intersection(const std::vector<std::string>& candidates,
                                                         const std::vector<std::string>& patterns);

// A new `Sandbox` whose every list is keep_intersection of the matching lists of `candidate`
// and `patterns`. Pure.
[[nodiscard]] agent_proto::Sandbox intersect(const agent_proto::Sandbox& candidate,
                                             const agent_proto::Sandbox& patterns);

}  // namespace agent_sandbox::policy
