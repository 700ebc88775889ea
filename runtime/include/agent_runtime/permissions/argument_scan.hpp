#pragma once

// Finding the references in the arguments of a call. Every string is classified on its own,
// with the name of the object member it was found under as its key; a string yields at most
// one reference:
// 1. a URL: with its ASCII letters lower-cased, it begins with "https://", "http://", "wss://",
//    "ws://", "ftp://" or "ssh://"; the authority is what follows, up to the first "/", "\",
//    "?" or "#"; everything up to and including its last "@" is dropped, and the host is what
//    precedes the first ":" of the rest. A non-empty host is a network reference; an empty one
//    lets the string go on to step 2 unchanged. A URL written inside other text is not one;
// 2. "${NAME}" or "$NAME", where NAME begins with "A"-"Z" or "_" and goes on with "A"-"Z",
//    "0"-"9" and "_": an env_var reference to NAME, under any key;
// 3. under a path key ("dir", "cwd", "path", "file", "paths", "filename", "filepath",
//    "file_path", "directory", "working_dir", in any ASCII case), a string that contains "/" or
//    "\" or begins with "~": an fs_path reference to the string as written;
// 4. under a host key ("url", "urls", "host", "hosts", "hostname", "hostnames", "domain",
//    "domains", "endpoint", "endpoints", in any ASCII case), a string that `parse_bare_host`
//    accepts: a network reference to its host.
// Anything else (empty strings included) is no reference. Strings that are not classified are
// ignored, never reported.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_runtime/permissions/reference.hpp"

namespace agent_runtime::permissions {

// The deepest nesting of arrays and objects that a scan walks: the bound of every JSON read
// from outside.
inline constexpr std::size_t kMaxScanNesting = agent_proto::json::kMaxNesting;

// A member that a scan does not read: in any object of the scanned value, a member of this
// name whose value is exactly this one (`agent_proto::json::exact_equal`) is skipped whole. How a run
// marks the part of its input that records where the work came from rather than what the callee
// is asked to reach: a webhook delivery's request line and headers.
struct UncheckedMember {
  std::string name;
  agent_proto::Json value;
};
using UncheckedMembers = std::vector<UncheckedMember>;

// Scans `value`, found under the member name `key` (none at the top level), appending the
// references it holds to `found` in scan order: an array's elements in order, each under the
// array's own key; an object's members in ascending byte order of their names, each under its
// name, except the members that `unchecked` names with their exact values; a string classified
// as the header says; null, booleans and numbers nothing. Returns false, with `found` holding
// the references met so far, when `value` nests arrays and objects more than 128 deep (counting
// `value` itself as the first level), so that a value too deep to walk is never taken for one
// without references. Recurses once per level. Pure.
[[nodiscard]] bool walk(const agent_proto::Json& value, std::optional<std::string_view> key,
                        std::vector<Reference>& found, std::span<const UncheckedMember> unchecked = {});

// The host of a bare host text (a host key's value that is not a URL), in lower case, or none:
// trimmed of white space at both ends; refused when empty, when it still holds white space, "/"
// or "\"; "[" starts a bracketed address, whose host is the text up to the first "]" (refused
// when there is none or nothing is between); a text with two or more ":" is a bare IPv6 address
// and its own host; otherwise the host is the text before the ":" (all of it without one),
// refused when empty or when it holds no "." and is not "localhost" in any case. Ports and
// brackets are never part of the host; no other character is removed. Pure.
[[nodiscard]] std::optional<std::string> parse_bare_host(std::string_view text);

}  // namespace agent_runtime::permissions
