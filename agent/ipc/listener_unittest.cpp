#include "ipc/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "report/texts.h"
#include "ipc/front_end_testing.h"
#include "ipc/kernel_api_fake.h"
#include "ipc/own_objects.h"
#include "ipc/shared_memory.h"

namespace tovask::ipc {
namespace {

using testing::FrontEndListener;
using testing::KernelSpy;

// What a refused join reports: the reply the front-end reads, and for the log the call
// that failed with its error.
struct Refusal {
  std::string reply;
  std::string call;  // empty: none
  uint32_t lastError = 0;
  std::string object;
};

// Builds a listener that must be refused; returns what the refusal carried.
Refusal refusal(const std::string& mutexName, const std::string& eventName) {
  try {
    Listener listener(mutexName.c_str(), eventName.c_str());
  } catch (const AgentError& e) {
    return {e.replyText(), e.call ? e.call : "", e.lastError, e.object};
  }
  ADD_FAILURE() << "joined " << mutexName << " / " << eventName;
  return {};
}

// Another thread's zero wait on a named mutex: WAIT_OBJECT_0 when nobody owns it.
DWORD zeroWaitElsewhere(const std::string& mutexName) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str());
    result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
  }).join();
  return result;
}

std::string text(const char* t, const std::string& name) { return std::string(t) + ": " + name; }

// How a front-end lets its listener mutex go.
struct Ending {
  const char* name;
  bool abandon;
};

TEST(ListenerJoin, ObjectThatCannotBeOpenedIsNamedAndNothingStaysOpen) {
  FrontEndListener frontEnd;
  const std::string missing = makeUuidName().c_str();
  const std::string& mutex = frontEnd.mutexName;
  const std::string& event = frontEnd.eventName;
  struct Case {
    const char* name;
    std::string mutexName, eventName;
    KernelSpy::Call failing;
    int nth;
    Refusal expected;
  };
  const auto none = KernelSpy::Call::Count_;
  const Case cases[] = {
      {"no_such_event", mutex, missing, none, 0,
       {text(texts::kListenerEventError, missing), "OpenEventA", ERROR_FILE_NOT_FOUND, missing}},
      {"no_such_mutex", missing, event, none, 0,
       {text(texts::kListenerMutexError, missing), "OpenMutexA", ERROR_FILE_NOT_FOUND, missing}},
      // A name of another kind of object is no mutex.
      {"event_named_as_mutex", event, event, none, 0,
       {text(texts::kListenerMutexError, event), "OpenMutexA", ERROR_INVALID_HANDLE, event}},
      {"event_refused", mutex, event, KernelSpy::Call::OpenEvent, 1,
       {text(texts::kListenerEventError, event), "OpenEventA", ERROR_ACCESS_DENIED, event}},
      {"mutex_refused", mutex, event, KernelSpy::Call::OpenMutex, 1,
       {text(texts::kListenerMutexError, mutex), "OpenMutexA", ERROR_ACCESS_DENIED, mutex}},
      // Objects that the kernel does not name cannot be told from the agent's own.
      {"event_without_kernel_name", mutex, event, KernelSpy::Call::QueryObject, 1,
       {text(texts::kListenerUncheckable, event), "NtQueryObject", 0xC0000022, event}},
      {"mutex_without_kernel_name", mutex, event, KernelSpy::Call::QueryObject, 2,
       {text(texts::kListenerUncheckable, mutex), "NtQueryObject", 0xC0000022, mutex}},
  };
  for (const Case& c : cases) {
    KernelSpy spy;
    if (c.failing != none) spy.failCall(c.failing, c.nth);
    Refusal r = refusal(c.mutexName, c.eventName);
    EXPECT_EQ(r.reply, c.expected.reply) << c.name;
    EXPECT_EQ(r.call, c.expected.call) << c.name;
    EXPECT_EQ(r.lastError, c.expected.lastError) << c.name;
    EXPECT_EQ(r.object, c.expected.object) << c.name;
    EXPECT_EQ(spy.openObjects(), 0u) << c.name;
  }
  // The front-end's own objects join.
  KernelSpy spy;
  {
    Listener listener(mutex.c_str(), event.c_str());
    EXPECT_TRUE(listener.isAlive());
    EXPECT_EQ(spy.openObjects(), 2u);
  }
  EXPECT_EQ(spy.openObjects(), 0u);
}

// The agent's objects answer to several names: every one of them is refused, and nothing
// of the attempt stays open.
TEST(ListenerJoin, AgentsOwnObjectsAreRefusedUnderEveryAlias) {
  FrontEndListener frontEnd;
  const UuidName mapping = makeUuidName(), mutex = makeUuidName();
  auto block = std::make_unique<LckMemory>(mapping.c_str(), mutex.c_str(), 64);
  block->mutex().release();
  EventPair events;
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::string sessionPrefix = "Session\\" + std::to_string(session) + "\\";
  const std::string request = events.requestName().c_str(), reply = events.replyName().c_str();
  struct Case {
    std::string mutexName, eventName, refused;
  };
  const Case cases[] = {
      {mutex.c_str(), frontEnd.eventName, mutex.c_str()},
      {std::string("Local\\") + mutex.c_str(), frontEnd.eventName, std::string("Local\\") + mutex.c_str()},
      {sessionPrefix + mutex.c_str(), frontEnd.eventName, sessionPrefix + mutex.c_str()},
      {frontEnd.mutexName, request, request},
      {frontEnd.mutexName, "Local\\" + reply, "Local\\" + reply},
      {mutex.c_str(), request, request},  // the event is looked at first
  };
  for (const Case& c : cases) {
    KernelSpy spy;
    Refusal r = refusal(c.mutexName, c.eventName);
    EXPECT_EQ(r.reply, text(texts::kListenerOwnObject, c.refused)) << c.mutexName << " / " << c.eventName;
    EXPECT_EQ(spy.openObjects(), 0u) << c.mutexName << " / " << c.eventName;
  }
  // Nothing of the refused joins took the agent's mutex.
  EXPECT_EQ(zeroWaitElsewhere(mutex.c_str()), DWORD(WAIT_OBJECT_0));

  // Once the agent's object is gone, a front-end's object of the same name is its own.
  block.reset();
  FrontEndListener reuse(mutex.c_str());
  Listener listener(reuse.mutexName.c_str(), reuse.eventName.c_str());
  EXPECT_TRUE(listener.isAlive());
}

