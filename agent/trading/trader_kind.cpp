// Trading: the stream of trading events and the trading inputs, as a kind of the agent.
#include "command/kind.h"
#include "command/request_dispatcher.h"
#include "report/agent_log.h"
#include "trading/trader_channel.h"
#include "trading/trader_input.h"

namespace tovask::trading {
namespace {

void serveTrader(command::CommandChannel& channel, lua_State* L, const std::string* p) {
  writeLog("Trader request: %s / %s", p[0].c_str(), p[1].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor& reply) { joinTrader(reply, L, p[0].c_str(), p[1].c_str()); });
}

void tick() {
  if (TraderChannel* trader = traderChannel()) trader->listeners.collect();
}

constexpr command::RequestRow kRequests[] = {{protocol::Request::Trader, 2, serveTrader}};
constexpr command::CallbackRow kCallbacks[] = {
    {"OnTransReply", OnTransReply},
    {"OnOrder", OnOrder},
    {"OnTrade", OnTrade},
    {"OnStopOrder", OnStopOrder},
};

}  // namespace

// Made at loading after the deals stream; its inputs swept at each tick (an input whose
// front-end has gone ends its worker); in the stop, once every worker has ended, the
// channel deleted, its inputs retired and deleted by the purge.
constinit const command::Kind kTraderKind{
    .name = "trader",
    .requests = kRequests,
    .callbacks = kCallbacks,
    .load = createTraderChannel,
    .tick = tick,
    .retire = deleteTraderChannel,
};

}  // namespace tovask::trading
