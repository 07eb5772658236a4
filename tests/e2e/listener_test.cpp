// Joining a stream as front-ends in other processes see it: listener names that cannot
// be opened, or that name the agent's own objects under any alias, are refused with an
// error reply and leave the agent serving as before; the mutex of a listener that has
// gone is free again as soon as the agent has seen it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::Request;
using test::ChildProcess;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

// Joins the deals stream from the test's own process; the names of the stream's objects.
struct DealsJoin {
  explicit DealsJoin(client::AgentConnection& agent) {
    client::Reply reply = agent.request(Request::Deals, {listener.mutexName(), listener.eventName()});
    client::Reader fields = reply.fields();
    mutexName = fields.string();
    blockName = fields.string();
    depth = fields.int32();
  }
  client::ListenerObjects listener;
  std::string mutexName, blockName;
  int32_t depth = 0;
};

// A Deals request sent by tovask_front from another process; its output.
std::vector<std::string> dealsRequestFromAnotherProcess(const HostedAgent& agent, const std::string& mutexName,
                                                        const std::string& eventName) {
  ChildProcess frontEnd("tovask_front.exe", {"request", agent.name(), agent.folder(), "0x20", mutexName, eventName});
  EXPECT_EQ(frontEnd.wait(), 0) << frontEnd.output();
  return frontEnd.lines();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each name below would have stopped the agent from serving had it been joined: the
// stream's mutex taken by the liveness check for good (every OnAllTrade then fails
// after 4 seconds), the command channel's mutex taken likewise, trades setting the
// command channel's events (phantom requests and replies). Refused, they change nothing,
// also after a housekeeping tick has asked every listener whether it lives.
TEST(ListenerNames, RefusedWithAnErrorReplyAndTheAgentServesOn) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  DealsJoin reader(frontEnd);
  client::RingStream stream(reader.mutexName, reader.blockName, reader.depth, 120);
  client::ListenerObjects valid;  // a front-end's own pair, for the half of a request that is sound
  const client::Rendezvous& r = frontEnd.rendezvous();
  std::string baseName = agent.name() + "$" + agent.folder();
  std::replace(baseName.begin(), baseName.end(), '\\', ':');
  const std::string missing = client::makeName();

  // What the front-end reads, what the agent logs about it, and the error reply's line
  // with the failing call, its error and the object.
  enum class Refused { OwnObject, NoEvent, NoMutex };
  struct Case {
    const char* name;
    std::string mutexName, eventName;
    Refused why;
    std::string object;  // the name that the refusal is about
  };
  const Case cases[] = {
      {"deals_mutex", reader.mutexName, valid.eventName(), Refused::OwnObject, reader.mutexName},
      {"deals_mutex_local_alias", "Local\\" + reader.mutexName, valid.eventName(), Refused::OwnObject,
       "Local\\" + reader.mutexName},
      {"command_mutex", r.commandMutex, valid.eventName(), Refused::OwnObject, r.commandMutex},
      {"rendezvous_mutex", baseName, valid.eventName(), Refused::OwnObject, baseName},
      {"command_request_event", valid.mutexName(), r.requestEvent, Refused::OwnObject, r.requestEvent},
      {"command_reply_event", valid.mutexName(), r.replyEvent, Refused::OwnObject, r.replyEvent},
      {"no_such_event", valid.mutexName(), missing, Refused::NoEvent, missing},
      {"no_such_mutex", missing, valid.eventName(), Refused::NoMutex, missing},
  };
  for (const Case& c : cases) {
    std::string reply, logLine, replyLine;
    switch (c.why) {
      case Refused::OwnObject:
        reply = "Объект слушателя принадлежит агенту: " + c.object;
        logLine = "Listener refused: " + c.object + " is an object of the agent";
        replyLine = "ReplyError: Объект слушателя принадлежит агенту (" + c.object + ")";
        break;
      case Refused::NoEvent:
        reply = "Ошибка открытия event слушателя: " + c.object;
        logLine = "Ошибка открытия event слушателя: 0x2, " + c.object;  // ERROR_FILE_NOT_FOUND
        replyLine = "ReplyError: Ошибка открытия event слушателя (OpenEventA 0x2, " + c.object + ")";
        break;
      case Refused::NoMutex:
        reply = "Ошибка открытия mutex слушателя: " + c.object;
        logLine = "Ошибка открытия mutex слушателя: 0x2, " + c.object;
        replyLine = "ReplyError: Ошибка открытия mutex слушателя (OpenMutexA 0x2, " + c.object + ")";
        break;
    }
    std::vector<std::string> out = dealsRequestFromAnotherProcess(agent, c.mutexName, c.eventName);
    EXPECT_TRUE(has(out, "status 0x00010101")) << c.name << "\n" << ::testing::PrintToString(out);
    EXPECT_TRUE(has(out, "error_text " + sim::toUtf8(reply))) << c.name << "\n" << ::testing::PrintToString(out);
    std::vector<std::string> log = agent.log();
    EXPECT_TRUE(has(log, logLine)) << c.name;
    EXPECT_TRUE(has(log, replyLine)) << c.name;
  }
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countStarting(log, "ReplyError: "), std::size(cases));
  EXPECT_EQ(countStarting(log, "Listener created: "), 1u);  // the reader's alone
  EXPECT_TRUE(has(log, "Listener created: " + reader.listener.mutexName() + " / " + reader.listener.eventName()));

  // A listener that leaves marks the housekeeping ticks: unlinked at the next one, which
  // asks every listener whether it lives, and deleted at the one after.
  DealsJoin marker(frontEnd);
  marker.listener.releaseMutex();
  ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + marker.listener.mutexName()));
  const size_t afterTick = agent.log().size();

  for (int i = 1; i <= 3; ++i) {
    std::vector<sim::CallResult> results = agent.terminal.deliver("OnAllTrade", {allTradeRow("SBER", i, 100, 1)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
  }
  std::vector<std::vector<uint8_t>> records;
  EXPECT_EQ(stream.read(records), 0u);
  EXPECT_EQ(records.size(), 3u);
  // Had a trade set the command channel's events, the request event would still be set
  // (taken here, before the dispatcher saw it) or the dispatcher would be serving a
  // phantom request now, before the ping below (a ReplyError line); the reply event is
  // waited on by nobody but a front-end in a request.
  {
    client::Handle request(OpenEventA(SYNCHRONIZE, FALSE, r.requestEvent.c_str()));
    client::Handle reply(OpenEventA(SYNCHRONIZE, FALSE, r.replyEvent.c_str()));
    ASSERT_TRUE(request && reply);
    EXPECT_EQ(WaitForSingleObject(request.get(), 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(reply.get(), 0), DWORD(WAIT_TIMEOUT));
  }
  frontEnd.ping();
  ChildProcess ping("tovask_front.exe", {"ping", agent.name(), agent.folder()});
  EXPECT_EQ(ping.wait(), 0) << ping.output();

  log = agent.log();
  std::vector<std::string> since(log.begin() + std::ptrdiff_t(std::min(afterTick, log.size())), log.end());
  EXPECT_EQ(countStarting(since, "ReplyError"), 0u) << ::testing::PrintToString(since);
  EXPECT_EQ(std::count(since.begin(), since.end(), "Empty request"), 2) << ::testing::PrintToString(since);
  EXPECT_EQ(countStarting(since, "Channel lock"), 0u);
  EXPECT_TRUE(agent.stop());
}

// A join is answered StatusOk only while its front-end holds the listener mutex, as the
// ticks then ask: one whose mutex nobody holds, released or abandoned by a thread that
// ended, would be swept at the next tick with its reply saying it joined (a trader's
// first order answered, its next one never). Each kind of join, sent from another
// process, is refused naming the mutex; nothing is made for it, the mutex is free again,
// and the same names join once the mutex is held.
TEST(ListenerMutex, JoinWhoseMutexNobodyHoldsIsRefused) {
  AgentOptions options;
  options.settings = {{"CommandBuffer", sim::Value(4096)}, {"DealsQueueDepth", sim::Value(16)},
                      {"MaxQuotesDepth", sim::Value(5)},   {"AuxInfoQueueDepth", sim::Value(8)},
                      {"TraderBuffer", sim::Value(512)},   {"TraderQueueDepth", sim::Value(8)}};
  HostedAgent agent(options);
  agent.start();
  struct Join {
    const char* code;
    std::vector<std::string> after;  // parameters after the two names
    const char* made;                // the start of a log line of what the join makes besides its listener
  };
  const Join joins[] = {
      {"0x20", {}, nullptr},
      {"0x10", {"SBER", "TQBR"}, "QuotesChannel created: "},
      {"0x30", {"SBER", "TQBR"}, "AuxInfoChannel created: "},
      {"0x80", {}, "TraderInput created: "},
  };
  auto send = [&](const Join& j, const client::ListenerObjects& objects) {
    std::vector<std::string> args = {"request", agent.name(), agent.folder(), j.code, objects.mutexName(),
                                     objects.eventName()};
    args.insert(args.end(), j.after.begin(), j.after.end());
    ChildProcess frontEnd("tovask_front.exe", args);
    EXPECT_EQ(frontEnd.wait(), 0) << frontEnd.output();
    return frontEnd.lines();
  };
  auto probe = [](const std::string& mutexName) {
    ChildProcess other("tovask_front.exe", {"probe", mutexName});
    EXPECT_EQ(other.wait(), 0) << other.output();
    std::vector<std::string> lines = other.lines();
    return lines.empty() ? std::string() : lines.back();
  };
  for (const Join& j : joins) {
    for (const char* how : {"released", "abandoned"}) {
      SCOPED_TRACE(std::string(j.code) + " " + how);
      std::optional<client::ListenerObjects> objects;
      if (std::string(how) == "released") {
        objects.emplace();
        objects->releaseMutex();
      } else {
        std::thread([&] { objects.emplace(); }).join();  // its owner ended holding it
      }
      const std::string& name = objects->mutexName();
      std::vector<std::string> out = send(j, *objects);
      EXPECT_TRUE(has(out, "status 0x00010101")) << ::testing::PrintToString(out);
      EXPECT_TRUE(has(out, "error_text " + sim::toUtf8("Mutex слушателя не удерживается: " + name)))
          << ::testing::PrintToString(out);
      std::vector<std::string> log = agent.log();
      EXPECT_TRUE(has(log, "Listener refused: " + name + " is not held (" + how + ")"));
      EXPECT_TRUE(has(log, "ReplyError: Mutex слушателя не удерживается (" + name + ")"));
      EXPECT_EQ(probe(name), "free");
    }
  }
  std::vector<std::string> log = agent.log();
  for (const Join& j : joins) {
    if (j.made) {
      EXPECT_EQ(countStarting(log, j.made), 0u) << j.code;
    }
  }
  EXPECT_EQ(countStarting(log, "Deals request: "), 2u);  // the requests came, and made nothing
  EXPECT_EQ(countStarting(log, "Listener created: "), 0u);
  EXPECT_EQ(countStarting(log, "Listener refused: "), 2 * std::size(joins));

  // Held, the same kind of names join.
  for (const Join& j : joins) {
    client::ListenerObjects held;
    std::vector<std::string> out = send(j, held);
    EXPECT_TRUE(has(out, "status 0x00010100")) << j.code << "\n" << ::testing::PrintToString(out);
  }
  EXPECT_TRUE(agent.stop());
}

// A front-end that let its listener mutex go, by releasing it or by dying while it held
// it, is swept at the next tick, and the mutex is free at once for another process: the
// agent does not keep what its liveness check took, neither until the listener's
// deletion a tick later nor after it.
TEST(ListenerMutex, FreeAgainOnceTheAgentHasSeenTheFrontEndGo) {
  HostedAgent agent;
  agent.start();
  ChildProcess leaves("tovask_front.exe",
                      {"deals", agent.name(), agent.folder(), "--seconds", "1", "--linger", "60"});
  ChildProcess dies("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--die"});
  ASSERT_TRUE(leaves.waitForLine("lingering")) << leaves.output();
  ASSERT_EQ(dies.wait(), 3) << dies.output();
  auto mutexOf = [](const ChildProcess& frontEnd) {
    for (const std::string& line : frontEnd.lines())
      if (startsWith(line, "joined ")) return line.substr(7, 36);
    return std::string();
  };
  const std::string released = mutexOf(leaves), abandoned = mutexOf(dies);
  ASSERT_EQ(released.size(), 36u) << leaves.output();
  ASSERT_EQ(abandoned.size(), 36u) << dies.output();
  auto probe = [&](const std::string& mutexName) {
    ChildProcess other("tovask_front.exe", {"probe", mutexName});
    EXPECT_EQ(other.wait(), 0) << other.output();
    std::vector<std::string> lines = other.lines();
    return lines.empty() ? std::string() : lines.back();
  };

  for (const auto& [name, how] : {std::pair{released, "released"}, std::pair{abandoned, "abandoned"}}) {
    EXPECT_TRUE(agent.waitForLogLine("Listener gone: " + name + ", " + how)) << how;
    // Unlinked, not deleted yet: the agent still has the mutex open, and it is free.
    EXPECT_EQ(probe(name), "free") << how;
  }
  // Deleted a tick later: the handle closed, the released mutex is the front-end's and free.
  ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + released));
  EXPECT_EQ(probe(released), "free");
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
