// A fault that ends a step of the emulated loader: no connection, a time-out, a closed or
// desynchronised link. Differences in what the bytes say are not faults; they are collected.
#pragma once

#include <stdexcept>
#include <string>

class LoaderError : public std::runtime_error {
 public:
  enum class Kind { Connect, Refused, Timeout, Closed, Desync, Aborted, Usage };

  LoaderError(Kind kind, const std::string& text) : std::runtime_error(text), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind = Kind::Connect;
};
