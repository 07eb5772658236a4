// The front-end's side of the parameter streams and of deal subscriptions.
//
// A parameter stream (AuxInfo request: listener mutex, listener event, security code,
// class code) is a ring of 64-byte records, one for each change of the security's
// watched parameters:
//   offset 0   datetime      seven int32: the trade date and CHANGETIME (hh:mm:ss), ms 0;
//                            1.1.1 00:00:00 when the terminal gave no change time
//   offset 28  last          double  LAST
//   offset 36  offer_depth   int32   OFFERDEPTHT
//   offset 40  bid_depth     int32   BIDDEPTHT
//   offset 44  open_interest int32   NUMCONTRACTS when the agent's OldOI is set, else 0
//   offset 48  price_max     double  PRICEMAX
//   offset 56  price_min     double  PRICEMIN
// The reply gives the stream's mutex, its block and its depth in records. A change of
// LAST or of the change time alone makes no record.
//
// Deal subscriptions (Subscribe, Unsubscribe: security code, class code, subscriber id)
// make a terminal of 6.15.1.17 or later send the all-trades of a security; the id is
// the name of the subscription's owner, by custom the mutex name of the front-end's
// deals listener: when that listener goes, the agent ends its subscriptions.
#pragma once

#include <string>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::client {

inline constexpr uint32_t kAuxInfoSize = protocol::aux_info::kSize;

struct AuxInfo {
  DateTime datetime;
  double last = 0;
  int32_t offerDepth = 0;
  int32_t bidDepth = 0;
  int32_t openInterest = 0;
  double priceMax = 0;
  double priceMin = 0;
};
AuxInfo parseAuxInfo(const uint8_t* record);  // exactly 64 bytes

// The stream names of an AuxInfo reply.
struct StreamNames {
  std::string mutexName;
  std::string blockName;
  int32_t depth = 0;
};
// Sends an AuxInfo request for `listener`; an error reply raises ErrorReply.
StreamNames requestAuxInfo(AgentConnection& agent, const ListenerObjects& listener, const std::string& secCode,
                           const std::string& classCode);

// One security's parameter stream. The first read gives the newest record that the
// stream held at the join, the security's values then, and every read after it the
// records written since.
class AuxInfoReader {
 public:
  AuxInfoReader(AgentConnection& agent, const std::string& secCode, const std::string& classCode);
  // Appends the new records to `out` (waiting up to `timeoutMs` for the listener event
  // unless records of the join are still to be read); returns the number lost.
  uint32_t next(std::vector<AuxInfo>& out, DWORD timeoutMs);
  const StreamNames& names() const { return names_; }
  ListenerObjects& listener() { return listener_; }
  RingStream& stream() { return stream_; }
  // Leaves the stream: releases the listener mutex.
  void leave() { listener_.releaseMutex(); }

 private:
  ListenerObjects listener_;
  StreamNames names_;
  RingStream stream_;
  bool joinRecords_ = false;
};

// The Subscribe and Unsubscribe requests; an error reply ("Ошибка заказа данных",
// "Нет подписки") raises ErrorReply.
void subscribeDeals(AgentConnection& agent, const std::string& secCode, const std::string& classCode,
                    const std::string& id);
void unsubscribeDeals(AgentConnection& agent, const std::string& secCode, const std::string& classCode,
                      const std::string& id);

}  // namespace tovask::client
