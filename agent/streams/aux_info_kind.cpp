// The parameter streams, as a kind of the agent.
#include "command/kind.h"
#include "command/request_dispatcher.h"
#include "report/agent_log.h"
#include "streams/aux_info_channel.h"

namespace tovask::streams {
namespace {

void serveAuxInfo(command::CommandChannel& channel, lua_State* L, const std::string* p) {
  writeLog("AuxInfo request: %s %s, %s / %s", p[2].c_str(), p[3].c_str(), p[0].c_str(), p[1].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor& reply) {
    joinAuxInfo(L, reply, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
  });
}

// A channel of one security collects its own listeners.
void tick() { auxInfoChannels().collect(); }
// The purge deletes the retired channels, closing their data sources.
void retire() { auxInfoChannels().retireAll(); }

constexpr command::RequestRow kRequests[] = {{protocol::Request::AuxInfo, 4, serveAuxInfo}};
constexpr command::CallbackRow kCallbacks[] = {{"OnParam", OnParam}};

}  // namespace

constinit const command::Kind kAuxInfoKind{
    .name = "aux info",
    .requests = kRequests,
    .callbacks = kCallbacks,
    .tick = tick,
    .retire = retire,
};

}  // namespace tovask::streams
