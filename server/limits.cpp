// Token buckets, least recently used evicted first.
#include "server/limits.h"

#include <algorithm>

namespace qzserver {

bool Limiter::Allow(const std::string& who) {
  if (rate_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  auto found = index_.find(who);
  if (found == index_.end()) {
    if (order_.size() >= kBuckets) {
      // Goes first, since the name to erase is in the bucket that pop_back destroys.
      index_.erase(order_.back().who);
      order_.pop_back();
    }
    order_.push_front(Bucket{who, static_cast<double>(rate_), now});
    found = index_.emplace(who, order_.begin()).first;
  } else {
    // Moves the node without copying it, so the iterator held in index_ stays good.
    order_.splice(order_.begin(), order_, found->second);
  }
  Bucket& b = *found->second;
  const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
  // At a rate of 60, half a second adds half a token; the cap ends the build-up at one minute's
  // worth.
  b.tokens = std::min(static_cast<double>(rate_), b.tokens + minutes * rate_);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace qzserver
