#include "benchmarks/bench_support.h"

#include <cstdlib>

#include "tests/support/test_support.h"

namespace tovask::bench {

bool parseOptions(const std::vector<std::string>& args, std::initializer_list<Option> options) {
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return false;
    const int value = std::atoi(args[i + 1].c_str());
    if (value < 1) return false;
    const Option* option = std::find_if(options.begin(), options.end(),
                                        [&](const Option& o) { return args[i] == o.name; });
    if (option == options.end()) return false;
    option->set(value);
  }
  return true;
}

Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

std::string spreadText(const Spread& s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, s.min, decimals, s.median, decimals, s.max);
  return text;
}

bool checkAim(const char* what, const Spread& figure, double aim, const char* unit) {
  // At the aim counts as met: the figures are differences of whole CPU ticks divided by
  // the calls, whose rounding leaves 1.25 - 0.05 just above 1.20.
  const bool met = figure.median <= aim * (1 + 1e-9);
  std::printf("   %s %s %s (min / median / max), aim %.2f %s or less: %s\n", what, spreadText(figure).c_str(), unit,
              aim, unit, met ? "met" : "MISSED");
  return met;
}

int usage(const char* text) {
  std::fputs(text, stderr);
  return 2;
}

bool loadAgent(sim::Script& script, const LauncherSettings& settings, const std::string& terminal) {
  std::string error;
  if ((!terminal.empty() && !script.run(terminal, &error)) || !script.run(sim::launcherScript(settings), &error) ||
      !script.hasMain()) {
    std::fprintf(stderr, "the agent did not load: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::optional<client::AgentConnection> serveAgent(sim::Terminal& terminal, sim::Script& script,
                                                  const std::string& name) {
  script.startMain();
  std::optional<client::AgentConnection> frontEnd;
  test::eventually([&] {
    try {
      frontEnd.emplace(client::AgentConnection::connect(name, terminal.workingFolder()));
    } catch (const client::ClientError&) {
    }
    return frontEnd.has_value();
  });
  if (!frontEnd) std::fprintf(stderr, "the agent does not serve\n");
  return frontEnd;
}

void printRatioRow(int listeners, const Timing& agent, const Timing& baseline, bool takes) {
  std::printf("   %-10d %14.0f %14.0f %7.1f%%", listeners, 1 / agent.wall, 1 / baseline.wall,
              100.0 * baseline.wall / agent.wall);
  if (takes) std::printf(" %16.1f", agent.takes - baseline.takes);
  std::printf("\n");
}

CheckedRun runChecked(const std::vector<std::string>& args, const std::function<bool()>& write) {
  CheckedRun run;
  // Set when the writing has ended: the reader reads once more and gives its verdict.
  const std::string doneName = "TovaskBenchDone" + std::to_string(GetCurrentProcessId()) + "_" +
                               std::to_string(GetTickCount64());
  const client::Handle done(CreateEventA(nullptr, TRUE, FALSE, doneName.c_str()));
  std::vector<std::string> readerArgs = args;
  readerArgs.insert(readerArgs.end(), {"--done", doneName});
  test::ChildProcess reader("tovask_front.exe", readerArgs);
  if (!reader.waitForLine("joined")) {
    std::printf("   the reader did not join: %s\n", reader.output().c_str());
    return run;
  }
  run.joined = true;
  const double start = wallSeconds();
  run.wrote = write();
  run.seconds = wallSeconds() - start;
  SetEvent(done.get());
  run.exitCode = reader.wait(120000);
  run.lines = reader.lines();
  for (const std::string& line : run.lines) {
    if (line.rfind("check ok", 0) == 0 || line.rfind("check failed", 0) == 0) run.verdict = line;
    if (line.rfind("check: ", 0) == 0) std::printf("   reader: %s\n", line.c_str());
  }
  return run;
}

int reportChecks(bool ok) {
  std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
  return ok ? 0 : 1;
}

}  // namespace tovask::bench
