// Rate limits: a token bucket for each name (a client's address, a licence
// key's hash, an admin token's hash), `rate` requests a minute, as many at
// once; a rate of 0 or less allows everything. At most kBuckets are kept;
// beyond them the least recently used goes, which has had the longest to fill
// up again. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qzserver {

class Limiter {
 public:
  explicit Limiter(int rate) : rate_(rate) {}
  // Takes one request from who's bucket; false when it is empty.
  bool Allow(const std::string& who);

 private:
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    std::string who;  // cppcheck-suppress unusedStructMember ; the index's key, to erase it
    double tokens;
    Clock::time_point at;
  };
  static constexpr std::size_t kBuckets = 100000;
  int rate_;
  std::mutex mu_;
  std::list<Bucket> order_;  // the most recently used first
  std::unordered_map<std::string, std::list<Bucket>::iterator> index_;
};

}  // namespace qzserver
