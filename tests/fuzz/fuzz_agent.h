// The front-end side that the fuzzers share: the real DLL hosted in the simulator, and
// the command channel written byte by byte, with guard bytes after the command block.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/tovask_client.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/fuzz/fuzz_harness.h"

namespace tovask::fuzz {

// The agent hosted with `settings` and serving; fails the seed when it does not serve.
std::unique_ptr<e2e::HostedAgent> startAgent(const e2e::Settings& settings);
// Stops the script: main must end in time and not by an error.
void stopAgent(e2e::HostedAgent& agent);

// How many lines of the agent's log (without their time stamps) begin with each of
// `prefixes`, read line by line: a long run's log is far larger than a 32-bit front-end
// can hold.
std::vector<size_t> countLogLines(const e2e::HostedAgent& agent, const std::vector<std::string>& prefixes);

// Waits until the log shows as many "<prefix>Channel deleted:" lines as "<prefix>Channel
// created:" lines for each list's prefix: every transfer channel made is gone.
void waitForTransfersGone(const e2e::HostedAgent& agent);

// The command channel as the front-end sees it, written raw: the request's bytes go to
// offset 0 under the command mutex, the rest of the block keeps what it held.
class RawCommand {
 public:
  explicit RawCommand(const client::Rendezvous& rendezvous);
  uint32_t size() const { return size_; }
  uint8_t* block() const { return block_.data(); }
  // Sends `request` (at most size() bytes) and returns the command block [0, size())
  // after the reply event. No reply within kHangMs, or a guard byte written: Failure.
  // With `scribble`, a second thread rewrites random bytes of [4, span) from the
  // request event until the reply, drawn from that seed: a front-end that changes its
  // request while the agent reads it.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request, uint64_t scribble = 0, uint32_t span = 0);

 private:
  client::MappedBlock block_;
  client::Handle mutex_, requestEvent_, replyEvent_;
  uint32_t size_;
  Guard guard_;
};

// A reply's status and, for StatusError, its text.
struct ReplyView {
  int32_t status = 0;
  std::string text;
  std::string name;  // for the figures
};
ReplyView viewReply(const std::vector<uint8_t>& block);

bool startsWith(const std::string& text, const std::string& prefix);

}  // namespace tovask::fuzz
