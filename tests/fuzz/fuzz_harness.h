// What every fuzzer shares: its command line, the seeded generator, the figures it prints
// and the run of its seeds.
//
//   <fuzzer> [--seed N]... [--seeds FILE] [--random-seed] [--requests N] [--seconds S]
//
// Each seed runs for N requests (--requests) or S seconds (--seconds), whichever comes
// first; with neither, 1000 requests. Without a seed, one random seed. FILE holds lines
// "<fuzzer name> <seed>" (other fuzzers' lines and '#' comments are skipped): the seeds
// that once failed, replayed by CTest. A run prints each seed and its figures; the first
// wrong reply, crash or hang ends it with a FAIL line that says how to replay it, and
// exit code 1.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace tovask::fuzz {

// A wrong reply, a hang or a broken oracle: the seed fails.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void failWith(const std::string& what);
#define FUZZ_CHECK(condition, what)                                              \
  do {                                                                           \
    if (!(condition)) ::tovask::fuzz::failWith(std::string(#condition ": ") + (what)); \
  } while (0)

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint64_t next() { return engine_(); }
  // 0 .. n-1 (n > 0).
  uint32_t below(uint32_t n) { return uint32_t(engine_() % n); }
  int32_t between(int32_t lo, int32_t hi) { return lo + int32_t(engine_() % uint64_t(int64_t(hi) - lo + 1)); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& items) { return items[below(uint32_t(items.size()))]; }
  // Random bytes of every value, zero and Windows-1251 letters included.
  std::string bytes(size_t n);
  // A text the way a front-end would send one: letters, digits, some Cyrillic, rarely a
  // control byte or a zero.
  std::string text(size_t maxLength);

 private:
  std::mt19937_64 engine_;
};

using test::Bytes;
using test::load;

// Guard bytes after the end of a block that the agent made, in the rest of its last page
// of the front-end's view: the agent must never write there.
class Guard {
 public:
  Guard() = default;
  Guard(uint8_t* view, uint32_t blockSize, uint32_t viewSize) : view_(view), from_(blockSize), to_(viewSize) {}
  void fill();
  // Empty when intact, else where the first changed byte is.
  std::string check() const;
  uint32_t size() const { return to_ > from_ ? to_ - from_ : 0; }

 private:
  uint8_t* view_ = nullptr;
  uint32_t from_ = 0, to_ = 0;
};

// Requests of one seed by what they were answered (status names chosen by the fuzzer).
struct Figures {
  uint64_t requests = 0;
  std::map<std::string, uint64_t> byReply;
  // Other figures of the run, which count no request (a list's transfers).
  std::map<std::string, uint64_t> notes;
  void count(const std::string& reply) {
    ++requests;
    ++byReply[reply];
  }
};

struct Budget {
  uint64_t requests = 0;  // 0: no bound
  double seconds = 0;     // 0: no bound
  ULONGLONG startMs = GetTickCount64();
  bool more(uint64_t done) const {
    if (requests && done >= requests) return false;
    if (seconds > 0 && double(GetTickCount64() - startMs) >= seconds * 1000) return false;
    return true;
  }
};

// One seed's run: fills `figures` while `budget.more(figures.requests)`; a Failure (or
// any exception) fails the seed.
using RunSeed = std::function<void(uint64_t seed, const Budget& budget, Figures& figures)>;

int fuzzMain(int argc, char** argv, const char* name, const RunSeed& run);

// Waits until `condition` holds, polling; false after `timeoutMs`.
bool eventually(const std::function<bool()>& condition, DWORD timeoutMs);

// A hang: nothing a fuzzer waits for may take longer than this.
inline constexpr DWORD kHangMs = 60000;

std::string hex(int32_t value);

}  // namespace tovask::fuzz
