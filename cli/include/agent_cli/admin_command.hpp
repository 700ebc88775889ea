#pragma once

// The parsed `admin` command line: which administrator command to run on the database, with the
// values its options gave. The records only carry text: scope words, output formats, JSON
// parameters and `name=model` lists are checked by the commands when they run. Every leaf names
// the database in `database_url`, from `--database-url` or else from the QUELMO_DATABASE_URL of
// the process environment as it was when the command line was parsed.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelmo {

namespace admin_keys {

struct Create {
  std::string name;
  std::string scope;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const Create&, const Create&) = default;
};

struct List {
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct Revoke {
  std::string id;
  std::string database_url;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};

struct Rotate {
  std::string id;
  std::string database_url;
  std::string format;
  friend bool operator==(const Rotate&, const Rotate&) = default;
};

}  // namespace admin_keys

// `admin keys`: server-issued API keys.
struct AdminKeysCommand : std::variant<admin_keys::Create, admin_keys::List, admin_keys::Revoke, admin_keys::Rotate> {
  using Create = admin_keys::Create;
  using List = admin_keys::List;
  using Revoke = admin_keys::Revoke;
  using Rotate = admin_keys::Rotate;
  using variant::variant;
};

namespace admin_llm {

struct Add {
  std::string name;
  std::string provider;
  std::string model;
  std::optional<std::string> key;
  bool key_stdin = false;
  // Every `--tag`, in command-line order.
  std::vector<std::string> tags;
  std::optional<std::string> default_params;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const Add&, const Add&) = default;
};

struct AddBulk {
  std::string provider;
  std::optional<std::string> key;
  bool key_stdin = false;
  // Every `--tag`, in command-line order.
  std::vector<std::string> tags;
  std::string models;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const AddBulk&, const AddBulk&) = default;
};

struct List {
  std::optional<std::string> tag;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct Show {
  std::string name;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const Show&, const Show&) = default;
};

struct Remove {
  std::string name;
  std::optional<std::string> org_id;
  std::string database_url;
  friend bool operator==(const Remove&, const Remove&) = default;
};

struct Rename {
  std::string from;
  std::string to;
  std::optional<std::string> org_id;
  std::string database_url;
  friend bool operator==(const Rename&, const Rename&) = default;
};

struct Rotate {
  std::optional<std::string> tag;
  std::optional<std::string> provider;
  std::optional<std::string> new_key;
  bool new_key_stdin = false;
  std::optional<std::string> org_id;
  std::string database_url;
  std::string format;
  friend bool operator==(const Rotate&, const Rotate&) = default;
};

}  // namespace admin_llm

// `admin llm`: named language-model endpoints.
struct AdminLlmCommand : std::variant<admin_llm::Add, admin_llm::AddBulk, admin_llm::List, admin_llm::Show,
                                      admin_llm::Remove, admin_llm::Rename, admin_llm::Rotate> {
  using Add = admin_llm::Add;
  using AddBulk = admin_llm::AddBulk;
  using List = admin_llm::List;
  using Show = admin_llm::Show;
  using Remove = admin_llm::Remove;
  using Rename = admin_llm::Rename;
  using Rotate = admin_llm::Rotate;
  using variant::variant;
};

namespace admin_orgs {

struct Create {
  std::string name;
  std::string database_url;
  std::string format;
  friend bool operator==(const Create&, const Create&) = default;
};

struct List {
  std::string database_url;
  std::string format;
  friend bool operator==(const List&, const List&) = default;
};

struct Rename {
  std::string id;
  std::string to;
  std::string database_url;
  friend bool operator==(const Rename&, const Rename&) = default;
};

struct Remove {
  std::string id;
  std::string database_url;
  friend bool operator==(const Remove&, const Remove&) = default;
};

}  // namespace admin_orgs

// `admin orgs`: organisations.
struct AdminOrgsCommand : std::variant<admin_orgs::Create, admin_orgs::List, admin_orgs::Rename, admin_orgs::Remove> {
  using Create = admin_orgs::Create;
  using List = admin_orgs::List;
  using Rename = admin_orgs::Rename;
  using Remove = admin_orgs::Remove;
  using variant::variant;
};

// `admin`: one of the three sub-groups.
struct AdminCommand : std::variant<AdminKeysCommand, AdminLlmCommand, AdminOrgsCommand> {
  using Keys = AdminKeysCommand;
  using Llm = AdminLlmCommand;
  using Orgs = AdminOrgsCommand;
  using variant::variant;
};

}  // namespace quelmo
