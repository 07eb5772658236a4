/*
 * Joins a security's parameter stream, decodes its records and sends the deal subscription
 * requests. The constructor of AuxInfoReader asks the agent for the stream's names, opens the ring
 * with them and steps back one record, so that the first next() can return without waiting. Later
 * calls wait for the listener event before they drain the ring.
 */
#include "client/params.h"

namespace tovask::client {

AuxInfo parseAuxInfo(const uint8_t* record) {
  Reader reader(record, kAuxInfoSize);
  AuxInfo a;
  DateTime& d = a.datetime;
  // The reads run on without seeks, so their order is the layout: seven int32 end at offset 28,
  // where last begins.
  for (int32_t* field : {&d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.millisecond})
    *field = reader.int32();
  a.last = reader.float64();
  a.offerDepth = reader.int32();
  a.bidDepth = reader.int32();
  a.openInterest = reader.int32();
  a.priceMax = reader.float64();
  a.priceMin = reader.float64();
  return a;
}

StreamNames requestAuxInfo(AgentConnection& agent, const ListenerObjects& listener, const std::string& secCode,
                           const std::string& classCode) {
  const Reply reply =
      agent.request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), secCode, classCode});
  Reader fields = reply.fields();
  StreamNames names;
  names.mutexName = fields.string();
  names.blockName = fields.string();
  names.depth = fields.int32();
  return names;
}

AuxInfoReader::AuxInfoReader(AgentConnection& agent, const std::string& secCode, const std::string& classCode)
    : names_(requestAuxInfo(agent, listener_, secCode, classCode)),
      stream_(names_.mutexName, names_.blockName, names_.depth, kAuxInfoSize) {
  // The agent does not wake a new listener: the values at the join are in the ring.
  stream_.replay(1);
  joinRecords_ = true;
}

uint32_t AuxInfoReader::next(std::vector<AuxInfo>& out, DWORD timeoutMs) {
  // The flag is cleared before the read, so just the first call skips the wait, even if the ring
  // was empty at the join.
  const bool waiting = !joinRecords_;
  joinRecords_ = false;
  // A timeout reports no loss, as the ring has not been looked at.
  if (waiting && !stream_.wait(listener_.event(), timeoutMs)) return 0;
  std::vector<std::vector<uint8_t>> records;
  const uint32_t lost = stream_.read(records);
  for (const auto& record : records) out.push_back(parseAuxInfo(record.data()));
  return lost;
}

void subscribeDeals(AgentConnection& agent, const std::string& secCode, const std::string& classCode,
                    const std::string& id) {
  agent.request(Request::Subscribe, {secCode, classCode, id});
}

void unsubscribeDeals(AgentConnection& agent, const std::string& secCode, const std::string& classCode,
                      const std::string& id) {
  agent.request(Request::Unsubscribe, {secCode, classCode, id});
}

}  // namespace tovask::client
