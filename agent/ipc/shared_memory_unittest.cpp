#include "ipc/shared_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "report/texts.h"
#include "ipc/kernel_api_fake.h"
#include "ipc/own_objects.h"

namespace tovask::ipc {
namespace {

using testing::KernelSpy;

// A cursor over a local buffer of `size` bytes with `room` bytes left.
struct Buffer {
  explicit Buffer(uint32_t size, uint32_t room) : bytes(size + 16, 0xEE), cursor(ByteSpan{bytes.data(), size}) {
    cursor.seek(size - room);
  }
  std::vector<uint8_t> bytes;  // 16 guard bytes behind the block
  BlockCursor cursor;
  bool guardIntact(uint32_t size) const {
    for (size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != 0xEE) return false;
    return true;
  }
};

struct TryPutCase {
  const char* text;
  uint32_t room;
  bool fits;
};

TEST(BlockCursor, TryPutStringFitsExactlyOrLeavesCursor) {
  const TryPutCase cases[] = {
      {"", 4, true},      // the empty text is its length alone
      {"a", 4, false},    // one byte too few
      {"", 3, false},     // not even the length
      {"abcde", 9, true}, // 4 + n bytes: ends on the block's end
      {"abcde", 8, false},
  };
  for (const TryPutCase& c : cases) {
    Buffer b(32, c.room);
    uint32_t before = b.cursor.position();
    EXPECT_EQ(b.cursor.tryPutString(c.text), c.fits) << c.text << " in " << c.room;
    if (c.fits) {
      EXPECT_EQ(b.cursor.position(), before + 4 + std::strlen(c.text));
      int32_t length;
      std::memcpy(&length, b.bytes.data() + before, 4);
      EXPECT_EQ(length, int32_t(std::strlen(c.text)));
    } else {
      EXPECT_EQ(b.cursor.position(), before);
    }
    EXPECT_TRUE(b.guardIntact(32));
  }
}

TEST(BlockCursor, PutStringThatDoesNotFitFailsAndWritesNothing) {
  Buffer b(16, 8);
  try {
    b.cursor.putString("12345");
    FAIL() << "no failure";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.text, texts::kBufferTooSmall);
  }
  EXPECT_EQ(b.cursor.position(), 8u);
  EXPECT_TRUE(b.guardIntact(16));
  b.cursor.putStringCut("12345");  // an error reply's text is cut instead
  EXPECT_EQ(b.cursor.position(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes.data() + 12), 4), "1234");
  EXPECT_TRUE(b.guardIntact(16));
}

TEST(BlockCursor, GetStringBoundedByTheBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool malformed;
    std::string text;
    uint32_t end;
  };
  const Case cases[] = {
      {"zero_length", {0, 0, 0, 0, 'x'}, false, "", 4},
      {"negative_length", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, false, "", 4},
      {"two_bytes", {2, 0, 0, 0, 'o', 'k'}, false, "ok", 6},
      {"length_past_the_end", {3, 0, 0, 0, 'o', 'k'}, true, "", 0},
      {"huge_length", {0xFF, 0xFF, 0xFF, 0x7F, 'o', 'k'}, true, "", 0},
      {"less_than_a_length", {1, 0, 0}, true, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block = c.bytes;
    BlockCursor cursor(ByteSpan{block.data(), uint32_t(block.size())});
    try {
      std::string text = cursor.getString();
      EXPECT_FALSE(c.malformed) << c.name;
      EXPECT_EQ(text, c.text) << c.name;
      EXPECT_EQ(cursor.position(), c.end) << c.name;
    } catch (const AgentError& e) {
      EXPECT_TRUE(c.malformed) << c.name;
      EXPECT_STREQ(e.text, texts::kMalformedRequest) << c.name;
    }
  }
}

TEST(UuidName, FreshLowerCaseNames) {
  UuidName a = makeUuidName();
  UuidName b = makeUuidName();
  EXPECT_STRNE(a.c_str(), b.c_str());
  std::string text = a.c_str();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(text[i], '-') << text;
    else
      EXPECT_TRUE(std::isdigit(text[i]) || (text[i] >= 'a' && text[i] <= 'f')) << text;
  }
}

TEST(ShMemory, TwoObjectsOfOneNameShareTheBlock) {
  UuidName name = makeUuidName();
  ShMemory first(name.c_str(), 4096);
  ShMemory second(name.c_str(), 4096);
  first.bytes().store<int32_t>(100, 0x12345678);
  EXPECT_EQ(second.bytes().load<int32_t>(100), 0x12345678);
}

TEST(ShMemory, ExistingSmallerMappingIsRefused) {
  UuidName name = makeUuidName();
  ShMemory small(name.c_str(), 4096);
  try {
    ShMemory large(name.c_str(), 3 * 4096);
    FAIL() << "a block larger than the mapping";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.text, "MapViewOfFile error");
  }
}

