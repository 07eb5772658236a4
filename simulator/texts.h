// The simulated terminal's own texts: what sendTransaction answers when it refuses a
// transaction, the exchange's replies (result_msg of OnTransReply), and what
// CreateDataSource gives for a security the terminal does not know. Sources are UTF-8;
// the build makes these literals Windows-1251 bytes, as the terminal's Lua holds them.
// A format's directives are those of snprintf.
#pragma once

namespace tovask::sim::texts {

// sendTransaction's refusals: the transaction does not reach the exchange.
inline constexpr const char* kBadTransId = "Неверный идентификатор транзакции";
inline constexpr const char* kUnknownAction = "Неизвестное действие: %s";
inline constexpr const char* kBadQuantity = "Неправильно указано количество: %s";
inline constexpr const char* kBadPrice = "Неправильно указана цена: %s";
inline constexpr const char* kBadPrices = "Неправильно указана цена";
inline constexpr const char* kBadOperation = "Неправильно указана операция: %s";
inline constexpr const char* kBadOrderKey = "Неправильно указан номер заявки: %s";
inline constexpr const char* kUnknownClass = "Неизвестный код класса: %s";
inline constexpr const char* kUnknownSecurity = "Инструмент %s не найден в классе %s";
inline constexpr const char* kUnknownAccount = "Неизвестный торговый счет: %s";
inline constexpr const char* kAccountNotForClass = "Торговый счет %s не допущен к торгам в классе %s";
inline constexpr const char* kPriceOffStep = "Цена %s не кратна шагу цены %s";
// What the terminal answers when it is told to refuse, reject or fail every transaction
// (tovask_terminal --transactions).
inline constexpr const char* kTransactionsRefused = "Транзакции запрещены";

// The exchange's replies.
inline constexpr const char* kOrderRegistered = "Заявка %lld зарегистрирована";
inline constexpr const char* kOrderKilled = "Заявка %lld снята";
inline constexpr const char* kOrderNotActive = "Заявка %lld не найдена или не активна";
inline constexpr const char* kStopOrderRegistered = "Стоп-заявка %lld зарегистрирована";
inline constexpr const char* kStopOrderKilled = "Стоп-заявка %lld снята";
inline constexpr const char* kStopOrderNotActive = "Стоп-заявка %lld не найдена или не активна";

}  // namespace tovask::sim::texts
