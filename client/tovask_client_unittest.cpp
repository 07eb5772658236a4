// The client against agent-side objects made in this process (client/fake_agent.h):
// what a front-end sees of the rendezvous, the command exchange, its listener objects
// and the ring streams.
#include "client/tovask_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include "client/fake_agent.h"

namespace tovask::client {
// GoogleTest finds PrintTo by the namespace of its argument, so it has to stand in the namespace
// of ClientError. Without it a failed comparison of kinds would print a bare value instead of the
// kind's name.
void PrintTo(ClientError::Kind kind, std::ostream* os) { *os << kindName(kind); }
}  // namespace tovask::client

namespace tovask::client::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Kind = ClientError::Kind;

// The kind of ClientError that `fn` throws; nothing when it returns.
std::optional<Kind> thrownKind(const std::function<void()>& fn, std::string* text = nullptr) {
  // Catches ClientError and nothing else; another exception leaves this helper and fails the test
  // that called it.
  try {
    fn();
  } catch (const ClientError& e) {
    // The text is written only when fn throws, so after a normal return the caller's string still
    // holds what it held before.
    if (text) *text = e.what();
    return e.kind();
  }
  return std::nullopt;
}

// Clamped to the size of the vector, so a request recorded shorter than expected compares unequal
// instead of being read past its end.
std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

// ---- names ----

TEST(Names, RendezvousNameJoinsAgentAndFolderWithBackslashesAsColons) {
  struct Case {
    const char* agent;
    const char* folder;
    const char* expected;
  };
  // Each backslash becomes one colon and a drive's own colon stays. That is why "C:\QUIK" gives
  // two colons in a row, and the two leading backslashes of a share also give two. An empty folder
  // leaves the two dollar signs side by side.
  for (const Case& c : {Case{"Agent1", "C:\\QUIK", "Agent1$C::QUIK$mem"},
                        Case{"A", "D:\\Trade\\QUIK Junior", "A$D::Trade:QUIK Junior$mem"},
                        Case{"{NonameAgent}", "\\\\server\\share", "{NonameAgent}$::server:share$mem"},
                        Case{"Агент", "", "Агент$$mem"}}) {
    EXPECT_EQ(rendezvousName(c.agent, c.folder), c.expected) << c.agent << " / " << c.folder;
  }
}

TEST(Names, MakeNameGivesFreshLowerCaseUuidText) {
  const std::string a = makeName();
  const std::string b = makeName();
  EXPECT_NE(a, b);
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string shape = a;
  // Folds every lower-case hexadecimal digit to h, so one comparison checks group lengths, dashes
  // and case together. An upper-case digit would stay as it is and break the match.
  for (char& c : shape)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) c = 'h';
  EXPECT_EQ(shape, "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh") << a;
}

// ---- Reader ----

