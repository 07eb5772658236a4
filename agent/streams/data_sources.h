// The terminal's data sources, by which the agent orders market data from newer
// terminals (6.15.1.17 and later): a data source made with CreateDataSource for a
// security, given an empty callback, and held open for as long as its users need the
// security's data.
//
// Two users hold them. Each parameter channel holds one per watched parameter, for as
// long as it lives. Deal subscriptions hold one DealDataSource per security whose
// trades a front-end wants, keyed by subscriber ids (the deals listener's mutex name):
// the front-end subscribes and unsubscribes by request, and when a deals listener goes
// away every subscription made under its name ends with it.
//
// Script thread only: data sources are opened by the dispatcher's requests, and closed
// by them, by the deletion of retired items (the housekeeping tick, the stop) and by the
// stop, each in the Lua state it was opened in. The deal data source table needs no
// lock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qlua/lua.h"

namespace tovask::streams {

class QuikDataSource {
 public:
  // Opens a data source on L for the security and, when `param` is not null, that one
  // parameter: CreateDataSource(class, security, 0[, param]), then SetEmptyCallback on
  // the object. Logs "Listen to <sec> <class> <param> {<ref>}: <outcome>". A Lua error
  // of either call is caught and becomes the error text; the object is referenced
  // before SetEmptyCallback, so that one whose callback failed is still closed.
  QuikDataSource(lua_State* L, const char* secCode, const char* classCode, const char* param);
  // Closes the object, when one was made, in the state it was made in ("Stopping
  // {<ref>}: <outcome>"); the reference is released whatever Close does.
  virtual ~QuikDataSource();
  QuikDataSource(const QuikDataSource&) = delete;
  QuikDataSource& operator=(const QuikDataSource&) = delete;

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  int reference() const { return ref_; }

 private:
  void setEmptyCallback();

  lua_State* state_ = nullptr;  // null: CreateDataSource made nothing to close
  std::string error_;           // empty while the data source works
  int ref_ = 0;                 // registry reference of the object; 0 when none
};

// One security's deal data source with the names subscribed to it, one per
// subscription, in the order of subscribing (a name may stand more than once).
class DealDataSource : public QuikDataSource {
 public:
  DealDataSource(lua_State* L, const char* secCode, const char* classCode);

  bool is(const std::string& secCode, const std::string& classCode) const {
    return secCode_ == secCode && classCode_ == classCode;  // byte for byte
  }
  const std::string& secCode() const { return secCode_; }
  const std::string& classCode() const { return classCode_; }

  std::vector<std::string> names;

 private:
  std::string secCode_;
  std::string classCode_;
};

// What a front-end's subscriptions can make the agent hold: the deal data sources open
// at once, and the subscriptions (names) of all of them together. An id is only a name,
// kept until it is unsubscribed (or its deals listener ends), so these bound what
// subscriptions under names of no listener can pile up. The refusals' texts name them.
inline constexpr size_t kMaxDealDataSources = 1024;
inline constexpr size_t kMaxDealSubscriptions = 4096;

// The Subscribe request: registers `id` for the security's deals, opening its data
// source on L with the first name. Fails with "Ошибка заказа данных" when the data
// source cannot be opened (no entry is made), and, with a log line and nothing changed,
// when the subscriptions ("слишком много подписок на сделки: не более 4096") or the data
// sources ("слишком много источников данных сделок: не более 1024") are at their bound.
// Does nothing below 6.15.1.17.
void subscribeDeals(lua_State* L, const std::string& secCode, const std::string& classCode, const std::string& id);
// The Unsubscribe request: removes one name `id` of the security, closing its data
// source with its last name. Fails with "Нет подписки" when the security has no entry or
// the entry no such name. Does nothing below 6.15.1.17.
void unsubscribeDeals(const std::string& secCode, const std::string& classCode, const std::string& id);
// The end of a deals listener: removes every name `id` of every security, closing the
// data sources left without names. Never fails. Does nothing below 6.15.1.17.
void unsubscribeAllDeals(const std::string& id) noexcept;
// main's stop, after the deals listeners have gone: closes the data sources still held
// by names that belong to no listener, while the state they were opened in still lives.
void closeDealDataSources() noexcept;

// The deal data source table, in order (for tests).
const std::vector<std::unique_ptr<DealDataSource>>& dealDataSources();

}  // namespace tovask::streams
