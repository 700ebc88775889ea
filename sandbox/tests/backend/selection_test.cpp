/*
 * Tests how a backend is picked: by name, automatically, and with fallback. named_backend maps a
 * name to a backend or to a SandboxBackendUnavailable error, and select_automatically tries
 * landlock, bubblewrap and docker in turn. choose_backend wraps selection so that a failure still
 * yields a usable unrestricted backend, plus errors that make enforce-mode runs refuse. Tool
 * availability is controlled by pointing PATH at a directory of small scripts.
 */
#include "agent_sandbox/backend/selection.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_sandbox/backend/landlock_backend.hpp"
#include "backend/automatic_selection.hpp"
#include "support/sandbox_testing.hpp"

namespace agent_sandbox::backend {
namespace {

using agent_proto::FrameworkErrorCode;
using policy::SandboxMode;
using test_support::debug_text;
using test_support::run_to_end;
using test_support::ScopedEnv;
using test_support::shell_request;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_program;

// A directory with stand-in programs of the given names, to put on PATH.
class Programs {
 public:
  // Writes a script that exits 0 under each name. An empty list gives an empty directory, which
  // hides every tool.
  explicit Programs(const std::vector<std::string>& names) {
    for (const auto& name : names) write_program(dir_.path() / name, "#!/usr/bin/sh\nexit 0\n");
  }
  // The directory as text, ready to be used as the whole PATH value.
  std::string path() const { return dir_.path().string(); }

 private:
  // Owns the directory, so it exists for as long as the Programs object and the PATH that points
  // at it.
  TempDir dir_;
};

// Names are exact and lower case: "Docker", "" and " auto" are unknown and are reported under
// backend 'unrestricted'. Seatbelt and appcontainer are refused on this host even with both tools
// on PATH. Unrestricted is granted with nothing on PATH, while bubblewrap and docker need their
// tool to be found.
TEST(SelectionTest, NamedBackendsOnThisHost) {
  const Programs both({"bwrap", "docker"});
  const Programs none({});
  struct Case {
    std::string_view name;
    std::string path;
    std::string backend;  // the debug text when chosen
    std::string refused;  // the message when refused
    std::string refused_kind;
  };
  const std::vector<Case> cases = {
      {"docker", both.path(), "DockerBackend", "", ""},
      {"docker", none.path(), "",
       "Sandbox backend 'docker' is unavailable: `docker` is not on PATH or daemon is unreachable", "docker"},
      {"bubblewrap", both.path(), "LinuxBubblewrapBackend", "", ""},
      {"bubblewrap", none.path(), "", "Sandbox backend 'bubblewrap' is unavailable: `bwrap` is not on PATH",
       "bubblewrap"},
      {"seatbelt", both.path(), "", "Sandbox backend 'seatbelt' is unavailable: Seatbelt is macOS-only", "seatbelt"},
      {"appcontainer", both.path(), "",
       "Sandbox backend 'appcontainer' is unavailable: AppContainer requires Windows and the optional build feature "
       "`windows-sandbox`",
       "appcontainer"},
      {"unrestricted", none.path(), "UnrestrictedBackend", "", ""},
      {"Docker", both.path(), "", "Sandbox backend 'unrestricted' is unavailable: unknown backend 'Docker'",
       "unrestricted"},
      {"", both.path(), "", "Sandbox backend 'unrestricted' is unavailable: unknown backend ''", "unrestricted"},
      {" auto", both.path(), "", "Sandbox backend 'unrestricted' is unavailable: unknown backend ' auto'",
       "unrestricted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with PATH " + c.path);
    const ScopedEnv path("PATH", c.path);
    auto chosen = named_backend(c.name);
    if (!c.backend.empty()) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
      EXPECT_EQ(debug_text(**chosen), c.backend);
      continue;
    }
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().code, FrameworkErrorCode::SandboxBackendUnavailable);
    EXPECT_EQ(chosen.error().message, c.refused);
    // The refused kind is checked through the "backend" detail, not parsed from the message.
    EXPECT_EQ(chosen.error().details->at("backend"), c.refused_kind);
  }
}

// Which branch runs depends on the host kernel. PATH is emptied so that neither result can come
// from bwrap or docker.
TEST(SelectionTest, LandlockFollowsTheKernel) {
  const Programs none({});
  const ScopedEnv path("PATH", none.path());
  auto landlock = named_backend("landlock");
  auto automatic = named_backend("auto");
  if (LinuxLandlockBackend::is_available()) {
    ASSERT_TRUE(landlock.has_value());
    EXPECT_EQ((*landlock)->kind(), BackendKind::landlock);
    // Neither "bwrap" nor "docker" is looked at.
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ((*automatic)->kind(), BackendKind::landlock);
  } else {
    ASSERT_FALSE(landlock.has_value());
    EXPECT_EQ(landlock.error().message,
              "Sandbox backend 'landlock' is unavailable: Linux kernel < 5.13 or Landlock not enabled");
  }
}