// A join asks at once what each tick asks: a mutex that nobody holds (released, or
// abandoned by a front-end that died) is refused, named in the reply, given back free,
// and nothing of the join stays open; a wait that fails is refused as unverifiable.
TEST(ListenerJoin, MutexThatNobodyHoldsIsRefusedAndGivenBack) {
  for (Ending e : {Ending{"released", false}, Ending{"abandoned", true}}) {
    FrontEndListener frontEnd;
    // The front-end's process keeps its objects open: the owner thread ends, not they.
    KernelHandle kept(OpenMutexA(SYNCHRONIZE, FALSE, frontEnd.mutexName.c_str()));
    frontEnd.end(e.abandon);
    KernelSpy spy;
    Refusal r = refusal(frontEnd.mutexName, frontEnd.eventName);
    EXPECT_EQ(r.reply, text(texts::kListenerMutexNotHeld, frontEnd.mutexName)) << e.name;
    EXPECT_EQ(r.object, frontEnd.mutexName) << e.name;
    EXPECT_EQ(spy.calls(KernelSpy::Call::ReleaseMutex), 1) << e.name;
    EXPECT_EQ(spy.openObjects(), 0u) << e.name;
    EXPECT_EQ(zeroWaitElsewhere(frontEnd.mutexName), DWORD(WAIT_OBJECT_0)) << e.name;
  }
  FrontEndListener frontEnd;
  KernelSpy spy;
  spy.failCall(KernelSpy::Call::WaitForSingleObject, 1, ERROR_INVALID_HANDLE);
  Refusal r = refusal(frontEnd.mutexName, frontEnd.eventName);
  EXPECT_EQ(r.reply, text(texts::kListenerUncheckable, frontEnd.mutexName));
  EXPECT_EQ(r.call, "WaitForSingleObject");
  EXPECT_EQ(r.lastError, uint32_t(ERROR_INVALID_HANDLE));
  EXPECT_EQ(spy.calls(KernelSpy::Call::ReleaseMutex), 0);
  EXPECT_EQ(spy.openObjects(), 0u);
  // Held, it joins.
  Listener listener(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
  EXPECT_TRUE(listener.isAlive());
}

// Objects are made and destroyed on several threads at once while joins look them up.
TEST(OwnObjects, EntriesFollowTheObjectsAcrossThreads) {
  const size_t before = ownObjectCount();
  FrontEndListener frontEnd;
  EventPair stays;
  std::atomic<bool> stop{false};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&] {
      while (!stop) EventPair transient;
    });
  int refused = 0, joined = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      Listener listener(frontEnd.mutexName.c_str(), stays.requestName().c_str());
    } catch (const AgentError& e) {
      refused += e.replyText() == text(texts::kListenerOwnObject, stays.requestName().c_str());
    }
    Listener listener(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
    ++joined;
  }
  stop = true;
  for (std::thread& t : makers) t.join();
  EXPECT_EQ(refused, 200);
  EXPECT_EQ(joined, 200);
  EXPECT_EQ(ownObjectCount(), before + 2);  // the two events of `stays`
}

// A front-end that let its mutex go makes the listener dead; the wait that found it so
// took the mutex, and it is free again for anyone else at once.
TEST(ListenerAlive, MutexTakenByTheLivenessCheckIsGivenBack) {
  for (Ending e : {Ending{"released", false}, Ending{"abandoned", true}}) {
    FrontEndListener frontEnd;
    Listener listener(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
    EXPECT_TRUE(listener.isAlive()) << e.name;
    EXPECT_TRUE(listener.isAlive()) << e.name;  // held: asking takes nothing
    frontEnd.end(e.abandon);
    EXPECT_FALSE(listener.isAlive()) << e.name;
    EXPECT_EQ(zeroWaitElsewhere(frontEnd.mutexName), DWORD(WAIT_OBJECT_0)) << e.name;
  }
}

TEST(ListenerAlive, FailedWaitAnswersDead) {
  FrontEndListener frontEnd;
  Listener listener(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
  KernelSpy spy;
  spy.failCall(KernelSpy::Call::WaitForSingleObject);
  EXPECT_FALSE(listener.isAlive());
  EXPECT_EQ(spy.calls(KernelSpy::Call::ReleaseMutex), 0);  // nothing was taken
  EXPECT_TRUE(listener.isAlive());
}

}  // namespace
}  // namespace tovask::ipc
