// The order books, as a kind of the agent.
#include "command/kind.h"
#include "command/request_dispatcher.h"
#include "report/agent_log.h"
#include "streams/quotes_channel.h"

namespace tovask::streams {
namespace {

void serveQuotes(command::CommandChannel& channel, lua_State* L, const std::string* p) {
  writeLog("Quotes request: %s %s, %s / %s", p[2].c_str(), p[3].c_str(), p[0].c_str(), p[1].c_str());
  command::serveGuarded(channel, [&](ipc::BlockCursor& reply) {
    joinQuotes(L, reply, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
  });
}

// A book's channel collects its own listeners first, and renews a level II
// subscription that the terminal lost.
void tick() { quotesChannels().collect(); }
void retire() { quotesChannels().retireAll(); }

constexpr command::RequestRow kRequests[] = {{protocol::Request::Quotes, 4, serveQuotes}};
constexpr command::CallbackRow kCallbacks[] = {{"OnQuote", OnQuote}};

}  // namespace

constinit const command::Kind kQuotesKind{
    .name = "quotes",
    .requests = kRequests,
    .callbacks = kCallbacks,
    .tick = tick,
    .retire = retire,
};

}  // namespace tovask::streams
