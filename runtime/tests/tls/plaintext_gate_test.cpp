/*
 * Tests the two gates checked against the configured listening host. The plaintext gate refuses a
 * non-loopback host without TLS unless the override variable is active. The authentication gate
 * refuses a non-loopback host when authentication is not required. Loopback is judged after
 * trimming ASCII and Unicode blanks, and admits localhost in any case, 127.x.x.x addresses and
 * ::1. A refusal is an error text that quotes the host exactly as configured; the helpers build
 * the expected texts, and first_refusal chains the two gates.
 */
#include "agent_runtime/tls/plaintext_gate.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox_testing.hpp"

namespace agent_runtime::tls {
namespace {

using agent_sandbox::test_support::ScopedEnv;

// The exact plaintext refusal text; the host goes in untrimmed, so cases with blanks expect them
// inside the quotes.
std::string plaintext_refusal(const std::string& host) {
  return "websocket_host = '" + host +
         "' (top-level in framework.toml) is non-loopback but [tls].enabled = false. Either set [tls].enabled = "
         "true (with cert_path / key_path) or, only if you accept the risk, set the env var "
         "QUELMO_ALLOW_PLAINTEXT=1.";
}

// The exact authentication refusal text, built the same way around the untrimmed host.
std::string auth_refusal(const std::string& host) {
  return "websocket_host = '" + host +
         "' is non-loopback but [auth] required = false: every remote peer would get the admin local-dev "
         "principal. Set [auth] required = true (env: QUELMO_AUTH_REQUIRED=true).";
}

// The refusal text, or none when allowed.
std::optional<std::string> refusal_of(const std::expected<void, std::string>& outcome) {
  // An allowed outcome maps to nullopt, so each case compares one optional against its expected
  // refusal.
  if (outcome) return std::nullopt;
  return outcome.error();
}

TEST(PlaintextGateTest, LoopbackBindTrimsThenKnowsOnlyLocalhostAndLoopbackAddresses) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // Trimming removes ASCII blanks, CR/LF and Unicode spaces such as the no-break and ideographic
  // ones, but nothing else: brackets, a port suffix, an inner space, the IPv4-mapped form and the
  // wildcard addresses all stay non-loopback, while any 127.x.x.x address counts.
  const std::vector<Case> cases = {
      {"  LocalHost\t", true},
      {"\u00a0localhost\u3000", true},
      {"\n127.0.0.1\r\n", true},
      {"127.8.9.10", true},
      {"::1", true},
      {" ::1 ", true},
      {"[::1]", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:127.0.0.1", false},
      {"localhost.localdomain", false},
      {"local host", false},
      {"127.0.0.1:9000", false},
      {"192.168.1.10", false},
      // A zero-width space is not white space: the text is not "localhost".
      {"\u200blocalhost", false},
      {"", false},
      {" \t ", false},
  };
  // An empty host, or one that trims to empty, gives false, so the gates treat it as remote.
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.host + "'");
    EXPECT_EQ(is_loopback_bind(c.host), c.loopback);
  }
}

TEST(PlaintextGateTest, OverrideTakesOnlyTheFourWordsInAnyCase) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool active;
  };
  // The override takes true, yes, 1 and on in any case, with blanks trimmed; the whole trimmed
  // text must be the word, so "yes please" fails, and bytes that are not valid UTF-8 leave it
  // inactive.
  const std::vector<Case> cases = {
      {"Unset", std::nullopt, false},
      {"Empty", "", false},
      {"Blank", "  \t ", false},
      {"TrueWithBlanks", "  TRUE  ", true},
      {"Yes", "Yes", true},
      {"One", "1", true},
      {"On", "oN", true},
      {"UnicodeBlanks", "\u00a0true\u2003", true},
      {"Zero", "0", false},
      {"False", "false", false},
      {"Y", "y", false},
      {"Enabled", "enabled", false},
      {"Two", "2", false},
      {"WordWithinText", "yes please", false},
      {"NotUtf8", "yes\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable holds the case's value, or is unset for nullopt, while the call runs.
    const ScopedEnv variable(std::string(kPlaintextOverrideVariable), c.value);
    EXPECT_EQ(plaintext_override_active_with(), c.active);
  }
}

