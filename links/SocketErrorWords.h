// The tool's own words for the few socket errors its listeners and clients meet, for where the
// system has no text of its own (Wine has none for Winsock's codes): in the window's language.
#pragma once

#include <QCoreApplication>
#include <array>
#include <string>
#include <string_view>

struct SocketErrorWords {
  int code;  // Winsock's
  std::string_view words;
};

// Worded in Russian as the window's texts are; their English is in the window's translation.
inline constexpr std::array<SocketErrorWords, 9> kSocketErrorWords{{
    {10013, "Доступ к адресу запрещён"},             // WSAEACCES
    {10024, "Открыто слишком много сокетов"},        // WSAEMFILE
    {10048, "Адрес уже используется"},               // WSAEADDRINUSE
    {10049, "Адрес недоступен"},                     // WSAEADDRNOTAVAIL
    {10050, "Сеть не работает"},                     // WSAENETDOWN
    {10053, "Соединение прервано"},                  // WSAECONNABORTED
    {10054, "Соединение сброшено другой стороной"},  // WSAECONNRESET
    {10055, "Не хватает памяти для сокета"},         // WSAENOBUFS
    {10060, "Время ожидания соединения истекло"},    // WSAETIMEDOUT
}};

// The words for the code, else its number, as UTF-8.
inline std::string SocketErrorText(int code) {
  for (const SocketErrorWords& known : kSocketErrorWords) {
    if (known.code != code) continue;
    const std::string source(known.words);
    // The window's texts share one context of its translation.
    return QCoreApplication::translate("TKorvexForm", source.c_str()).toStdString();
  }
  return "Winsock error " + std::to_string(code);
}
