// The server's clock: seconds since 1970, UTC. Every rule that weighs time
// (expiries, leases, transfers, sessions, tokens) reads it here.
// A qz-server built with its tests (QZ_BUILD_TESTS) also honours
// QZ_SERVER_TEST_CLOCK_FILE: a file holding a whole number of seconds added to
// the system's time, read at every call, so that a test moves the clock past a
// lease's end instead of waiting for it. Other builds ignore the variable.
#pragma once

#include <cstdint>

namespace qzserver {

std::int64_t Now();

}  // namespace qzserver
