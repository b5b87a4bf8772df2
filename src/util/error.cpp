/*
 * Keeps each error as an immutable node behind a shared pointer, so copies are cheap and share one
 * identity. Wrapping makes a new node that owns its cause, and Is and IsNotExist walk that chain
 * from the outside in.
 */
#include "util/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace relaydeck::util {

struct Error::Node {
  std::string message;
  int errnum = 0;
  std::shared_ptr<const Error> cause;
};

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), 0, nullptr})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::Wrap(std::string_view format, Error cause) {
  std::string text(format);
  // Only the first "%w" is replaced; a format without one stands as it is, with the cause still
  // reachable.
  if (auto at = text.find("%w"); at != std::string::npos) text.replace(at, 2, cause.message());
  // The wrapper's own errnum is 0: the code stays on the cause, so a test for it has to walk the
  // chain.
  return Error(std::make_shared<Node>(Node{std::move(text), 0, std::make_shared<const Error>(std::move(cause))}));
}

Error Error::Because(std::string message, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(message), 0, std::make_shared<const Error>(std::move(cause))}));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) {
    text.append(op);
    if (!path.empty()) text.append(" ").append(path);
    text.append(": ");
  }
  text.append(SystemReason(errnum));
  return Error(std::make_shared<Node>(Node{std::move(text), errnum, nullptr}));
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const { return node_->cause.get(); }

int Error::errnum() const { return node_->errnum; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares nodes, not text: two errors built separately from the same message do not match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool IsNotExist(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->errnum() == ENOENT) return true;
  }
  return false;
}

std::string SystemReason(int errnum) {
  char buffer[256];
  std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns the text, which may lie outside buffer; the other returns a status and
  // fills buffer.
  text = strerror_r(errnum, buffer, sizeof buffer);
#else
  text = strerror_r(errnum, buffer, sizeof buffer) == 0 ? buffer : "errno " + std::to_string(errnum);
#endif
  // A second capital marks an acronym, which keeps its case: "No such file" becomes "no such
  // file", but "RPC" stays.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() == 1 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace relaydeck::util