TEST(PlaintextGateTest, APlainListenerOffLoopbackNeedsTheOverride) {
  struct Case {
    std::string host;
    bool tls_in_use;
    bool override_active;
    std::optional<std::string> refusal;
  };
  // Either TLS or the override lifts the plaintext gate; a loopback host passes with neither.
  const std::vector<Case> cases = {
      {"0.0.0.0", false, false, plaintext_refusal("0.0.0.0")},
      {"0.0.0.0", false, true, std::nullopt},
      {"0.0.0.0", true, false, std::nullopt},
      {"example.com", true, true, std::nullopt},
      {"127.0.0.1", false, false, std::nullopt},
      {" localhost ", false, false, std::nullopt},
      {"::1", false, false, std::nullopt},
      // The message holds the host as configured, blanks and all.
      {" 10.1.2.3 ", false, false, plaintext_refusal(" 10.1.2.3 ")},
      {"[::1]", false, false, plaintext_refusal("[::1]")},
      {"", false, false, plaintext_refusal("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.host + "' tls=" + std::to_string(c.tls_in_use) +
                 " override=" + std::to_string(c.override_active));
    EXPECT_EQ(refusal_of(enforce_plaintext_gate(c.host, c.tls_in_use, c.override_active)), c.refusal);
  }
}

TEST(PlaintextGateTest, AListenerOffLoopbackNeedsAuthentication) {
  struct Case {
    std::string host;
    bool auth_required;
    std::optional<std::string> refusal;
  };
  // The authentication gate takes no TLS input: only a loopback host, after the same trimming, or
  // auth_required lets it pass.
  const std::vector<Case> cases = {
      {"0.0.0.0", false, auth_refusal("0.0.0.0")},
      {"0.0.0.0", true, std::nullopt},
      {"quelmo.example.com", false, auth_refusal("quelmo.example.com")},
      {" 10.1.2.3 ", false, auth_refusal(" 10.1.2.3 ")},
      {"127.0.0.1", false, std::nullopt},
      {" LOCALHOST ", false, std::nullopt},
      {"::1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.host + "' auth_required=" + std::to_string(c.auth_required));
    EXPECT_EQ(refusal_of(enforce_auth_gate(c.host, c.auth_required)), c.refusal);
  }
}

// The two gates as the server start applies them before it binds: plaintext first, then
// authentication; the first refusal stops it.
std::optional<std::string> first_refusal(const std::string& host, bool tls_in_use, bool override_active,
                                         bool auth_required) {
  // A plaintext refusal returns here, so the authentication gate is reached only when the first
  // gate passes.
  if (auto refused = refusal_of(enforce_plaintext_gate(host, tls_in_use, override_active))) return refused;
  return refusal_of(enforce_auth_gate(host, auth_required));
}

TEST(PlaintextGateTest, WhatTlsOrTheOverrideLetsThroughStillNeedsAuthentication) {
  struct Case {
    std::string name;
    std::string host;
    bool tls_in_use;
    bool override_active;
    bool auth_required;
    std::optional<std::string> refusal;
  };
  // With authentication off, TLS or the override only swaps the plaintext refusal for the
  // authentication one; a loopback host needs none of the three.
  const std::vector<Case> cases = {
      {"OverrideWithoutAuth", "0.0.0.0", false, true, false, auth_refusal("0.0.0.0")},
      {"TlsWithoutAuth", "0.0.0.0", true, false, false, auth_refusal("0.0.0.0")},
      {"TlsAndOverrideWithoutAuth", "0.0.0.0", true, true, false, auth_refusal("0.0.0.0")},
      {"OverrideWithAuth", "0.0.0.0", false, true, true, std::nullopt},
      {"TlsWithAuth", "0.0.0.0", true, false, true, std::nullopt},
      // Neither lifted: the plaintext refusal comes first.
      {"NeitherWithoutAuth", "0.0.0.0", false, false, false, plaintext_refusal("0.0.0.0")},
      {"NeitherWithAuth", "0.0.0.0", false, false, true, plaintext_refusal("0.0.0.0")},
      {"LoopbackWithoutAnything", "127.0.0.1", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_refusal(c.host, c.tls_in_use, c.override_active, c.auth_required), c.refusal);
  }
}

}  // namespace
}  // namespace agent_runtime::tls
