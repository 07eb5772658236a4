// The fields of a row table that the terminal passes to a callback (an order, a trade,
// a transaction reply), pushed onto the stack as plain values for the callback to
// convert into its record.
//
// Fields are read raw: a metamethod of a row is never run. A row of the terminal has no
// metatable; for such a row (and sub-table) a small compiled Lua reader gives the same
// values in one interpreter call, where raw reads would take two calls a field. A row
// with a metatable is read field by field with lua_rawget.
//
// Reading raises only memory errors: call it where no C++ object with a destructor is
// alive, or inside a protected body. Terminal thread.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/block_cursor.h"
#include "protocol/tovask_protocol.h"
#include "qlua/compiled_function.h"
#include "qlua/protected_call.h"

namespace tovask::qlua {

class RowFields {
 public:
  // `keys`: the row's fields, in the order of their values, ended by null. `sub`, when
  // not null: a field of the row that holds a table, whose `subKeys` (ended by null)
  // follow. Keys are Lua names. `name` names the reader in Lua's messages. All texts
  // are constants that outlive the object.
  RowFields(const char* name, const char* const* keys, const char* sub = nullptr,
            const char* const* subKeys = nullptr);
  RowFields(const RowFields&) = delete;
  RowFields& operator=(const RowFields&) = delete;

  struct Values {
    int first;    // stack index of the first key's value; the others follow in order
    bool sub;     // the sub-table was a table: its keys' values follow the row's
  };
  // Pushes the values of the row at the absolute index `row` for the agent's loading
  // `generation`. The values stand at the top of the stack; what is below them there
  // (up to two more values) is the reader's own and means nothing. Above them there is
  // room for one protected call (kProtectedCallSlots): the callback's report of a wrong
  // type, or its lock's error.
  Values push(lua_State* L, int row, uint32_t generation);

  int count() const { return count_; }
  int subCount() const { return subCount_; }

 private:
  Values pushRaw(lua_State* L, int row);

  const char* const* keys_;
  const char* sub_;
  const char* const* subKeys_;
  int count_ = 0;
  int subCount_ = 0;
  std::string source_;  // the reader's chunk, made from the keys
  CompiledFunction reader_;
};

// Converters of the value at `index` of S's stack into a record's field, as the
// terminal's row fields are stored. They make no Lua call that can raise but the
// conversion of a number into its text in place (qlua::toText: a memory error).
//   text field of capacity dest.size - 4: int32 length, then the text (a text, or a
//   number as Lua 5.1 writes it) cut to the capacity and at a zero byte; else length 0
void storeText(lua_State* S, int index, ipc::ByteSpan dest);
//   short text: the text field of capacity 28
inline void storeShortText(lua_State* S, int index, ipc::ByteSpan dest) {
  storeText(S, index, dest.sub(0, protocol::kShortTextSize));
}

// Raw readers of the fields of a row table at `row` on S's stack: each pushes the
// field by raw access (lua_rawget, no metamethod), converts it, pops it. They may
// raise only a memory error: use them where no C++ object with a destructor is alive,
// or inside a protected body.
// The datetime sub-table into a DateTimeRecord; false, with dest untouched, when the
// field is not a table (the caller reports that with showWrongType, "*", "даты и
// времени").
bool readDateTime(lua_State* S, int row, ipc::ByteSpan dest);
void readShortText(lua_State* S, int row, const char* key, ipc::ByteSpan dest);
int64_t readInt64(lua_State* S, int row, const char* key);
double readNumber(lua_State* S, int row, const char* key);
int32_t readInteger(lua_State* S, int row, const char* key);

}  // namespace tovask::qlua
