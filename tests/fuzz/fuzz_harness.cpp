#include "tests/fuzz/fuzz_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/text.h"

namespace tovask::fuzz {

void failWith(const std::string& what) { throw Failure(what); }

std::string Rng::bytes(size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = char(below(256));
  return out;
}

std::string Rng::text(size_t maxLength) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_|";
  const size_t n = maxLength ? below(uint32_t(maxLength + 1)) : 0;
  std::string out(n, '\0');
  for (char& c : out) {
    const uint32_t kind = below(100);
    if (kind < 80)
      c = kLetters[below(sizeof kLetters - 1)];
    else if (kind < 97)
      c = char(0xC0 + below(64));  // Windows-1251 Cyrillic
    else if (kind < 99)
      c = char(1 + below(31));  // a control byte
    else
      c = '\0';
  }
  return out;
}

void Guard::fill() {
  for (uint32_t i = from_; i < to_; ++i) view_[i] = uint8_t(0xA5 ^ (i & 0xFF));
}

std::string Guard::check() const {
  for (uint32_t i = from_; i < to_; ++i)
    if (view_[i] != uint8_t(0xA5 ^ (i & 0xFF)))
      return "byte " + std::to_string(i) + " past the block's end (" + std::to_string(from_) + " bytes) was written";
  return {};
}

bool eventually(const std::function<bool()>& condition, DWORD timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  while (!condition()) {
    if (GetTickCount64() - start > timeoutMs) return condition();
    Sleep(5);
  }
  return true;
}

std::string hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
  return text;
}

namespace {

void usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--seed N]... [--seeds FILE] [--random-seed] [--requests N] [--seconds S]\n"
               "  each seed runs N requests or S seconds, whichever comes first (1000 requests by default)\n",
               name);
}

// The seeds of FILE kept for this fuzzer: lines "<name> <seed>".
bool readSeeds(const std::string& path, const char* name, std::vector<uint64_t>& seeds) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string fuzzer;
    uint64_t seed = 0;
    if (!(words >> fuzzer) || fuzzer[0] == '#' || fuzzer != name) continue;
    if (words >> seed) seeds.push_back(seed);
  }
  return true;
}

uint64_t randomSeed() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (uint64_t(now.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 32)) % 1000000000ull;
}

}  // namespace

int fuzzMain(int argc, char** argv, const char* name, const RunSeed& run) {
  std::vector<uint64_t> seeds;
  Budget budget;
  bool random = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seed" && hasValue) {
      seeds.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--seeds" && hasValue) {
      if (!readSeeds(argv[++i], name, seeds)) {
        std::fprintf(stderr, "%s: cannot read %s\n", name, argv[i]);
        return 2;
      }
    } else if (arg == "--random-seed") {
      random = true;
    } else if (arg == "--requests" && hasValue) {
      budget.requests = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && hasValue) {
      budget.seconds = std::strtod(argv[++i], nullptr);
    } else {
      usage(name);
      return 2;
    }
  }
  if (random || seeds.empty()) seeds.push_back(randomSeed());
  if (!budget.requests && budget.seconds <= 0) budget.requests = 1000;

  Figures total;
  double totalSeconds = 0;
  for (uint64_t seed : seeds) {
    std::printf("%s: seed %llu\n", name, (unsigned long long)seed);
    std::fflush(stdout);
    Figures figures;
    Budget mine = budget;
    mine.startMs = GetTickCount64();
    std::string failure;
    try {
      run(seed, mine, figures);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an exception of an unknown kind";
    }
    const double seconds = double(GetTickCount64() - mine.startMs) / 1000;
    std::printf("%s: seed %llu: %llu requests in %.1f s (%.0f a second):", name, (unsigned long long)seed,
                (unsigned long long)figures.requests, seconds, seconds > 0 ? double(figures.requests) / seconds : 0.0);
    for (const auto& [reply, count] : figures.byReply) std::printf(" %s %llu,", reply.c_str(), (unsigned long long)count);
    for (const auto& [note, count] : figures.notes) std::printf(" (%s %llu)", note.c_str(), (unsigned long long)count);
    std::printf("\n");
    if (!failure.empty()) {
      std::printf("FAIL %s seed %llu at request %llu: %s\n", name, (unsigned long long)seed,
                  (unsigned long long)figures.requests + 1, client::utf8FromCp1251(failure).c_str());
      std::printf("replay: %s --seed %llu --requests %llu (keep it: add \"%s %llu\" to regression_seeds.txt)\n", name,
                  (unsigned long long)seed, (unsigned long long)figures.requests + 1, name, (unsigned long long)seed);
      std::fflush(stdout);
      return 1;
    }
    total.requests += figures.requests;
    for (const auto& [reply, count] : figures.byReply) total.byReply[reply] += count;
    totalSeconds += seconds;
    std::fflush(stdout);
  }
  std::printf("%s: PASS, %zu seeds, %llu requests in %.1f s (%.0f a second), 0 crashes, 0 hangs, 0 wrong replies\n",
              name, seeds.size(), (unsigned long long)total.requests, totalSeconds,
              totalSeconds > 0 ? double(total.requests) / totalSeconds : 0.0);
  return 0;
}

}  // namespace tovask::fuzz
