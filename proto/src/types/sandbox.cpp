/*
 * Registers Sandbox's five capability lists with both the record and YAML codecs, and renders them
 * as an indented text summary. It also turns a SandboxOverride into a Sandbox by copying the same
 * five lists.
 */
#include "agent_proto/types/sandbox.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/yaml_record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<Sandbox> {
  // Each list is defaulted and is left out on write when empty, so an all-empty Sandbox writes no
  // keys.
  static constexpr auto value = encoding::record("Sandbox",
      encoding::field("fs_read", &Sandbox::fs_read).defaulted().omit_if_empty(),
      encoding::field("fs_write", &Sandbox::fs_write).defaulted().omit_if_empty(),
      encoding::field("net", &Sandbox::net).defaulted().omit_if_empty(),
      encoding::field("exec", &Sandbox::exec).defaulted().omit_if_empty(),
      encoding::field("env", &Sandbox::env).defaulted().omit_if_empty());
};

template struct encoding::RecordCodec<Sandbox>;
template struct encoding::YamlRecordCodec<Sandbox>;

std::string Sandbox::summary() const {
  // Pointers to the member lists, paired with their keys, fix the output order no matter which
  // lists are filled.
  const std::array<std::pair<std::string_view, const std::vector<std::string>*>, 5> lists{{
      {"fs_read", &fs_read},
      {"fs_write", &fs_write},
      {"net", &net},
      {"exec", &exec},
      {"env", &env},
  }};
  std::string out;
  for (const auto& [name, items] : lists) {
    if (items->empty()) continue;
    out.append("  ").append(name).append(": ");
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.append(", ");
      out.append((*items)[i]);
    }
    out.push_back('\n');
  }
  // Example: fs_read {"/a","/b"} with every other list empty yields "  fs_read: /a, /b\n". With
  // all five empty, this placeholder line is returned instead.
  if (out.empty()) out = "  (no capabilities declared)\n";
  return out;
}

// Aggregate initialization copies by position, so this depends on Sandbox declaring fs_read,
// fs_write, net, exec, env in that order.
Sandbox SandboxOverride::as_sandbox() const { return Sandbox{fs_read, fs_write, net, exec, env}; }

}  // namespace agent_proto
