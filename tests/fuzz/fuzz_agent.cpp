#include "tests/fuzz/fuzz_agent.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace tovask::fuzz {

std::unique_ptr<e2e::HostedAgent> startAgent(const e2e::Settings& settings) {
  e2e::AgentOptions options;
  options.name = e2e::uniqueAgentName("Fuzz");
  options.settings = settings;
  auto agent = std::make_unique<e2e::HostedAgent>(options);
  FUZZ_CHECK(agent->load(), "the launcher did not load the agent");
  agent->startMain();
  bool serving = eventually(
      [&] {
        try {
          agent->connect();
          return true;
        } catch (const client::ClientError&) {
          return false;
        }
      },
      kHangMs);
  FUZZ_CHECK(serving, "the agent did not publish its rendezvous block");
  return agent;
}

void stopAgent(e2e::HostedAgent& agent) {
  FUZZ_CHECK(agent.stop(), "main did not end within a minute of OnStop");
  FUZZ_CHECK(countLogLines(agent, {"main stopped by error"})[0] == 0, "main stopped by error");
}

std::vector<size_t> countLogLines(const e2e::HostedAgent& agent, const std::vector<std::string>& prefixes) {
  std::vector<size_t> counts(prefixes.size(), 0);
  std::ifstream in(agent.logPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string text = test::withoutStamp(line);
    for (size_t i = 0; i < prefixes.size(); ++i)
      if (startsWith(text, prefixes[i])) ++counts[i];
  }
  return counts;
}

void waitForTransfersGone(const e2e::HostedAgent& agent) {
  for (const char* prefix : {"Sec", "Acc", "His"}) {
    const std::vector<std::string> lines = {std::string(prefix) + "Channel created:",
                                            std::string(prefix) + "Channel deleted:"};
    std::vector<size_t> counts;
    const bool ended = eventually(
        [&] {
          counts = countLogLines(agent, lines);
          return counts[0] == counts[1];
        },
        kHangMs);
    FUZZ_CHECK(ended, std::string(prefix) + ": " + std::to_string(counts[0]) + " channels made, " +
                          std::to_string(counts[1]) + " deleted");
  }
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

RawCommand::RawCommand(const client::Rendezvous& rendezvous)
    : block_(rendezvous.commandMapping),
      mutex_(client::openNamedMutex(rendezvous.commandMutex)),
      requestEvent_(client::openNamedEvent(rendezvous.requestEvent)),
      replyEvent_(client::openNamedEvent(rendezvous.replyEvent)),
      size_(uint32_t(rendezvous.commandSize)),
      guard_(block_.data(), uint32_t(rendezvous.commandSize), block_.size()) {
  FUZZ_CHECK(size_ <= block_.size(), "the command block is smaller than the rendezvous says");
}

std::vector<uint8_t> RawCommand::exchange(const std::vector<uint8_t>& request, uint64_t scribble, uint32_t span) {
  FUZZ_CHECK(request.size() <= size_, "a request of " + std::to_string(request.size()) + " bytes, code " +
                                          hex(request.size() >= 4 ? load<int32_t>(request.data()) : 0) +
                                          ", is larger than the block");
  const DWORD taken = WaitForSingleObject(mutex_.get(), kHangMs);
  FUZZ_CHECK(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED, "the command mutex was not free within a minute");
  struct Release {
    HANDLE m;
    ~Release() { ReleaseMutex(m); }
  } release{mutex_.get()};
  std::memcpy(block_.data(), request.data(), request.size());
  guard_.fill();
  std::atomic<bool> replied{false};
  std::thread scribbler;
  if (scribble) {
    span = std::min(span, size_);
    scribbler = std::thread([this, &replied, scribble, span] {
      Rng rng(scribble);
      while (!replied.load(std::memory_order_relaxed))
        if (span > 4) block_.data()[4 + rng.below(span - 4)] = uint8_t(rng.below(256));
    });
  }
  SetEvent(requestEvent_.get());
  const DWORD waited = WaitForSingleObject(replyEvent_.get(), kHangMs);
  replied = true;
  if (scribbler.joinable()) scribbler.join();
  FUZZ_CHECK(waited == WAIT_OBJECT_0, "no reply within a minute: a hang");
  std::vector<uint8_t> reply(block_.data(), block_.data() + size_);
  const std::string guard = guard_.check();
  FUZZ_CHECK(guard.empty(), guard);
  return reply;
}

ReplyView viewReply(const std::vector<uint8_t>& block) {
  ReplyView view;
  view.status = load<int32_t>(block.data());
  if (view.status == client::kStatusOk) {
    view.name = "StatusOk";
  } else if (view.status == client::kStatusError) {
    view.name = "StatusError";
    const int32_t length = load<int32_t>(block.data() + 4);
    FUZZ_CHECK(length >= 0 && uint32_t(length) <= block.size() - 8,
               "an error reply's text of length " + std::to_string(length) + " runs past the block");
    view.text.assign(reinterpret_cast<const char*>(block.data() + 8), size_t(length));
  } else {
    view.name = hex(view.status);
  }
  return view;
}

}  // namespace tovask::fuzz
