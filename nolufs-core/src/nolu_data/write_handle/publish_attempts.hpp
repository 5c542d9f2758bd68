#pragma once
// How often a file operation's ApplyOps call is tried: under the client's
// retry policy, or once (for a caller that retries on its own schedule and
// must not hold the change write lock for the client's whole budget).

namespace nolu::core {

enum class PublishAttempts : bool { Retried, One };

}  // namespace nolu::core