TEST(LckMemory, OwnsItsMutexOnReturn) {
  UuidName mapping = makeUuidName(), mutex = makeUuidName();
  LckMemory block(mapping.c_str(), mutex.c_str(), 64);
  DWORD result = 0;
  std::thread other([&] {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, mutex.c_str());
    result = WaitForSingleObject(h, 0);
    CloseHandle(h);
  });
  other.join();
  EXPECT_EQ(result, DWORD(WAIT_TIMEOUT));
}

enum class Built { Block, Events };
enum class Named { Mapping, Mutex, Generated, None };

struct FailingConstruction {
  const char* name;
  Built built;
  KernelSpy::Call call;
  int nth;
  const char* text;
  const char* failedCall;  // as the log names it
  Named object;
};

// Every constructor that fails releases what it had acquired and leaves nothing among
// the agent's own objects; the error names the failing call and the object.
TEST(SharedObjects, FailedConstructionLeavesNothingOpen) {
  using Call = KernelSpy::Call;
  const FailingConstruction cases[] = {
      {"mapping", Built::Block, Call::CreateFileMapping, 1, "CreateFileMapping error", "CreateFileMappingA",
       Named::Mapping},
      {"mapping_name", Built::Block, Call::QueryObject, 1, "CreateFileMapping error", "NtQueryObject", Named::Mapping},
      {"view", Built::Block, Call::MapViewOfFile, 1, "MapViewOfFile error", "MapViewOfFile", Named::Mapping},
      {"view_size", Built::Block, Call::VirtualQuery, 1, "MapViewOfFile error", "VirtualQuery", Named::Mapping},
      {"mutex", Built::Block, Call::CreateMutex, 1, "CreateMutex error", "CreateMutexA", Named::Mutex},
      {"mutex_name", Built::Block, Call::QueryObject, 2, "CreateMutex error", "NtQueryObject", Named::Mutex},
      {"request_event", Built::Events, Call::CreateEvent, 1, "CreateEvent (request) error", "CreateEventA",
       Named::Generated},
      {"request_event_name", Built::Events, Call::QueryObject, 1, "CreateEvent (request) error", "NtQueryObject",
       Named::Generated},
      {"reply_event", Built::Events, Call::CreateEvent, 2, "CreateEvent (reply) error", "CreateEventA",
       Named::Generated},
      {"reply_event_name", Built::Events, Call::QueryObject, 2, "CreateEvent (reply) error", "NtQueryObject",
       Named::Generated},
      {"uuid", Built::Events, Call::UuidCreate, 2, "UUID generate error", "UuidCreate", Named::None},
      {"uuid_text", Built::Events, Call::UuidToString, 1, "UUID generate error", "UuidToStringA", Named::None},
  };
  const size_t ownBefore = ownObjectCount();
  for (const FailingConstruction& c : cases) {
    KernelSpy spy;
    UuidName mapping = makeUuidName(), mutex = makeUuidName();
    spy.failCall(c.call, c.nth);
    try {
      if (c.built == Built::Events) {
        EventPair events;
      } else {
        LckMemory block(mapping.c_str(), mutex.c_str(), 64);
      }
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, c.text) << c.name;
      EXPECT_STREQ(e.call, c.failedCall) << c.name;
      switch (c.object) {
        case Named::Mapping: EXPECT_EQ(e.object, mapping.c_str()) << c.name; break;
        case Named::Mutex: EXPECT_EQ(e.object, mutex.c_str()) << c.name; break;
        case Named::Generated: EXPECT_EQ(e.object.size(), 36u) << c.name; break;
        case Named::None: EXPECT_EQ(e.object, "") << c.name; break;
      }
    }
    EXPECT_EQ(spy.openObjects(), 0u) << c.name;
    EXPECT_EQ(ownObjectCount(), ownBefore) << c.name;
  }
}

TEST(LckMemory, MutexNameInUseIsRefusedAndNothingStaysOpen) {
  UuidName mapping = makeUuidName(), mutex = makeUuidName();
  HANDLE existing = CreateMutexA(nullptr, FALSE, mutex.c_str());
  {
    KernelSpy spy;
    try {
      LckMemory block(mapping.c_str(), mutex.c_str(), 64);
      ADD_FAILURE() << "no failure";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, "Mutex already exist");
      EXPECT_EQ(e.logText(), std::string("Mutex already exist (CreateMutexA 0xb7, ") + mutex.c_str() + ")");
    }
    EXPECT_EQ(spy.openObjects(), 0u);
  }
  CloseHandle(existing);
}

}  // namespace
}  // namespace tovask::ipc
