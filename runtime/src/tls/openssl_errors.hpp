#pragma once

// OpenSSL reports why a call failed on an error queue of the calling thread; the TLS module
// turns what is queued into the cause text of its errors.

#include <string>

namespace agent_runtime::tls {

// The reasons queued on OpenSSL's error queue of the calling thread, oldest first, joined by
// "; " ("key values mismatch", "ee key too small"), and takes them off the queue; "no reason
// given" when the queue is empty.
[[nodiscard]] std::string take_openssl_errors();

}  // namespace agent_runtime::tls
