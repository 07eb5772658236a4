// What the benchmarks share: the clocks, the best of several rounds, and the timing of a
// Lua chunk run in a simulator script (wall time, the thread's CPU time, and the
// interpreter lock takes that qlua.dll counts).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "simulator/terminal.h"
#include "third_party/qlua/lock_takes.h"

namespace tovask::bench {

// CPU time of the calling thread. Wine's ticks are 10 ms: time some hundred thousand
// records or more.
inline double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 1e-7; };
  return value(kernel) + value(user);
}

inline double wallSeconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

// Per record (or per request); the best of rounds.
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  double takes = 1e30;  // lock takes
  void best(const Timing& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
    takes = std::min(takes, t.takes);
  }
};

// Runs `chunk` on the script's state, which does `count` records; false on a Lua error
// (printed with `what`).
inline bool timeChunk(sim::Script& script, const std::string& chunk, double count, const char* what, Timing& timing) {
  std::string error;
  const unsigned long takes0 = qlua_lock_takes();
  const double cpu0 = threadCpuSeconds();
  const double wall0 = wallSeconds();
  const bool ok = script.run(chunk, &error);
  const double wall1 = wallSeconds();
  const double cpu1 = threadCpuSeconds();
  const unsigned long takes1 = qlua_lock_takes();
  if (!ok) std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  timing = {(wall1 - wall0) / count, (cpu1 - cpu0) / count, double(takes1 - takes0) / count};
  return ok;
}

}  // namespace tovask::bench
