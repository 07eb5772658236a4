// Texts that the agent shows or sends to the front-end. Sources are UTF-8; the build
// turns these literals into Windows-1251 bytes.
#pragma once

#include <cstdint>
#include <string>

namespace tovask::texts {

// Terminal messages.
inline constexpr const char* kAlreadyRunning = "агент уже запущен";
inline constexpr const char* kVersionTooOld = "требуется QUIK версии 6.6 или более поздней";
inline constexpr const char* kBadVersion = "проблемная версия QUIK, корректная работа невозможна";
inline constexpr const char* kInitError = "ошибка инициализации";
inline constexpr const char* kVersionAdvice =
    "рекомендуется использовать QUIK версии 6.15.1 или более поздей";
inline constexpr const char* kLogNotOpen = "ошибка открытия протокола работы";
inline constexpr const char* kBufferTooSmall = "недостаточный размер буфера";
inline constexpr const char* kUnknownError = "неизвестная ошибка";
inline constexpr const char* kBookTooDeep = "превышена максимальная глубина стакана";
inline constexpr const char* kTransferStopped = "передача остановлена";

// Formats of messages that call `message` directly.
inline constexpr const char* kStarted = "%s запущен.";
inline constexpr const char* kStopped = "%s остановлен.";
inline constexpr const char* kStoppedBy = "%s остановлен: %s.";
// The build that was loaded, after the start message: the agent's name, the build's
// name and its Lua.
inline constexpr const char* kBuildFormat = "%s: сборка %s, %s.";
inline constexpr const char* kMessageFormat = "%s: %s.";
inline constexpr const char* kWrongTypeFormat = "%s: %s -> неверный тип %s.";

// Subjects of wrong-type reports.
inline constexpr const char* kInputParameters = "входных параметров";
inline constexpr const char* kResult = "результата";
inline constexpr const char* kDateTime = "даты и времени";
inline constexpr const char* kBookField = "поля таблицы стакана";
inline constexpr const char* kQuoteField = "поля котировки";

// Error replies and errors of the command channel and dispatcher.
inline constexpr const char* kRequestFailed = "Ошибка при обработке запроса";
inline constexpr const char* kUnknownRequest = "Неизвестный запрос";
inline constexpr const char* kMalformedRequest = "Неверный формат запроса";
inline constexpr const char* kWaitFailed = "Ошибка ожидания запроса";
inline constexpr const char* kDealsOff = "поток сделок отключён: DealsQueueDepth меньше 1";
inline constexpr const char* kQuotesDepthNegative = "стаканы отключены: MaxQuotesDepth меньше 0";
inline constexpr const char* kQuotesDepthTooLarge = "стаканы отключены: MaxQuotesDepth слишком велик";
inline constexpr const char* kAuxInfoOff = "поток параметров отключён: AuxInfoQueueDepth меньше 1";

// Data sources and deal subscriptions.
inline constexpr const char* kDataOrderFailed = "Ошибка заказа данных";
inline constexpr const char* kNoSubscription = "Нет подписки";
inline constexpr const char* kTooManySubscriptions = "слишком много подписок на сделки: не более 4096";
inline constexpr const char* kTooManyDealDataSources = "слишком много источников данных сделок: не более 1024";

// Trading: the trader stream and the trader inputs.
inline constexpr const char* kTraderOff = "поток торговых событий отключён: TraderQueueDepth меньше 1";
inline constexpr const char* kTraderBufferTooSmall = "недостаточный размер буфера трейдера: TraderBuffer меньше 54";
inline constexpr const char* kTraderStopped = "агент остановлен: заявка не отправлена";

// The workers (trader inputs and transfers): their bounds, their start and their stop.
inline constexpr const char* kTraderInputsFull = "превышено число торговых входов: не более 32";
inline constexpr const char* kTransfersFull = "превышено число передач списков: не более 16";
inline constexpr const char* kThreadStartFailed = "_beginthreadex error";
inline constexpr const char* kStopEventFailed = "CreateEvent (stop) error";
inline constexpr const char* kExitEventFailed = "CreateEvent (exit) error";
inline constexpr const char* kLateWriterEventFailed = "CreateEvent (late writer) error";
inline constexpr const char* kTraderWaitFailed = "ошибка ожидания запроса трейдера";
inline constexpr const char* kTraderUnknownRequest = "неизвестный запрос трейдера";
inline constexpr const char* kTraderReplyTooLong = "ответ терминала не помещается в буфер трейдера";
inline constexpr const char* kStopOrderChildRejected =
    "Стоп-заявка сработала, но производная заявка была отвергнута торговой системой";
inline constexpr const char* kStopOrderChildLimits =
    "Стоп-заявка сработала, но производная заявка не прошла контроль лимитов";

// A listener that cannot join. The error reply is the text, ": " and the front-end's
// name concerned; the two open failures also have log lines of their own.
inline constexpr const char* kListenerEventError = "Ошибка открытия event слушателя";
inline constexpr const char* kListenerMutexError = "Ошибка открытия mutex слушателя";
inline constexpr const char* kListenerEventLog = "Ошибка открытия event слушателя: %x, %s";
inline constexpr const char* kListenerMutexLog = "Ошибка открытия mutex слушателя: %x, %s";
inline constexpr const char* kListenerOwnObject = "Объект слушателя принадлежит агенту";
inline constexpr const char* kListenerUncheckable = "Ошибка проверки объекта слушателя";
inline constexpr const char* kListenerMutexNotHeld = "Mutex слушателя не удерживается";

// Lua errors of a stream channel's lock.
inline constexpr const char* kLockTimeout = "%s: превышено время ожидания доступа";
inline constexpr const char* kLockFailed = "%s: ошибка получения доступа";

// Whether `text` ends with the decimal digits of `number`, for checking at compile time
// that a text names the bound or floor it reports.
constexpr bool endsWithNumber(const char* text, int32_t number) {
  size_t length = std::char_traits<char>::length(text);
  do {
    if (length == 0 || text[--length] != char('0' + number % 10)) return false;
    number /= 10;
  } while (number);
  return true;
}

}  // namespace tovask::texts
