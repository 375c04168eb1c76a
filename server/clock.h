// The server's clock: seconds since 1970, UTC. Every rule that weighs time
// (expiries, leases, transfers, sessions, tokens) reads it here.
#pragma once

#include <cstdint>
#include <ctime>

namespace qzserver {

inline std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace qzserver
