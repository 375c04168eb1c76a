// The system's clock, shifted by the test clock's file in test builds.
#include "server/clock.h"

#include <ctime>

#ifdef QZ_SERVER_TEST_CLOCK
#include <cstdlib>
#include <fstream>
#endif

namespace qzserver {

std::int64_t Now() {
  auto now = static_cast<std::int64_t>(std::time(nullptr));
#ifdef QZ_SERVER_TEST_CLOCK
  if (const char* path = std::getenv("QZ_SERVER_TEST_CLOCK_FILE")) {
    std::ifstream in(path);
    long long shift = 0;
    if (in >> shift) now += static_cast<std::int64_t>(shift);
  }
#endif
  return now;
}

}  // namespace qzserver
