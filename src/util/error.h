#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace relaydeck::util {

// A failure as a value: its full text, an optional cause, and an identity that
// sentinel comparisons follow through the whole wrap chain.
class Error {
 public:
  // A plain error with no cause.
  explicit Error(std::string message);

  // Wraps `cause` under `format`, whose "%w" is replaced by the cause's text
  // ("写入配置文件失败: %w"); the cause stays reachable.
  static Error Wrap(std::string_view format, Error cause);

  // message as it is (outside words, which may hold a "%w"), with cause
  // reachable: a sentinel carried under another's text.
  static Error Because(std::string message, Error cause);

  // A failed system call: "<op> <path>: <reason>", or only the reason when
  // both are empty. errnum() keeps the code for condition tests.
  static Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  const std::string& message() const;
  const Error* cause() const;
  int errnum() const;

  // True when `target` (a sentinel) is this error or any cause of it.
  bool Is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

// True when the does-not-exist condition (ENOENT) is anywhere in the chain.
bool IsNotExist(const Error& error);

// strerror's text starting in lower case: "no such file or directory".
std::string SystemReason(int errnum);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline std::unexpected<Error> FailErrno(int errnum, std::string_view op = {}, std::string_view path = {}) {
  return Fail(Error::FromErrno(errnum, op, path));
}

}  // namespace relaydeck::util