// The first argument gives the Landlock verdict directly, so the order can be tested on any
// kernel: landlock if allowed, else bwrap, else docker, else an error filed under unrestricted.
TEST(SelectionTest, AutomaticOrderOfPreference) {
  const Programs both({"bwrap", "docker"});
  const Programs docker_only({"docker"});
  const Programs none({});
  struct Case {
    std::string_view name;
    bool landlock;
    std::string path;
    std::string backend;
  };
  const std::vector<Case> cases = {
      {"LandlockFirstWhateverIsInstalled", true, none.path(), "LinuxLandlockBackend"},
      {"LandlockBeforeBwrap", true, both.path(), "LinuxLandlockBackend"},
      {"BwrapBeforeDocker", false, both.path(), "LinuxBubblewrapBackend"},
      {"DockerWhenNoBwrap", false, docker_only.path(), "DockerBackend"},
      {"NothingLeft", false, none.path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv path("PATH", c.path);
    auto chosen = select_automatically(c.landlock, {});
    if (c.backend.empty()) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().message,
                "Sandbox backend 'unrestricted' is unavailable: no native sandbox available and `docker` is not on "
                "PATH");
      continue;
    }
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(debug_text(**chosen), c.backend);
  }
}

// A failed named choice still returns the unrestricted backend, but it records both the selection
// error and a cannot_confine error whose message appends the enforce-mode explanation. Two log
// lines are written, a warning for the fallback and an error for the refusal. Each has an "error"
// field holding the error text prefixed with its code in brackets.
TEST(SelectionTest, FailedSelectionFallsBackButNeverConfinesSilently) {
  const Programs none({});
  const ScopedEnv path("PATH", none.path());
  const agent_proto::test_support::LogCapture log;
  const BackendChoice choice = choose_backend("bubblewrap");
  ASSERT_NE(choice.backend, nullptr);
  EXPECT_EQ(debug_text(*choice.backend), "UnrestrictedBackend");
  ASSERT_TRUE(choice.selection_error.has_value());
  EXPECT_EQ(choice.selection_error->message, "Sandbox backend 'bubblewrap' is unavailable: `bwrap` is not on PATH");
  ASSERT_TRUE(choice.cannot_confine.has_value());
  EXPECT_EQ(choice.cannot_confine->code, FrameworkErrorCode::SandboxBackendUnavailable);
  EXPECT_EQ(choice.cannot_confine->message,
            "Sandbox backend 'bubblewrap' is unavailable: `bwrap` is not on PATH; mode \"enforce\" never runs a "
            "program unconfined: install bubblewrap, or set the sandbox mode to \"audit\" or \"bypass\" explicitly");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, agent_log::Level::warn);
  EXPECT_EQ(lines[0].target, "agent_sandbox::backend");
  EXPECT_EQ(lines[0].message,
            "Sandbox backend 'bubblewrap' unavailable; falling back to unrestricted (every sandboxed call will surface "
            "SandboxBackendUnavailable)");
  EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string, std::less<>>{
                                 {"error", "[SandboxBackendUnavailable] " + choice.selection_error->message}}));
  EXPECT_EQ(lines[1].level, agent_log::Level::error);
  EXPECT_EQ(lines[1].target, "agent_sandbox::backend");
  EXPECT_EQ(lines[1].message, "Sandbox cannot confine: runs in mode enforce are refused");
  EXPECT_EQ(lines[1].fields, (std::map<std::string, std::string, std::less<>>{
                                 {"error", "[SandboxBackendUnavailable] " + choice.cannot_confine->message}}));

  // The fallback refuses enforce with exactly the cannot_confine error, yet still runs bypass
  // requests.
  auto enforce = run_to_end(choice.backend->spawn(shell_request("echo ran")));
  ASSERT_TRUE(enforce.has_value());
  ASSERT_FALSE(enforce->has_value());
  EXPECT_EQ(enforce->error(), *choice.cannot_confine);
  auto bypass = run_to_end(choice.backend->spawn(shell_request("echo ran", SandboxMode::bypass)));
  ASSERT_TRUE(bypass.has_value());
  ASSERT_TRUE(bypass->has_value());
  EXPECT_EQ((*bypass)->stdout_bytes, "ran\n");
}

// A backend that can confine carries no errors, and unrestricted chosen by name is not treated as
// a failure to confine.
TEST(SelectionTest, ChoiceSaysWhetherItCanConfine) {
  const Programs bwrap({"bwrap"});
  const Programs none({});
  {
    const ScopedEnv path("PATH", bwrap.path());
    const BackendChoice confining = choose_backend("bubblewrap");
    EXPECT_EQ(confining.backend->kind(), BackendKind::bubblewrap);
    EXPECT_FALSE(confining.selection_error.has_value());
    EXPECT_FALSE(confining.cannot_confine.has_value());
    const BackendChoice unrestricted = choose_backend("unrestricted");
    EXPECT_EQ(unrestricted.backend->kind(), BackendKind::unrestricted);
    EXPECT_FALSE(unrestricted.cannot_confine.has_value());
  }
  // Landlock chosen with bwrap hidden is a successful selection that still cannot confine. Its
  // cannot_confine error is the same one the backend itself returns for enforce mode.
  if (LinuxLandlockBackend::is_available()) {
    const ScopedEnv path("PATH", none.path());
    const BackendChoice landlock = choose_backend("landlock");
    EXPECT_EQ(landlock.backend->kind(), BackendKind::landlock);
    EXPECT_FALSE(landlock.selection_error.has_value());
    ASSERT_TRUE(landlock.cannot_confine.has_value());
    EXPECT_EQ(*landlock.cannot_confine, LinuxLandlockBackend::enforce_without_bwrap());
  }
}

}  // namespace
}  // namespace agent_sandbox::backend
