#include "entry/kinds.h"

#include "streams/aux_info_channel.h"
#include "streams/deals_channel.h"
#include "streams/quotes_channel.h"
#include "trading/trader_channel.h"
#include "transfer/list_channels.h"

namespace tovask::entry {
namespace {

// The order is the stop's: the channels of one security (books, then parameters) are
// retired before the deals stream and the trading stream are deleted, so that the
// purge deletes them in that order; the deals stream is made at loading before the
// trading stream. The lists have no channel to retire: their transfers are waited for
// while the workers end.
constinit const command::Kind* const kKinds[] = {
    &streams::kQuotesKind,
    &streams::kAuxInfoKind,
    &streams::kDealsKind,
    &trading::kTraderKind,
    &transfer::kListsKind,
};

}  // namespace

command::Kinds kinds() { return kKinds; }

}  // namespace tovask::entry