TEST(Reader, ReadsLittleEndianValuesAtAnyOffset) {
  std::vector<uint8_t> bytes(64);
  // Writing starts at offset 1, so no multi-byte value lies on its natural alignment and a Reader
  // that relied on alignment would show here.
  BlockWriter(bytes.data(), 64, 1)
      .int32(-2)
      .uint32(0x80000001u)
      .int64(5'000'000'123LL)
      .float64(283.45)
      .string("SBER")
      .string("");
  Reader r(bytes.data(), 64);
  r.seek(1);
  EXPECT_EQ(r.int32(), -2);
  EXPECT_EQ(r.uint32(), 0x80000001u);
  EXPECT_EQ(r.int64(), 5'000'000'123LL);
  EXPECT_EQ(r.float64(), 283.45);
  EXPECT_EQ(r.string(), "SBER");
  EXPECT_EQ(r.string(), "");
  // The start at 1, two 4-byte integers, two 8-byte values, "SBER" as 4 bytes of length plus 4 of
  // text, and the empty string as its length alone: 37.
  EXPECT_EQ(r.position(), 1u + 4 + 4 + 8 + 8 + 8 + 4);
}

TEST(Reader, MalformedValuesNeverReadPastTheEnd) {
  enum class Op { Int32, Int64, Float64, String };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Op op;
    std::optional<std::string> text;  // the string read; nothing: BadReply
    uint32_t position;                // where the reader stands afterwards
  };
  const Case cases[] = {
      {"less_than_necessary_bytes_int32", {1, 0, 0}, Op::Int32, std::nullopt, 0},
      {"less_than_necessary_bytes_int64", {1, 0, 0, 0, 0, 0, 0}, Op::Int64, std::nullopt, 0},
      {"less_than_necessary_bytes_double", {}, Op::Float64, std::nullopt, 0},
      {"string_length_header_cut", {2, 0}, Op::String, std::nullopt, 0},
      {"string_length_past_the_end", {5, 0, 0, 0, 'a', 'b'}, Op::String, std::nullopt, 0},
      {"string_length_huge", {0xff, 0xff, 0xff, 0x7f, 'a'}, Op::String, std::nullopt, 0},
      {"string_negative_length", {0xff, 0xff, 0xff, 0xff, 'x'}, Op::String, "", 4},
      {"string_zero_length", {0, 0, 0, 0, 'x'}, Op::String, "", 4},
      {"string_exactly_to_the_end", {2, 0, 0, 0, 'h', 'i'}, Op::String, "hi", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader gets the exact size of the bytes, so each case ends where its list ends, with no
    // slack behind it.
    Reader r(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    std::string got;
    const auto kind = thrownKind([&] {
      switch (c.op) {
        case Op::Int32: r.int32(); break;
        case Op::Int64: r.int64(); break;
        case Op::Float64: r.float64(); break;
        case Op::String: got = r.string(); break;
      }
    });
    if (c.text) {
      EXPECT_EQ(kind, std::nullopt);
      EXPECT_EQ(got, *c.text);
    } else {
      EXPECT_EQ(kind, Kind::BadReply);
    }
    // A failed read leaves the position where it was, even when the length of a string could be
    // read: {5, 0, 0, 0, 'a', 'b'} promises five bytes, has two, and the reader still stands at 0.
    // A negative length counts as an empty string and uses up just its four bytes.
    EXPECT_EQ(r.position(), c.position);
  }
}

TEST(Reader, SeekStopsAtTheEnd) {
  const uint8_t bytes[8] = {};
  Reader r(bytes, 8);
  r.seek(8);  // the end itself is a position
  // Standing at the end is allowed, reading there is not.
  EXPECT_EQ(thrownKind([&] { r.int32(); }), Kind::BadReply);
  EXPECT_EQ(thrownKind([&] { r.seek(9); }), Kind::BadReply);
  // The refused seek to 9 must not spoil the reader; it can still be moved back and used.
  r.seek(4);
  EXPECT_EQ(r.int32(), 0);
  // The fields begin behind the 4-byte status, and two bytes cannot even hold that.
  EXPECT_EQ(thrownKind([&] { Reply{kStatusOk, {1, 0}}.fields(); }), Kind::BadReply);
}

// ---- connecting ----

// An agent in a folder of its own, so that tests never meet each other's objects.
struct Place {
  std::string agent = "Agent1";
  std::string folder = "C:\\QUIK\\" + makeName();
  // Builds the name without calling rendezvousName, so a successful connect shows that two
  // separate derivations agree. For the folder here the result has the form
  // "Agent1$C::QUIK:uuid$mem".
  std::string mapping() const {
    std::string f = folder;
    for (char& c : f)
      if (c == '\\') c = ':';
    return agent + "$" + f + "$mem";
  }
};

// Leaves the block untouched; the Connect tests need an agent that has published its rendezvous,
// not one that replies with fields.
bool answerNothing(uint8_t*, uint32_t) { return true; }

TEST(Connect, MissingAgentIsNotFound) {
  Place place;
  std::string text;
  EXPECT_EQ(thrownKind([&] { AgentConnection::connect(place.agent, place.folder); }, &text), Kind::NotFound);
  // The message has to name the mapping that was looked for, since a wrong folder or agent name
  // shows up there first.
  EXPECT_THAT(text, ::testing::HasSubstr(place.mapping()));
}

TEST(Connect, ReadsTheNamesSizeAndVersionTheAgentPublished) {
  Place place;
  // The last two arguments are the command size and the version; both must come back unchanged
  // through the rendezvous block.
  FakeAgent agent(place.mapping(), answerNothing, 208, 0x060F0111);
  AgentConnection c = AgentConnection::connect(place.agent, place.folder);
  const Rendezvous& r = c.rendezvous();
  EXPECT_EQ(r.commandMutex, agent.mutexName());
  EXPECT_EQ(r.commandMapping, agent.mappingName());
  EXPECT_EQ(r.commandSize, 208);
  EXPECT_EQ(r.requestEvent, agent.requestEventName());
  EXPECT_EQ(r.replyEvent, agent.replyEventName());
  EXPECT_EQ(r.version, 0x060F0111u);
}

TEST(Connect, RefusesARendezvousBlockThatDoesNotHoldTheRecord) {
  struct Case {
    const char* name;
    uint32_t offset;  // of the int32 that is overwritten
    // A function rather than a number, because the size of the mapped view is known only once the
    // agent's block exists.
    std::function<int32_t(uint32_t viewSize)> value;
  };
  // The offsets hold for names of 36 characters, as makeName gives: the tag at 0, names at 4 and
  // 44 (4 bytes of length plus 36 of text each), the command size at 84, names at 88 and 128. The
  // text of the last name starts at 132, so a length of view - 132 would just fit and one more
  // does not.
  const Case cases[] = {
      {"layout_tag_not_7", 0, [](uint32_t) { return 8; }},
      {"first_name_length_past_the_view", 4, [](uint32_t) { return 5000; }},
      {"last_name_ends_one_byte_past_the_view", 128, [](uint32_t view) { return int32_t(view - 132 + 1); }},
      {"name_negative_length", 44, [](uint32_t) { return -1; }},
      {"name_empty", 88, [](uint32_t) { return 0; }},
      {"command_size_zero", 84, [](uint32_t) { return 0; }},
      {"command_size_beyond_the_command_block", 84, [](uint32_t) { return 1 << 20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    FakeAgent agent(place.mapping(), answerNothing);
    const uint32_t view = MappedBlock(place.mapping()).size();
    // The agent has published a valid record by now, and one int32 of it is spoiled, so each
    // refusal can be traced to that field alone.
    BlockWriter(agent.rendezvous(), view, c.offset).int32(c.value(view));
    EXPECT_EQ(thrownKind([&] { AgentConnection::connect(place.agent, place.folder); }), Kind::BadRendezvous);
  }
}

// ---- the command exchange ----

// An agent that answers as the real one does: Deals with a stream's names and depth,
// Empty with the reply event alone, Exit not at all, unknown codes with an error text.
// 0x7777 never gets an answer; Accounts is answered only once the test opens `gate`.
class CommandChannel : public ::testing::Test {
 protected:
  // The result tells the fake agent whether to signal the reply event: true signals, false keeps
  // silent.
  static bool serve(HANDLE gate, uint8_t* block, uint32_t size) {
    // Request and reply share one block. The code must be read before the first reply field is
    // written, because the reply starts at offset 0 too and overwrites it.
    Reader request(block, size);
    BlockWriter reply(block, size);
    switch (request.int32()) {
      case 0x0000:
        return true;
      case 0x0020:
        reply.int32(kStatusOk).string("deals-mutex").string("deals-block").int32(16);
        return true;
      case 0x0101:
        // Blocks the agent's side until the test sets the gate, which places the reply after the
        // client's time-out for certain instead of by a sleep.
        WaitForSingleObject(gate, INFINITE);
        reply.int32(kStatusOk).string("late");
        return true;
      case 0x7777:
      case 0x8003:
        return false;
      default:
        reply.int32(kStatusError).string("Неизвестный запрос");
        return true;
    }
  }

  Place place;
  // Manual reset and initially unset: once opened, the gate stays open for later requests as well.
  Handle gate{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  // Members are built in this order and destroyed in reverse. The agent needs the mapping name and
  // the gate before it starts, and the gate's handle has to outlive the agent that waits on it;
  // the client comes last because connect needs the published rendezvous.
  FakeAgent agent{place.mapping(), [g = gate.get()](uint8_t* b, uint32_t s) { return serve(g, b, s); }};
  AgentConnection client = AgentConnection::connect(place.agent, place.folder);
};

TEST_F(CommandChannel, RequestGoesAtOffsetZeroAndTheReplyFieldsFollowTheStatus) {
  const Reply reply = client.request(Request::Deals, {"listener-mutex", "listener-event"});

  // The agent records requests on its own side, so the test waits until one is served before it
  // looks at the list.
  ASSERT_TRUE(agent.waitServed(1));
  const auto expected = encoded(0x0020, {"listener-mutex", "listener-event"});
  // Only the front of the record is compared; the bytes of the block behind the request are not
  // part of it.
  EXPECT_EQ(prefix(agent.requests()[0], expected.size()), expected);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.bytes.size(), 256u);  // the command block as the rendezvous sizes it
  Reader fields = reply.fields();
  EXPECT_EQ(fields.string(), "deals-mutex");
  EXPECT_EQ(fields.string(), "deals-block");
  EXPECT_EQ(fields.int32(), 16);
}

TEST_F(CommandChannel, ErrorReplyRaisesTheAgentsTextUnlessAllowed) {
  std::string text;
  // The last argument false turns an error status into an exception. The call below leaves it at
  // its default and gets the reply itself, with the text still readable from its fields.
  EXPECT_EQ(thrownKind([&] { client.request(0x0011, {}, 5000, false); }, &text), Kind::ErrorReply);
  EXPECT_EQ(text, "Неизвестный запрос");  // Windows-1251 bytes, as the agent wrote them

  const Reply allowed = client.request(0x0011, {"x"});
  EXPECT_EQ(allowed.status, kStatusError);
  EXPECT_EQ(allowed.fields().string(), "Неизвестный запрос");
}

TEST_F(CommandChannel, PingIsAnsweredByTheEventAloneAndLeavesTheRequestInTheBlock) {
  client.ping();
  // These four zeros are the request code 0x0000 itself: serve writes nothing for it, so there is
  // no status to read and ping has to go by the event.
  EXPECT_THAT(prefix(client.commandBlock(), 4), ElementsAre(0, 0, 0, 0));
}

TEST_F(CommandChannel, SilentAgentGivesNoReplyAndTheMutexIsFreeAgain) {
  EXPECT_EQ(thrownKind([&] { client.request(0x7777, {}, 100); }), Kind::NoReply);
  // A client that kept the command mutex after its time-out would shut out every other front-end.
  EXPECT_EQ(probeMutex(agent.mutexName()), WAIT_OBJECT_0);
  EXPECT_TRUE(client.request(Request::Deals, {"m", "e"}).ok());
}

TEST_F(CommandChannel, LateReplyToATimedOutRequestIsNotTakenForTheNextOne) {
  EXPECT_EQ(thrownKind([&] { client.request(Request::Accounts, {}, 100); }), Kind::NoReply);
  SetEvent(gate.get());  // the agent answers now, after the client gave up
  // Waits until the stale reply has been given, so that it is surely there before the next request
  // goes out. Were that old signal taken for the new answer, the first field could read "late" or
  // the block could be read before the agent is done.
  ASSERT_TRUE(agent.waitServed(1));

  const Reply reply = client.request(Request::Deals, {"m", "e"});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.fields().string(), "deals-mutex");
}

TEST_F(CommandChannel, CommandMutexHeldByAnotherFrontEndGivesBusyAndSendsNothing) {
  MutexHolder other(agent.mutexName());
  EXPECT_EQ(thrownKind([&] { client.request(Request::Deals, {"m", "e"}, 100); }), Kind::Busy);
  // Exit waits for no reply, but it writes to the same block and so needs the mutex as well.
  EXPECT_EQ(thrownKind([&] { client.sendExit(100); }), Kind::Busy);
  other.release();
  // A client that gives up on the mutex must not have written or signalled anything, else it would
  // disturb the exchange of the holder.
  EXPECT_THAT(agent.requests(), IsEmpty());
  EXPECT_TRUE(client.request(Request::Deals, {"m", "e"}).ok());
}

TEST_F(CommandChannel, MutexAbandonedByADeadFrontEndCountsAsTaken) {
  onOtherThread([&] {
    Handle m(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, agent.mutexName().c_str()));
    // A thread that ends as owner abandons the mutex, and the next wait returns WAIT_ABANDONED
    // together with ownership. Closing the handle m does not release it, and the agent's own
    // handle keeps the object alive.
    WaitForSingleObject(m.get(), 0);  // and the thread ends owning it
  });
  EXPECT_TRUE(client.request(Request::Deals, {"m", "e"}).ok());
}

TEST_F(CommandChannel, RequestMustFitTheCommandBlock) {
  // 4 + 4 + 248 = 256: exactly the block.
  const std::string fits(248, 'a');
  // The code 0x0011 is unknown to serve, so the error status proves that the full block arrived
  // and was answered.
  EXPECT_EQ(client.request(0x0011, {fits}).status, kStatusError);
  EXPECT_EQ(thrownKind([&] { client.request(0x0011, {fits + "a"}); }), Kind::TooLarge);
  // Raw requests skip the encoding but not the size check: 257 bytes are one too many for a block
  // of 256.
  EXPECT_EQ(thrownKind([&] { client.requestRaw(std::vector<uint8_t>(257, 1)); }), Kind::TooLarge);

  ASSERT_TRUE(agent.waitServed(1));
  // Just the fitting request was recorded, so both oversized ones were refused before the agent
  // was signalled.
  EXPECT_EQ(agent.requests().size(), 1u);
  EXPECT_EQ(agent.requests()[0], encoded(0x0011, {fits}));
}

TEST_F(CommandChannel, RawBytesAreSentAsTheyAre) {
  // A Deals request whose second name runs past the block: the agent must cope.
  std::vector<uint8_t> raw = encoded(0x0020, {"m"});
  // A length of 0x1000, or 4096, in little-endian order, followed by a single byte of text: far
  // beyond the block of 256 bytes.
  const std::vector<uint8_t> tail = {0x00, 0x10, 0x00, 0x00, 'e'};
  raw.insert(raw.end(), tail.begin(), tail.end());
  // No encoder corrects or refuses the false length; what counts is that the vector itself fits
  // the block.
  client.requestRaw(raw);
  ASSERT_TRUE(agent.waitServed(1));
  EXPECT_EQ(prefix(agent.requests()[0], raw.size()), raw);
}

TEST_F(CommandChannel, ExitIsWrittenAndSignalledWithoutWaitingForAReply) {
  client.sendExit(1000);
  ASSERT_TRUE(agent.waitServed(1));
  // The request code 0x8003 in little-endian order.
  EXPECT_THAT(prefix(agent.requests()[0], 4), ElementsAre(0x03, 0x80, 0x00, 0x00));
  // serve returns false for Exit, so no reply event ever comes; the mutex has to be released
  // without one.
  EXPECT_EQ(probeMutex(agent.mutexName()), WAIT_OBJECT_0);
}

// ---- listener objects ----

TEST(Listener, HeldMutexTellsTheAgentTheReaderIsAlive) {
  ListenerObjects listener;
  EXPECT_NE(listener.mutexName(), listener.eventName());
  // The time-out is the sign of life: as long as the reader owns the mutex, nobody else can get
  // it.
  EXPECT_EQ(probeMutex(listener.mutexName()), static_cast<DWORD>(WAIT_TIMEOUT));
  listener.releaseMutex();
  EXPECT_EQ(probeMutex(listener.mutexName()), WAIT_OBJECT_0);
}

TEST(Listener, EndingTheListenerReleasesItsMutexRatherThanAbandoningIt) {
  // Opened while the listener lives and kept beyond it. A named mutex vanishes with its last
  // handle, and then there would be nothing left to wait on.
  Handle agentSide;
  {
    ListenerObjects listener;
    agentSide = Handle(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, listener.mutexName().c_str()));
    ASSERT_TRUE(agentSide);
  }
  // This thread lives on: had the mutex not been released it would still be owned.
  DWORD seen = WAIT_FAILED;
  // The wait runs on another thread because Windows grants a mutex again to the thread that
  // already owns it, which would hide a missing release. An abandoned mutex would give
  // WAIT_ABANDONED instead of WAIT_OBJECT_0.
  onOtherThread([&] {
    seen = WaitForSingleObject(agentSide.get(), 0);
    if (seen == WAIT_OBJECT_0) ReleaseMutex(agentSide.get());
  });
  EXPECT_EQ(seen, WAIT_OBJECT_0);
}

TEST(Listener, AgentSettingTheEventWakesTheReaderOnce) {
  ListenerObjects listener;
  // The right to change the state is all that SetEvent needs; this handle could not be used for
  // waiting.
  Handle agentSide(OpenEventA(EVENT_MODIFY_STATE, FALSE, listener.eventName().c_str()));
  ASSERT_TRUE(agentSide);
  EXPECT_EQ(WaitForSingleObject(listener.event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Two signals without a wait between them merge into one. A reader therefore cannot count
  // records by wake-ups and has to take everything new each time it wakes.
  SetEvent(agentSide.get());
  SetEvent(agentSide.get());
  EXPECT_EQ(WaitForSingleObject(listener.event(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(listener.event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto-reset
}

// ---- ring streams ----

std::vector<uint8_t> numbered(uint32_t n) {
  // A record carries its number and the complement, for example 1 and 0xFFFFFFFE, so a record put
  // together from two different writes gives itself away.
  std::vector<uint8_t> record(8);
  BlockWriter(record.data(), 8).uint32(n).uint32(~n);
  return record;
}

std::vector<uint32_t> numbersOf(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint32_t> numbers;
  for (const auto& r : records) {
    Reader reader(r.data(), static_cast<uint32_t>(r.size()));
    const uint32_t n = reader.uint32();
    // Not fatal, so the remaining records are still decoded and the list in the failure message is
    // complete.
    EXPECT_EQ(reader.uint32(), ~n) << "record " << n << " torn";
    numbers.push_back(n);
  }
  return numbers;
}

TEST(RingStream, ReadsNewRecordsOldestFirstAndCountsThoseOverwritten) {
  struct Read {
    // The steps of a case run against one stream, so every read starts from the counter the
    // previous one left.
    uint32_t writes;  // records the agent appends before this read
    std::vector<uint32_t> records;
    uint32_t lost;
  };
  struct Case {
    const char* name;
    int32_t depth;
    uint32_t firstWritten;  // the counter when the channel is joined
    uint32_t beforeJoin;    // records appended before the reader joins
    std::vector<Read> reads;
  };
  // With depth 3, five writes leave records 3, 4 and 5 in the slots, and the reader, which had
  // seen none, lost 2. Four more writes leave 7, 8 and 9, and only record 6 is lost. In the last
  // case the counter goes from 0xFFFFFFFE over zero to 1; the unsigned difference is still 3.
  const Case cases[] = {
      {"depth_3_five_records_read_as_they_come", 3, 0, 0,
       {{1, {1}, 0}, {1, {2}, 0}, {1, {3}, 0}, {1, {4}, 0}, {1, {5}, 0}}},
      {"depth_3_five_records_in_two_reads", 3, 0, 0, {{2, {1, 2}, 0}, {3, {3, 4, 5}, 0}}},
      {"depth_3_reader_falls_behind", 3, 0, 0, {{5, {3, 4, 5}, 2}, {0, {}, 0}, {4, {7, 8, 9}, 1}}},
      {"depth_1_every_record_in_slot_0", 1, 0, 0, {{1, {1}, 0}, {1, {2}, 0}, {3, {5}, 2}}},
      {"joined_late_sees_only_what_came_after", 4, 0, 6, {{2, {7, 8}, 0}}},
      {"counter_runs_on_past_2_pow_32", 3, 0xFFFFFFFEu, 0, {{3, {1, 2, 3}, 0}, {1, {4}, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRing ring(c.depth, 8, c.firstWritten);
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.beforeJoin; ++i) ring.write(numbered(++n));
    // Joining takes the current counter as the starting point, so what was written before is
    // neither delivered nor counted as lost.
    RingStream stream(ring.mutexName(), ring.blockName(), c.depth, 8);
    EXPECT_EQ(stream.written(), c.firstWritten + c.beforeJoin);
    for (const Read& read : c.reads) {
      for (uint32_t i = 0; i < read.writes; ++i) ring.write(numbered(++n));
      std::vector<std::vector<uint8_t>> records = {numbered(999)};  // replaced, not appended to
      EXPECT_EQ(stream.read(records), read.lost);
      EXPECT_THAT(numbersOf(records), ElementsAreArray(read.records)) << "after record " << n;
      // The sum wraps modulo 2 to the 32nd just as the ring's counter does, so this also holds for
      // the case that runs past it.
      EXPECT_EQ(stream.written(), c.firstWritten + n);
    }
  }
}

TEST(RingStream, RefusesStreamsThatDoNotHoldTheirSlots) {
  FakeRing ring(3, 8);
  EXPECT_EQ(thrownKind([&] { RingStream(ring.mutexName(), ring.blockName(), -1, 8); }), Kind::BadReply);
  // 1000 slots of 120 bytes would need 120,000 bytes, far more than the block of a ring with 3
  // slots of 8 bytes.
  EXPECT_EQ(thrownKind([&] { RingStream(ring.mutexName(), ring.blockName(), 1000, 120); }), Kind::BadReply);
  // A missing mutex and a missing block are each reported as NotFound, not as a bad reply.
  EXPECT_EQ(thrownKind([&] { RingStream(makeName(), ring.blockName(), 3, 8); }), Kind::NotFound);
  EXPECT_EQ(thrownKind([&] { RingStream(ring.mutexName(), makeName(), 3, 8); }), Kind::NotFound);
}

// A ring of depth 0 (the trading stream of a TraderQueueDepth below 1) gives no
// records; a record counted all the same is lost.
TEST(RingStream, RingWithoutSlotsGivesNoRecords) {
  FakeRing ring(3, 8);
  // The block really has three slots, but the reader goes by the depth it was told, here 0.
  RingStream stream(ring.mutexName(), ring.blockName(), 0, 8);
  std::vector<std::vector<uint8_t>> records = {numbered(999)};
  EXPECT_EQ(stream.read(records), 0u);
  EXPECT_TRUE(records.empty());
  ring.write(numbered(1));
  EXPECT_EQ(stream.read(records), 1u);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(stream.written(), 1u);
}

TEST(RingStream, NextSlotOutsideTheRingIsABadReplyAndLosesNothing) {
  FakeRing ring(3, 8);
  RingStream stream(ring.mutexName(), ring.blockName(), 3, 8);
  ring.write(numbered(1));
  std::vector<std::vector<uint8_t>> records;
  // With depth 3 the valid slots are 0 to 2, so 3 is the first value beyond the ring and -1 the
  // first below it.
  for (int32_t next : {3, -1}) {
    ring.setNext(next);
    EXPECT_EQ(thrownKind([&] { stream.read(records); }), Kind::BadReply) << next;
  }
  // After one write the next slot is 1 again. The failed reads must not have moved the reader's
  // counter, or record 1 would now be skipped.
  ring.setNext(1);
  EXPECT_EQ(stream.read(records), 0u);
  EXPECT_THAT(numbersOf(records), ElementsAre(1u));
}

TEST(RingStream, StreamMutexHeldGivesBusyAbandonedCountsAsTaken) {
  FakeRing ring(3, 8);
  RingStream stream(ring.mutexName(), ring.blockName(), 3, 8);
  ring.write(numbered(1));
  std::vector<std::vector<uint8_t>> records;
  {
    MutexHolder writer(ring.mutexName());
    // The busy read leaves the counter alone as well: record 1 is still delivered further down.
    EXPECT_EQ(thrownKind([&] { stream.read(records, 100); }), Kind::Busy);
  }
  onOtherThread([&] {
    Handle m(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, ring.mutexName().c_str()));
    WaitForSingleObject(m.get(), 0);  // a reader that dies holding it
  });
  // The earlier owner died without writing, so the ring is intact; refusing an abandoned mutex
  // would lock out every later reader.
  EXPECT_EQ(stream.read(records, 1000), 0u);
  EXPECT_THAT(numbersOf(records), ElementsAre(1u));
}

// ---- all-trade records ----

struct TradeFields {
  std::string sec = "SBER";
  std::string cls = "TQBR";
  // The marker cannot be -1, because the clamping test stores exactly that as a false length.
  int32_t secLength = -100;  // the length field as stored; -100: the text's own
  int64_t tradeNum = 5'000'000'123LL;
};

std::vector<uint8_t> allTradeRecord(const TradeFields& f = {}) {
  std::vector<uint8_t> r(120, 0xCC);  // bytes behind each text carry no meaning
  BlockWriter w(r.data(), 120);
  // The text is cut at 28 bytes so that it ends at 4 + 28 = 32, where the class code begins.
  w.at(0).int32(f.secLength == -100 ? int32_t(f.sec.size()) : f.secLength).bytes(f.sec.substr(0, 28));
  w.at(32).int32(int32_t(f.cls.size())).bytes(f.cls);
  // Seven int32 values from 64 on end at 92, where the trade number starts without padding.
  w.at(64).int32(2024).int32(3).int32(15).int32(10).int32(30).int32(45).int32(123);
  w.at(92).int64(f.tradeNum);
  w.at(100).float64(283.45);
  w.at(108).int32(10);
  w.at(112).int32(2);
  w.at(116).int32(-7);
  return r;
}

TEST(AllTrade, FieldsAtTheirOffsets) {
  // The temporary record lives until the end of this statement, which is long enough for the
  // parse.
  const AllTrade t = parseAllTrade(allTradeRecord().data());
  EXPECT_EQ(t.secCode, "SBER");
  EXPECT_EQ(t.classCode, "TQBR");
  const DateTime& d = t.datetime;
  EXPECT_THAT((std::vector<int32_t>{d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}),
              ElementsAre(2024, 3, 15, 10, 30, 45, 123));
  EXPECT_EQ(t.tradeNum, 5'000'000'123LL);
  EXPECT_EQ(t.price, 283.45);
  EXPECT_EQ(t.qty, 10);
  EXPECT_EQ(t.direction, 2);
  EXPECT_EQ(t.openInterest, -7);
}

TEST(AllTrade, ShortTextLengthIsClampedToTheField) {
  const std::string full(28, 'Z');
  struct Case {
    const char* name;
    std::string text;
    int32_t storedLength;
    std::string expected;
  };
  // Stored lengths above 28 give the whole field and negative ones give nothing. The last case
  // needs this source in a one-byte encoding: in UTF-8 the word would take 8 bytes, and a length
  // of 4 would cut it in half.
  const Case cases[] = {
      {"full_field", full, 28, full},
      {"length_above_28", full, 30, full},
      {"length_huge", full, 0x7fffffff, full},
      {"negative_length", "SBER", -1, ""},
      {"zero_length", "SBER", 0, ""},
      {"windows_1251_bytes_kept", "Сбер", 4, "Сбер"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TradeFields f;
    f.sec = c.text;
    f.secLength = c.storedLength;
    const AllTrade t = parseAllTrade(allTradeRecord(f).data());
    EXPECT_EQ(t.secCode, c.expected);
    // The class code is found by the capacity of the field before it, not by the length stored
    // there, so a false length must not shift it.
    EXPECT_EQ(t.classCode, "TQBR");  // the next field is where it should be
  }
}

// ---- the numbered check stream ----

TEST(SequenceTrade, FieldsFollowTheNumber) {
  const AllTrade t = sequenceTrade(1234567);
  // The trade number is 5,000,000,000 plus the number in the sequence.
  EXPECT_EQ(t.tradeNum, 5'001'234'567LL);
  EXPECT_EQ(t.secCode, "VTBR");  // 1234567 % 8 == 7
  EXPECT_EQ(t.classCode, "SPBFUT");
  const DateTime& d = t.datetime;
  EXPECT_THAT((std::vector<int32_t>{d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}),
              ElementsAre(2026, 8, 20, 7, 7, 49, 567));
  // 567 quarters are 141.75, which makes 241.75. Quarters are exact in binary, so the doubles can
  // be compared for equality.
  EXPECT_EQ(t.price, 100 + 567 * 0.25);
  EXPECT_EQ(t.qty, 68);
  EXPECT_EQ(t.direction, 0);  // flags 3
  EXPECT_EQ(t.openInterest, 34567);
  EXPECT_EQ(sequenceTrade(1).direction, 2);  // flags 1: sell
  EXPECT_EQ(sequenceTrade(2).direction, 1);  // flags 2: buy
}

// Each way a reader can get the stream wrong is told apart, and only a clean run is ok.
TEST(SequenceCheck, TellsGapsDisorderAndWrongRecords) {
  // The number is right and one field is off by one, so the record stays in sequence but fails the
  // comparison.
  auto wrongQty = [] {
    AllTrade t = sequenceTrade(3);
    t.qty += 1;
    return t;
  };
  AllTrade foreign = sequenceTrade(3);
  // A trade number that does not belong to the stream; it has no place in the sequence, so it is
  // reported as wrong and not as a gap.
  foreign.tradeNum = 42;
  struct Case {
    const char* name;
    std::vector<AllTrade> trades;
    int64_t last;  // finish(last)
    // One text for each trade added and a last one for finish; an empty text means nothing was
    // found.
    std::vector<std::string> problems;
    uint64_t lost, gaps, outOfOrder, wrong;
  };
  // When 5 follows 1, the records 2, 3 and 4 are missing: lost is 3 but gaps is 1. A duplicate
  // does not move the expected number, so the 3 after it is in order again. In the last case 2 is
  // the final record and finish(5) adds 3, 4 and 5 as lost.
  const Case cases[] = {
      {"in_order", {sequenceTrade(1), sequenceTrade(2), sequenceTrade(3)}, 3, {"", "", "", ""}, 0, 0, 0, 0},
      {"gap", {sequenceTrade(1), sequenceTrade(5), sequenceTrade(6)}, 6, {"", "gap of 3 before 5", "", ""}, 3, 1, 0, 0},
      {"lost_at_the_start", {sequenceTrade(4)}, 4, {"gap of 3 before 4", ""}, 3, 1, 0, 0},
      {"duplicate", {sequenceTrade(1), sequenceTrade(2), sequenceTrade(2), sequenceTrade(3)}, 3,
       {"", "", "out of order: 2 after 2", "", ""}, 0, 0, 1, 0},
      {"wrong_field", {sequenceTrade(1), sequenceTrade(2), wrongQty()}, 3, {"", "", "wrong record 3: qty", ""}, 0, 0, 0, 1},
      {"not_of_the_stream", {sequenceTrade(1), foreign}, 1, {"", "wrong record: trade_num 42", ""}, 0, 0, 0, 1},
      {"ended_early", {sequenceTrade(1), sequenceTrade(2)}, 5, {"", "", "gap of 3 at the end, 3 to 5"}, 3, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check expects number 1 first, which is why a stream that starts at 4 already has a gap
    // of 3.
    SequenceCheck check(1);
    std::vector<std::string> problems;
    for (const AllTrade& t : c.trades) problems.push_back(check.add(t));
    problems.push_back(check.finish(c.last));
    EXPECT_EQ(problems, c.problems);
    // Duplicates and wrong records count as received too.
    EXPECT_EQ(check.received(), c.trades.size());
    EXPECT_EQ(check.lost(), c.lost);
    EXPECT_EQ(check.gaps(), c.gaps);
    EXPECT_EQ(check.outOfOrder(), c.outOfOrder);
    EXPECT_EQ(check.wrong(), c.wrong);
    // Gaps need no term of their own, since each gap adds at least one to lost.
    EXPECT_EQ(check.ok(), c.lost + c.outOfOrder + c.wrong == 0);
  }
}

// ---- the deals stream ----

// An agent whose Deals request opens the listener's objects, as the agent does, and
// answers with a ring of depth 4.
class DealsStream : public ::testing::Test {
 protected:
  bool serve(uint8_t* block, uint32_t size) {
    Reader request(block, size);
    BlockWriter reply(block, size);
    // The code is read before refuse is looked at, and both conditions lead to the same error
    // reply.
    if (request.int32() != 0x0020 || refuse) {
      reply.int32(kStatusError).string("Ошибка при обработке запроса");
      return true;
    }
    // Both names have to be taken out of the block before the reply is written over them.
    listenerMutex = request.string();
    listenerEvent = Handle(OpenEventA(EVENT_MODIFY_STATE, FALSE, request.string().c_str()));
    reply.int32(kStatusOk).string(ring.mutexName()).string(ring.blockName()).int32(ring.depth());
    return true;
  }

  // One OnAllTrade: the record, then the listener's event.
  void trade(int64_t num) {
    TradeFields f;
    f.tradeNum = num;
    // The record goes in before the event is set; a reader woken the other way round could find
    // the ring unchanged.
    ring.write(allTradeRecord(f));
    SetEvent(listenerEvent.get());
  }

  static std::vector<int64_t> numbers(const std::vector<AllTrade>& trades) {
    std::vector<int64_t> n;
    for (const auto& t : trades) n.push_back(t.tradeNum);
    return n;
  }

  // serve runs on behalf of the agent and uses the members above it, so they are declared first
  // and destroyed after it. The record size 120 is that of allTradeRecord.
  FakeRing ring{4, 120};
  bool refuse = false;
  std::string listenerMutex;
  Handle listenerEvent;
  Place place;
  FakeAgent agent{place.mapping(), [this](uint8_t* b, uint32_t s) { return serve(b, s); }};
  AgentConnection client = AgentConnection::connect(place.agent, place.folder);
};

TEST_F(DealsStream, JoinedReaderReceivesEachTradeAndLeavesByItsMutex) {
  DealsReader reader(client);
  // serve stored this name before the reply was signalled, and the constructor of the reader
  // waited for that reply.
  EXPECT_EQ(listenerMutex, reader.listener().mutexName());
  ASSERT_TRUE(listenerEvent);
  EXPECT_EQ(probeMutex(listenerMutex), static_cast<DWORD>(WAIT_TIMEOUT));  // alive

  std::vector<AllTrade> trades;
  EXPECT_EQ(reader.next(trades, 50), 0u);  // nothing yet: a time-out
  EXPECT_THAT(trades, IsEmpty());

  trade(101);
  trade(102);
  // Two trades set the event twice but may wake the reader once; a single call still has to bring
  // both.
  EXPECT_EQ(reader.next(trades, 5000), 0u);
  EXPECT_THAT(numbers(trades), ElementsAre(101, 102));
  EXPECT_EQ(trades[0].secCode, "SBER");

  // Trades 103 and 104 are overwritten before the reader looks, which gives the 2 lost below. The
  // list still begins with 101 and 102 because next appends, unlike RingStream::read, which
  // replaces.
  for (int64_t n = 103; n <= 108; ++n) trade(n);  // six into a ring of four
  EXPECT_EQ(reader.next(trades, 5000), 2u);
  EXPECT_THAT(numbers(trades), ElementsAre(101, 102, 105, 106, 107, 108));

  reader.leave();
  EXPECT_EQ(probeMutex(listenerMutex), WAIT_OBJECT_0);  // gone at the agent's next tick
}

TEST_F(DealsStream, RefusedJoinIsAnErrorReply) {
  // Set before the reader is constructed, as the join request goes out from its constructor.
  refuse = true;
  std::string text;
  EXPECT_EQ(thrownKind([&] { DealsReader reader(client); }, &text), Kind::ErrorReply);
  EXPECT_EQ(text, "Ошибка при обработке запроса");
}

}  // namespace
}  // namespace tovask::client::testing
