/*
 * Checks the text that render_effective_config produces, one row per setting, with the key padded
 * so " = " starts at byte 46, then the value and, in explained mode, a source column. line_of and
 * shown pick one row out of that text and split it into value and source, so each test compares
 * only the row it is about. The cases cover how numbers are written, how a value's source is
 * chosen among the environment, the .env file, the configuration file and the built-in default,
 * how the administrator key is hidden, and column widths counted in characters rather than bytes.
 */
#include "effective_config.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lines.hpp"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using agent_runtime::config::RuntimeConfig;
using Variables = std::map<std::string, std::string>;
using test_support::lines_of;

// The line of `key` in `text`, or nothing.
std::optional<std::string> line_of(const std::string& text, const std::string& key) {
  // The trailing space keeps a key from matching a longer key that starts with it, so
  // "runtime.budget" would not pick the soft-limit row; the first matching line wins.
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(key + " ")) return line;
  }
  return std::nullopt;
}

// The value and the source of one row in explained output.
struct Shown {
  std::string value;
  std::string source;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// Lets gtest print a Shown readably in failure messages.
void PrintTo(const Shown& shown, std::ostream* out) { *out << "[" << shown.value << "] from [" << shown.source << "]"; }

// Splits an explained row into its value and source, or gives nothing when the row is missing or
// lacks either part. The value runs from after " = " (3 bytes) to the 14-byte marker of five
// spaces and "(source: ", with pad spaces trimmed; the source runs from after that marker to just
// before the closing parenthesis. For "x = 42     (source: env var X)" this gives value "42" and
// source "env var X".
std::optional<Shown> shown(const std::string& text, const std::string& key) {
  const auto line = line_of(text, key);
  if (!line) return std::nullopt;
  const std::size_t equals = line->find(" = ");
  const std::size_t source = line->find("     (source: ");
  if (equals == std::string::npos || source == std::string::npos || !line->ends_with(")")) return std::nullopt;
  std::string value = line->substr(equals + 3, source - equals - 3);
  // When the value is all spaces, find_last_not_of gives npos, npos + 1 wraps to zero, and the
  // whole value is erased.
  value.erase(value.find_last_not_of(' ') + 1);
  const std::size_t source_start = source + 14;
  return Shown{value, line->substr(source_start, line->size() - source_start - 1)};
}

// Plain mode (false) renders no source column, so the row is just the padded key and the value.
// The cases cover integers, a sum that is not exactly 0.3, magnitudes that would otherwise need an
// exponent, and non-finite values.
TEST(EffectiveConfigTest, WritesNumbersInTheirShortestFixedForm) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {5.0, "5"},
      {0.25, "0.25"},
      {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RuntimeConfig effective;
    effective.budget.soft_limit_usd = c.value;
    const std::string text = render_effective_config(effective, false, std::nullopt, RuntimeConfig{}, {}, {},
                                                     std::nullopt, std::nullopt);
    EXPECT_EQ(line_of(text, "runtime.budget.soft_limit_usd"),
              "runtime.budget.soft_limit_usd                  = " + c.text);
  }
}

