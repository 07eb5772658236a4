// The stream of all trades and the deal subscriptions, as a kind of the agent.
#include "command/kind.h"
#include "command/request_dispatcher.h"
#include "report/agent_log.h"
#include "streams/data_sources.h"
#include "streams/deals_channel.h"

namespace tovask::streams {
namespace {

using command::CommandChannel;

void serveDeals(CommandChannel& channel, lua_State*, const std::string* p) {
  writeLog("Deals request: %s / %s", p[0].c_str(), p[1].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor& reply) { joinDeals(reply, p[0].c_str(), p[1].c_str()); });
}

void serveSubscribe(CommandChannel& channel, lua_State* L, const std::string* p) {
  writeLog("Subscribe request: %s %s, %s", p[0].c_str(), p[1].c_str(), p[2].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor&) { subscribeDeals(L, p[0], p[1], p[2]); });
}

void serveUnsubscribe(CommandChannel& channel, lua_State*, const std::string* p) {
  writeLog("Unsubscribe request: %s %s, %s", p[0].c_str(), p[1].c_str(), p[2].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor&) { unsubscribeDeals(p[0], p[1], p[2]); });
}

void tick() {
  if (DealsChannel* deals = dealsChannel()) deals->listeners.collect();
}

constexpr command::RequestRow kRequests[] = {
    {protocol::Request::Deals, 2, serveDeals},
    {protocol::Request::Subscribe, 3, serveSubscribe},
    {protocol::Request::Unsubscribe, 3, serveUnsubscribe},
};
constexpr command::CallbackRow kCallbacks[] = {{"OnAllTrade", OnAllTrade}};

}  // namespace

// Made at loading; its listeners swept at each tick; deleted in the stop, and the deal
// data sources held by names of no listener closed after the purge, while main's state
// lives.
constinit const command::Kind kDealsKind{
    .name = "deals",
    .requests = kRequests,
    .callbacks = kCallbacks,
    .load = createDealsChannel,
    .tick = tick,
    .retire = deleteDealsChannel,
    .afterPurge = closeDealDataSources,
};

}  // namespace tovask::streams
