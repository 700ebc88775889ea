/*
 * Tests how the permission check reads tool and worker arguments: walk scans a parsed JSON value
 * and appends every reference it finds, and check_arguments tests each reference against the
 * declared list of its kind, answering with the first refusal. The tables feed every case through
 * both, so what is found and what is refused are checked together. Per the cases, URLs count under
 * any key, bare hosts only under keys such as host or domain, paths only under keys such as path,
 * File or working_dir, and $NAME or ${NAME} references under any key. Further tests cover the
 * nesting bound, members skipped by exact value, and parse_bare_host on its own.
 */
#include "agent_runtime/permissions/check_arguments.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/permissions/argument_scan.hpp"

namespace agent_runtime::permissions {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Permissions;

using Strings = std::vector<std::string>;

// Builds declared permissions in the aggregate's order: file paths, network hosts, then
// environment variables. Omitted lists are empty.
Permissions declared(Strings fs_paths, Strings network = {}, Strings env_vars = {}) {
  return Permissions{std::move(fs_paths), std::move(network), std::move(env_vars)};
}

// Expected references of one kind each, holding the value as walk reports it, e.g. a host already
// lower-cased and without its port.
Reference path(std::string value) { return Reference{ReferenceKind::fs_path, std::move(value)}; }
Reference host(std::string value) { return Reference{ReferenceKind::network, std::move(value)}; }
Reference env(std::string value) { return Reference{ReferenceKind::env_var, std::move(value)}; }

// A refusal as `check_arguments` words it for the subject "tool.fetch".
struct Refusal {
  std::string message;
  Json details;
};

// The message quotes the value in single quotes, and the details carry only the declared list of
// the refused kind: a refused host lists the network entries, never the paths.
Refusal refused(std::string_view kind, std::string value, Strings list) {
  return Refusal{"tool.fetch references " + std::string(kind) + " '" + value + "' outside declared permissions",
                 Json{{"subject", "tool.fetch"}, {"kind", kind}, {"value", value}, {"declared", list}}};
}

// One table row. found lists the references in the order walk appends them.
struct Case {
  std::string_view name;
  std::string arguments;  // JSON text
  Permissions permissions;
  std::vector<Reference> found;
  std::optional<Refusal> refusal;  // none when the call is allowed
};

TEST(CheckArgumentsTest, FindsReferencesAndTestsThemAgainstTheDeclaredLists) {
  // 4001 bytes: a slash and 4000 'a's with no 'b'. The ten-star pattern of PathologicalPattern can
  // never match it, because every way of spreading the 'a's over the stars fails at the final 'b',
  // so the row expects a refusal.
  const std::string long_path = "/" + std::string(4000, 'a');
  const std::vector<Case> cases = {
      // URLs: scheme in any case, user part dropped, host lower-cased without port or path.
      {"UrlHostAlone", R"({"url": "HTTPS://Admin@Api.Example.COM:8443/v1/items?q=1"})",
       declared({}, {"api.example.com"}), {host("api.example.com")}, std::nullopt},
      {"UrlOutsideDeclaredHosts", R"({"url": "https://evil.example.org/x"})", declared({}, {"api.example.com"}),
       {host("evil.example.org")}, refused("network", "evil.example.org", {"api.example.com"})},
      {"UrlUnderAnyKey", R"({"note": "ssh://git@github.com:22/repo"})", declared({}, {"github.com"}),
       {host("github.com")}, std::nullopt},
      {"UrlFtpAndWebSocketSchemes", R"({"a": "ftp://files.example.com", "b": "wss://live.example.com/feed"})",
       declared({}, {"*.example.com"}), {host("files.example.com"), host("live.example.com")}, std::nullopt},
      {"AtInThePathDoesNotMoveTheHost", R"({"url": "https://evil.example.org/x@api.example.com"})",
       declared({}, {"api.example.com"}), {host("evil.example.org")},
       refused("network", "evil.example.org", {"api.example.com"})},
      {"AtInTheQueryDoesNotMoveTheHost", R"({"url": "https://evil.example.org?next=a@api.example.com"})",
       declared({}, {"api.example.com"}), {host("evil.example.org")},
       refused("network", "evil.example.org", {"api.example.com"})},
      {"BackslashEndsTheAuthority", R"({"url": "https://evil.example.org\\@api.example.com"})",
       declared({}, {"api.example.com"}), {host("evil.example.org")},
       refused("network", "evil.example.org", {"api.example.com"})},
      {"LastAtOfTheAuthorityEndsTheUser", R"({"url": "http://a@api.example.com@evil.example.org/"})",
       declared({}, {"api.example.com"}), {host("evil.example.org")},
       refused("network", "evil.example.org", {"api.example.com"})},
      {"UrlInsideASentenceIsNone", R"({"url": "see https://evil.example.org for more"})", declared({}), {},
       std::nullopt},
      {"UrlWithoutHostIsReadAsAPath", R"({"path": "http:///etc/passwd"})", declared({"/etc/*"}),
       {path("http:///etc/passwd")}, refused("fs_path", "http:///etc/passwd", {"/etc/*"})},
      // Bare hosts under host keys.
      {"HostWithPort", R"({"host": "db.example.com:5432"})", declared({}, {"db.example.com"}),
       {host("db.example.com")}, std::nullopt},
      {"HostWithoutDotIsNone", R"({"host": "intranet"})", declared({}), {}, std::nullopt},
      {"LocalhostInCapitalsWithPort", R"({"Hostname": "LOCALHOST:8080"})", declared({}, {"localhost"}),
       {host("localhost")}, std::nullopt},
      {"BracketedIpv6WithPort", R"({"endpoint": "[fe80::1]:443"})", declared({}, {"fe80::1"}), {host("fe80::1")},
       std::nullopt},
      {"BareIpv6", R"({"hosts": ["::1"]})", declared({}, {"localhost"}), {host("::1")},
       refused("network", "::1", {"localhost"})},
      {"HostWithBlankIsNone", R"({"domain": "example .com"})", declared({}), {}, std::nullopt},
      {"HostTrimmed", R"({"domain": "  Example.com\t"})", declared({}, {"example.com"}), {host("example.com")},
       std::nullopt},
      {"HostWithSlashIsNone", R"({"host": "example.com/x"})", declared({}), {}, std::nullopt},
      {"HostUnderOtherKeyIsNone", R"({"server": "db.example.com"})", declared({}), {}, std::nullopt},
      // Paths under path keys.
      {"FileNameWithoutSlashIsNone", R"({"path": "report.txt"})", declared({}), {}, std::nullopt},
      {"RelativePathWithSlash", R"({"path": "data/report.txt"})", declared({"data/*"}), {path("data/report.txt")},
       std::nullopt},
      {"TildeUnderCapitalisedKey", R"({"File": "~notes"})", declared({"/home/*"}), {path("~notes")},
       refused("fs_path", "~notes", {"/home/*"})},
      {"BackslashMakesAPath", R"({"working_dir": "C:\\work"})", declared({"C:\\work"}), {path("C:\\work")},
       std::nullopt},
      {"PathUnderOtherKeyIsNone", R"({"target": "/etc/passwd"})", declared({}), {}, std::nullopt},
      {"ArrayElementsKeepTheKey", R"({"paths": ["/data/a.csv", "/srv/b.csv"]})", declared({"/data/*"}),
       {path("/data/a.csv"), path("/srv/b.csv")}, refused("fs_path", "/srv/b.csv", {"/data/*"})},
      {"TopLevelPathIsNone", R"("/etc/passwd")", declared({}), {}, std::nullopt},
      {"TopLevelArrayPathIsNone", R"(["/etc/passwd", "https://evil.example.org"])", declared({}),
       {host("evil.example.org")}, refused("network", "evil.example.org", {})},
      // Environment variable references under any key.
      {"DollarName", R"({"x": "$API_TOKEN_2"})", declared({}, {}, {"API_TOKEN_2"}), {env("API_TOKEN_2")},
       std::nullopt},
      {"BracedName", R"({"x": "${_HOME}"})", declared({}, {}, {"HOME"}), {env("_HOME")},
       refused("env_var", "_HOME", {"HOME"})},
      {"NotVariableReferences", R"({"a": "$home", "b": "${}", "c": "$", "d": "$1ABC", "e": "${HOME", "f": "$HOME}"})",
       declared({}), {}, std::nullopt},
      {"OtherVariableRefused", R"({"x": "$PATH"})", declared({}, {}, {"HOME"}), {env("PATH")},
       refused("env_var", "PATH", {"HOME"})},
      {"VariableNamesAreCaseSensitive", R"({"x": "$HOME"})", declared({}, {}, {"Home"}), {env("HOME")},
       refused("env_var", "HOME", {"Home"})},
      {"EmptyStringsAndOtherValues", R"({"path": "", "n": 3, "b": true, "z": null})", declared({}), {}, std::nullopt},
      // Path patterns.
      {"NoDeclaredPaths", R"({"path": "/data/a"})", declared({}), {path("/data/a")},
       refused("fs_path", "/data/a", {})},
      {"StarCrossesSlashes", R"({"path": "/data/x/y/z.csv"})", declared({"/data/*"}), {path("/data/x/y/z.csv")},
       std::nullopt},
      {"PatternIsWholeAndCaseSensitive", R"({"path": "/Data/x"})", declared({"/data/*"}), {path("/Data/x")},
       refused("fs_path", "/Data/x", {"/data/*"})},
      {"InvalidPatternAllowsItself", R"({"paths": ["/data/[x", "/data/x"]})", declared({"/data/[x"}),
       {path("/data/[x"), path("/data/x")}, refused("fs_path", "/data/x", {"/data/[x"})},
      {"DoubleStarZeroComponents", R"({"path": "/data/x"})", declared({"/data/**/x"}), {path("/data/x")},
       std::nullopt},
      {"DoubleStarOneComponent", R"({"path": "/data/a/x"})", declared({"/data/**/x"}), {path("/data/a/x")},
       std::nullopt},
      {"DoubleStarSeveralComponents", R"({"path": "/data/a/b/c/x"})", declared({"/data/**/x"}),
       {path("/data/a/b/c/x")}, std::nullopt},
      {"DoubleStarEndsAtASeparator", R"({"path": "/data/ax"})", declared({"/data/**/x"}), {path("/data/ax")},
       refused("fs_path", "/data/ax", {"/data/**/x"})},
      {"PathologicalPattern", R"({"path": ")" + long_path + R"("})", declared({"/a*a*a*a*a*a*a*a*a*a*b"}),
       {path(long_path)}, refused("fs_path", long_path, {"/a*a*a*a*a*a*a*a*a*a*b"})},
      // Parent components.
      {"ParentEscapesAPattern", R"({"path": "/data/../etc/shadow"})", declared({"/data/*"}),
       {path("/data/../etc/shadow")}, refused("fs_path", "/data/../etc/shadow", {"/data/*"})},
      {"TrailingParent", R"({"path": "/data/.."})", declared({"/data/*"}), {path("/data/..")},
       refused("fs_path", "/data/..", {"/data/*"})},
      {"LeadingRelativeParent", R"({"path": "../data/x"})", declared({"*/data/x", "../data/x"}), {path("../data/x")},
       refused("fs_path", "../data/x", {"*/data/x", "../data/x"})},
      {"DotsInsideANameAreNoParent", R"({"path": "/data/..x/a..b"})", declared({"/data/*"}),
       {path("/data/..x/a..b")}, std::nullopt},
      {"CurrentComponentIsKept", R"({"path": "/data/./x"})", declared({"/data/*"}), {path("/data/./x")},
       std::nullopt},
      {"DoubleStarAllowsEveryPath", R"({"path": "/data/../etc/shadow"})", declared({"/srv/*", "**"}),
       {path("/data/../etc/shadow")}, std::nullopt},
      {"StarAllowsEveryPath", R"({"path": "../x"})", declared({"*"}), {path("../x")}, std::nullopt},
      {"DoubleStarSlashStarAllowsEveryPath", R"({"path": "~/../x"})", declared({"**/*"}), {path("~/../x")},
       std::nullopt},
      // Hosts.
      {"NoDeclaredHosts", R"({"url": "https://example.com"})", declared({}), {host("example.com")},
       refused("network", "example.com", {})},
      {"AnyHost", R"({"url": "https://anything.example"})", declared({}, {"*"}), {host("anything.example")},
       std::nullopt},
      {"WildcardNeedsALabel", R"({"host": "example.com"})", declared({}, {"*.example.com"}), {host("example.com")},
       refused("network", "example.com", {"*.example.com"})},
      {"WildcardAllowsSeveralLabels", R"({"host": "a.b.EXAMPLE.com"})", declared({}, {"*.Example.COM"}),
       {host("a.b.example.com")}, std::nullopt},
      {"WildcardNeedsTheDot", R"({"host": "badexample.com"})", declared({}, {"*.example.com"}),
       {host("badexample.com")}, refused("network", "badexample.com", {"*.example.com"})},
      {"EntriesComparedWithoutCase", R"({"host": "api.example.com"})", declared({}, {"API.Example.com"}),
       {host("api.example.com")}, std::nullopt},
      // Order: members by name, byte by byte; the first refusal wins.
      {"FirstRefusalInNameOrder", R"({"zeta": {"path": "/etc/x"}, "Zeta": {"url": "https://evil.example.org"}})",
       declared({}, {}), {host("evil.example.org"), path("/etc/x")}, refused("network", "evil.example.org", {})},
      {"AllowedBeforeRefused", R"({"b": {"path": "/etc/x"}, "a": {"url": "https://ok.example.com"}})",
       declared({"/data/*"}, {"ok.example.com"}), {host("ok.example.com"), path("/etc/x")},
       refused("fs_path", "/etc/x", {"/data/*"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is parsed once, and the same value goes to walk and to check_arguments.
    const Json arguments = Json::parse(c.arguments);
    // In the host rows, "*" allows any host, while "*.example.com" needs at least one label before
    // ".example.com" and allows several. Entries compare without case.
    std::vector<Reference> found;
    // walk is started with std::nullopt and must report success, since no row nests past the
    // bound. TopLevelPathIsNone shows that a top-level string is then not taken as a path.
    EXPECT_TRUE(walk(arguments, std::nullopt, found));
    // In the variable rows, a name of upper-case letters, digits and underscores that does not
    // start with a digit is read. It must close its brace and make up the whole string, and it
    // compares with case.
    EXPECT_EQ(found, c.found);
    // check_arguments runs its own scan. In FirstRefusalInNameOrder the refusal for
    // evil.example.org wins because "Zeta" sorts before "zeta" byte by byte, even though the path
    // under "zeta" is refused too.
    const auto checked =
        check_arguments(arguments, c.permissions, FrameworkErrorCode::ToolPermissionDenied, "tool.fetch");
    if (!c.refusal) {
      // The streamed refusal text is built only when the expectation fails, so an unexpected
      // refusal shows up in the failure.
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below read error(), which needs a refusal.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code, FrameworkErrorCode::ToolPermissionDenied);
    EXPECT_EQ(checked.error().message, c.refusal->message);
    EXPECT_EQ(checked.error().details, c.refusal->details);
    // Each refusal in the table is marked not retryable.
    EXPECT_FALSE(checked.error().retryable);
  }
}

// The code and subject in a refusal come from the caller. Here "cwd" is read as a path key, and
// the details list both declared paths in their given order.
TEST(CheckArgumentsTest, RefusalCarriesTheCallersCodeAndSubject) {
  const Json arguments = Json{{"cwd", "/srv/app"}};
  const auto checked = check_arguments(arguments, declared({"/data/*", "/tmp/*"}),
                                       FrameworkErrorCode::WorkerPermissionDenied, "worker.summarise");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code, FrameworkErrorCode::WorkerPermissionDenied);
  EXPECT_EQ(checked.error().message, "worker.summarise references fs_path '/srv/app' outside declared permissions");
  EXPECT_EQ(checked.error().details, (Json{{"subject", "worker.summarise"},
                                           {"kind", "fs_path"},
                                           {"value", "/srv/app"},
                                           {"declared", Strings{"/data/*", "/tmp/*"}}}));
}

// {"a": {"a": ... {"path": "/etc/x"}}} with `levels` objects in all.
Json nested_objects(std::size_t levels, const Json& innermost) {
  Json value = innermost;
  // Each pass wraps the value in one more {"a": ...}, levels - 1 times in all, so levels counts
  // the innermost object: 3 gives {"a": {"a": {"path": ...}}}, and 0 or 1 gives the innermost
  // alone.
  for (std::size_t i = 1; i < levels; ++i) value = Json{{"a", std::move(value)}};
  return value;
}

TEST(CheckArgumentsTest, ArgumentsNestedPastTheBoundAreRefusedWhole) {
  const Json leaf = Json{{"path", "/data/x"}};
  std::vector<Reference> found;
  // Exactly kMaxScanNesting objects are still scanned in full, and the path is allowed.
  EXPECT_TRUE(walk(nested_objects(kMaxScanNesting, leaf), std::nullopt, found));
  EXPECT_EQ(found, std::vector<Reference>{path("/data/x")});
  EXPECT_TRUE(check_arguments(nested_objects(kMaxScanNesting, leaf), declared({"/data/*"}),
                              FrameworkErrorCode::ToolPermissionDenied, "tool.fetch")
                  .has_value());

  found.clear();
  // One object more makes walk answer false, and no reference is gathered from the deeper part.
  EXPECT_FALSE(walk(nested_objects(kMaxScanNesting + 1, leaf), std::nullopt, found));
  EXPECT_TRUE(found.empty());
  // check_arguments refuses the whole call with the caller's code even though the only path would
  // be allowed. The message gives the bound as 128, and the details hold only the subject.
  const auto deep = check_arguments(nested_objects(kMaxScanNesting + 1, leaf), declared({"/data/*"}),
                                    FrameworkErrorCode::ToolPermissionDenied, "tool.fetch");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, FrameworkErrorCode::ToolPermissionDenied);
  EXPECT_EQ(deep.error().message, "tool.fetch arguments nest deeper than 128 levels");
  EXPECT_EQ(deep.error().details, (Json{{"subject", "tool.fetch"}}));

  // A refusal met before the part too deep to scan is the one reported.
  const Json mixed =
      Json{{"a", Json{{"url", "https://evil.example.org"}}}, {"b", nested_objects(kMaxScanNesting, leaf)}};
  // Member "a" is scanned before "b", so its refused host is reported before the scan reaches the
  // nesting that is too deep.
  const auto first =
      check_arguments(mixed, declared({"/data/*"}), FrameworkErrorCode::ToolPermissionDenied, "tool.fetch");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "tool.fetch references network 'evil.example.org' outside declared permissions");
}

// Members named with their exact values are not read, in any object of the arguments; a member
// of that name holding anything else, and everything beside it, is.
TEST(CheckArgumentsTest, UncheckedMembersAreSkippedOnlyWithTheirExactValues) {
  // Each entry names a member and the exact JSON value under which that member is skipped.
  const UncheckedMembers unchecked = {
      {"path", Json("/webhooks/orders")},
      {"headers", Json{{"host", "127.0.0.1:9100"}, {"x-retries", 3}}},
  };
  struct SkipCase {
    std::string_view name;
    std::string arguments;  // JSON text
    std::vector<Reference> found;
  };
  // OtherHeaders lacks "x-retries", so its headers object is not the exact value, and its host is
  // read without the port as 127.0.0.1. InArray shows that skipping also holds inside array
  // elements.
  const std::vector<SkipCase> cases = {
      {"AtTheTop", R"({"path":"/webhooks/orders","headers":{"host":"127.0.0.1:9100","x-retries":3}})", {}},
      {"Nested", R"({"request":{"path":"/webhooks/orders","headers":{"host":"127.0.0.1:9100","x-retries":3}}})", {}},
      {"InAnArray", R"([{"path":"/webhooks/orders"}])", {}},
      {"OtherPath", R"({"path":"/webhooks/other"})", {path("/webhooks/other")}},
      {"OtherHeaders", R"({"headers":{"host":"127.0.0.1:9100"}})", {host("127.0.0.1")}},
      // 3.0 is not exactly 3: the headers are read.
      {"InexactNumber", R"({"headers":{"host":"127.0.0.1:9100","x-retries":3.0}})", {host("127.0.0.1")}},
      {"SameValueUnderAnotherName", R"({"file":"/webhooks/orders"})", {path("/webhooks/orders")}},
      {"ContentBeside", R"({"path":"/webhooks/orders","body_json":{"url":"https://elsewhere.example/x"}})",
       {host("elsewhere.example")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reference> found;
    // The unchecked members go to walk as its fourth argument.
    EXPECT_TRUE(walk(Json::parse(c.arguments), std::nullopt, found, unchecked));
    EXPECT_EQ(found, c.found);
    const auto checked =
        check_arguments(Json::parse(c.arguments), declared({}), FrameworkErrorCode::WorkerPermissionDenied,
                        "worker.ingest", unchecked);
    // With nothing declared, any found reference is refused, so the call is allowed exactly when
    // walk found nothing.
    EXPECT_EQ(checked.has_value(), c.found.empty());
  }
}

TEST(ParseBareHostTest, AcceptsHostsAndRefusesOtherTexts) {
  struct HostCase {
    std::string_view text;
    std::optional<std::string> host;
  };
  const std::vector<HostCase> cases = {
      {"Example.COM", "example.com"},
      {"example.com:8080", "example.com"},
      {"localhost", "localhost"},
      {"LocalHost:1", "localhost"},
      {"[::1]", "::1"},
      {"[FE80::1]:80", "fe80::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"user@example.com", "user@example.com"},
      {"\xC2\xA0" "example.com\xE3\x80\x80", "example.com"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"intranet", std::nullopt},
      {"intranet:80", std::nullopt},
      {":80", std::nullopt},
      {"[]", std::nullopt},
      {"[::1", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com\xC2\xA0x", std::nullopt},
      {"example.com/", std::nullopt},
      {"example.com\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_bare_host(c.text), c.host);
  }
}

}  // namespace
}  // namespace agent_runtime::permissions