// Each case sets one setting's effective value, optionally a file-only configuration holding the
// file's value, the shell environment and the .env entries, and checks which source the explained
// row names.
TEST(EffectiveConfigTest, ChoosesTheSourceOfEachValue) {
  const fs::path config_path = "conf/other.toml";
  const fs::path env_path = "/srv/app/.env";
  struct Case {
    std::string name;
    std::string key;
    Variables environment;
    Variables env_entries;
    bool env_path_given;
    // The configuration file's value of the setting, when there is a file.
    std::optional<std::uint64_t> file;
    // The value the runtime ended up with, which may differ from both the file's value and the
    // default.
    std::uint64_t effective;
    Shown expected;
  };
  // runtime.timeouts.router_request_ms (default 300000, variable QUELMO_ROUTER_REQUEST_TIMEOUT_MS)
  // and runtime.max_extensions (default 100, no variable).
  const std::string kTimeout = "runtime.timeouts.router_request_ms";
  const std::string kVariable = "QUELMO_ROUTER_REQUEST_TIMEOUT_MS";
  // The .env file is named only when its path is known and the environment value equals its entry
  // byte for byte. Otherwise a non-blank environment value is named as an env var, even if it did
  // not parse. A blank one is passed over. The file is named only when its value is the effective
  // one and differs from the default.
  const std::vector<Case> cases = {
      {"NothingGiven", kTimeout, {}, {}, false, std::nullopt, 300000, {"300000", "built-in default"}},
      {"EnvFileValueInTheEnvironment", kTimeout, {{kVariable, "42"}}, {{kVariable, "42"}}, true, 1000, 42,
       {"42", ".env at /srv/app/.env"}},
      {"EnvFileValueWithoutItsPath", kTimeout, {{kVariable, "42"}}, {{kVariable, "42"}}, false, std::nullopt, 42,
       {"42", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"}},
      {"ShellValueDiffersFromTheEnvFile", kTimeout, {{kVariable, "41"}}, {{kVariable, "42"}}, true, std::nullopt, 41,
       {"41", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"}},
      {"EnvFileComparesBytes", kTimeout, {{kVariable, "42"}}, {{kVariable, " 42"}}, true, std::nullopt, 42,
       {"42", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"}},
      {"ShellOverFile", kTimeout, {{kVariable, "42"}}, {}, false, 1000, 42, {"42", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"}},
      {"UnparsableShellValueStillNamed", kTimeout, {{kVariable, "soon"}}, {}, false, 1000, 1000,
       {"1000", "env var QUELMO_ROUTER_REQUEST_TIMEOUT_MS"}},
      {"BlankShellValueFallsThrough", kTimeout, {{kVariable, " \t\xC2\xA0"}}, {}, false, 1000, 1000,
       {"1000", "framework.toml at conf/other.toml"}},
      {"FileValueEqualToTheDefault", kTimeout, {}, {}, false, 300000, 300000, {"300000", "built-in default"}},
      {"FileValueNotInEffect", kTimeout, {}, {}, false, 1000, 2000, {"2000", "built-in default"}},
      {"BlankValueInBothIsTheEnvFiles", kTimeout, {{kVariable, " "}}, {{kVariable, " "}}, true, 1000, 1000,
       {"1000", ".env at /srv/app/.env"}},
      {"RowWithoutVariableIgnoresVariables", "runtime.max_extensions", {{"QUELMO_MAX_EXTENSIONS", "7"}},
       {{"QUELMO_MAX_EXTENSIONS", "7"}}, true, 7, 7, {"7", "framework.toml at conf/other.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool timeout = c.key == kTimeout;
    // Writes a value into whichever of the two settings the case's key names, so one table drives
    // both rows.
    auto set = [&](RuntimeConfig& config, std::uint64_t value) {
      if (timeout) {
        config.timeouts.router_request_ms = value;
      } else {
        config.max_extensions = value;
      }
    };
    RuntimeConfig effective;
    set(effective, c.effective);
    std::optional<RuntimeConfig> file_only;
    // The file-only configuration exists only when the case has a file value, and the config path
    // is passed under the same condition.
    if (c.file) {
      file_only.emplace();
      set(*file_only, *c.file);
    }
    const std::string text =
        render_effective_config(effective, true, file_only, RuntimeConfig{}, c.environment, c.env_entries,
                                c.file ? std::optional(config_path) : std::nullopt,
                                c.env_path_given ? std::optional(env_path) : std::nullopt);
    EXPECT_EQ(shown(text, c.key), c.expected);
  }
}

// The row shows only whether the key is set, never its value; empty and blank values count as
// unset.
TEST(EffectiveConfigTest, ShowsOnlyWhetherTheAdministratorKeyIsSet) {
  const std::string kKey = "QUELMO_ADMIN_API_KEY";
  struct Case {
    std::string name;
    Variables environment;
    Variables env_entries;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"Unset", {}, {}, {"<unset>", "built-in default"}},
      {"Empty", {{kKey, ""}}, {}, {"<unset>", "built-in default"}},
      {"WhiteSpace", {{kKey, " \t\xE3\x80\x80"}}, {}, {"<unset>", "built-in default"}},
      {"SetInTheShell", {{kKey, "quelmo_secret"}}, {}, {"<redacted, set>", "env var QUELMO_ADMIN_API_KEY"}},
      {"SetThroughTheEnvFile", {{kKey, "quelmo_secret"}}, {{kKey, "quelmo_secret"}}, {"<redacted, set>", ".env at /e/.env"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration file holds no key; its presence changes nothing.
    const std::string text = render_effective_config(RuntimeConfig{}, true, RuntimeConfig{}, RuntimeConfig{},
                                                     c.environment, c.env_entries, fs::path("framework.toml"),
                                                     fs::path("/e/.env"));
    EXPECT_EQ(shown(text, "admin_api_key"), c.expected);
    // Searching the whole text rather than the row checks that no other row or column carries the
    // value either.
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

// One non-ASCII value is the widest, so the output shows that padding counts characters. The value
// column is 20 characters wide, so in every other row "(source: " starts at byte 46 + 3 + 20 + 5 =
// 74, while the socket path's own row is 3 bytes longer.
TEST(EffectiveConfigTest, AlignsColumnsInCharacters) {
  RuntimeConfig effective;
  // 20 characters in 23 bytes: the longest value.
  effective.socket_path = "/run/\xC3\xBC\xC3\xBC\xC3\xBC/quelmo.sock";
  const std::string explained = render_effective_config(effective, true, std::nullopt, RuntimeConfig{}, {}, {},
                                                        std::nullopt, std::nullopt);
  const std::string plain = render_effective_config(effective, false, std::nullopt, RuntimeConfig{}, {}, {},
                                                    std::nullopt, std::nullopt);
  const auto explained_lines = lines_of(explained);
  const auto plain_lines = lines_of(plain);
  // Both modes give the same 40 rows; explaining adds a column, not rows.
  ASSERT_EQ(explained_lines.size(), 40U);
  ASSERT_EQ(plain_lines.size(), 40U);
  EXPECT_EQ(line_of(explained, "runtime.socket_path"),
            "runtime.socket_path                            = /run/\xC3\xBC\xC3\xBC\xC3\xBC/quelmo.sock     (source: "
            "built-in default)");
  EXPECT_EQ(line_of(explained, "auth.required"),
            "auth.required                                  = false                    (source: built-in default)");
  for (std::size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(plain_lines[i]);
    // Keys are ASCII, so " = " sits at the same byte in every row.
    EXPECT_EQ(plain_lines[i].find(" = "), 46U);
    // Every row but the socket path is ASCII, so its byte column is its character column.
    if (!plain_lines[i].starts_with("runtime.socket_path")) {
      EXPECT_EQ(explained_lines[i].find("(source: "), 74U);
    }
  }
}

}  // namespace
}  // namespace quelmo
