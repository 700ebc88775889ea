/*
 * Describes the front matter's YAML fields to the encoding library and explicitly instantiates its
 * YAML codec in this file.
 */
#include "agent_skills/parser/parsed_skill.hpp"

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/encoding/yaml_record_impl.hpp"

template <>
struct agent_proto::encoding::Fields<agent_skills::parser::SkillFrontmatter> {
  using F = agent_skills::parser::SkillFrontmatter;
  // Keys are the YAML names, so "allowed-tools" fills allowed_tools; metadata and
  // requires_approval are marked defaulted.
  static constexpr auto value = encoding::record("SkillFrontmatter",
      encoding::field("name", &F::name),
      encoding::field("description", &F::description),
      encoding::field("license", &F::license),
      encoding::field("compatibility", &F::compatibility),
      encoding::field("metadata", &F::metadata).defaulted(),
      encoding::field("allowed-tools", &F::allowed_tools),
      encoding::field("capabilities", &F::capabilities),
      encoding::field("requires_approval", &F::requires_approval).defaulted());
};

template struct agent_proto::encoding::YamlRecordCodec<agent_skills::parser::SkillFrontmatter>;
