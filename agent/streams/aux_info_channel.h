// The parameter streams: one AuxInfoChannel per security whose current parameters a
// front-end follows ("LAST", "OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN" and,
// with OldOI, the open interest from "NUMCONTRACTS"), stamped with the trade date and
// the parameter "CHANGETIME". An AuxInfo request finds or makes the security's channel
// and joins a listener to it; the terminal's OnParam makes the channel of the security
// it names append a 64-byte record to its ring when a watched value has changed; the
// housekeeping tick drops the channels whose last listener has gone. On terminals that
// have data sources (6.15.1.17 and later) a channel also holds one per parameter, which
// order the parameters from the terminal for as long as the channel lives.
//
// Threads: the script thread makes a channel (and its first record), joins listeners,
// collects and deletes; OnParam updates on the terminal thread under a pass of the
// lifecycle, the only writer once the channel is listed, so the last record's values
// need no lock. The record, the header and the walk over the listeners are written
// under the stream's mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "ipc/block_cursor.h"
#include "ipc/stm_channel.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"
#include "streams/data_sources.h"
#include "streams/security_channels.h"

namespace tovask::command {
struct Kind;
}  // namespace tovask::command

namespace tovask::streams {

// The aux info record (protocol/tovask_protocol.h).
namespace aux_info = protocol::aux_info;

class AuxInfoChannel : public ipc::QueueChannel, public SecurityItem {
 public:
  // The channel with its ring of `depth` records (at least 1) and, on terminals with
  // data sources, those of its parameters, opened on L (script thread). Fails with the
  // errors of the block and its mutex, and with "Ошибка заказа данных" when "LAST"
  // cannot be ordered.
  AuxInfoChannel(lua_State* L, const char* secCode, const char* classCode, int32_t depth);
  // Closes the data sources ("LAST" first), then the stream base retires the listeners.
  ~AuxInfoChannel() override;

  // Reads the watched parameters on L and, when one has changed since the last record,
  // appends a record and wakes the listeners. Returns 0, or a Lua error status with the
  // error value on top of L: a terminal function's error or the lock's failure, when
  // nothing is written and the next update tries again; or the lock's time-out, when the
  // record is kept and written later (QueueChannel), and counts as the last one. Lua
  // errors stop inside: the caller may hold objects with destructors.
  int update(lua_State* L);

  // The values of the last record written, which an update compares with.
  struct Watched {
    int32_t offerDepth = 0;
    int32_t bidDepth = 0;
    int32_t openInterest = 0;
    double priceMax = 0;
    double priceMin = 0;
    bool operator==(const Watched& o) const {
      return offerDepth == o.offerDepth && bidDepth == o.bidDepth && openInterest == o.openInterest &&
             priceMax == o.priceMax && priceMin == o.priceMin;
    }
  };

 private:
  enum Source { kLastSource, kChangeTimeSource, kNumContractsSource, kOfferSource, kBidSource, kMaxSource,
                kMinSource, kSources };
  void open(lua_State* L, Source source, const char* param);

  std::unique_ptr<QuikDataSource> sources_[kSources];  // each possibly empty
  Watched last_;  // the script thread before listing, then the terminal thread
};

// The process-wide list of parameter channels.
SecurityChannels<AuxInfoChannel>& auxInfoChannels();

// The AuxInfo request (script thread): joins a listener to the security's channel,
// made with its first record when there is none, and writes the reply fields after the
// status. Fails, with nothing joined or made, when AuxInfoQueueDepth is below 1, when
// the listener's objects are refused, and with the failures of making the channel.
void joinAuxInfo(lua_State* L, ipc::BlockCursor& reply, const char* mutexName, const char* eventName,
                 const char* secCode, const char* classCode);

// The terminal's callback, stored as the global OnParam: OnParam(class, security).
int OnParam(lua_State* L);

// The kind's row: its requests, callbacks, housekeeping and stop steps (aux_info_kind.cpp).
extern const command::Kind kAuxInfoKind;

}  // namespace tovask::streams
