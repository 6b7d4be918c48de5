/*
 * Builds and reads chains of errors, each link owning its cause through a shared pointer to a
 * const Error. Message, Kind and Is walk the chain from the outermost error inwards.
 */
#include "base/error.h"

namespace kelpotter {

Error Error::Wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error CommitOutcomeUnknown(Error cause) {
  Error e = Error::Wrap("no answer came to the commit", std::move(cause));
  e.kind_ = ErrorKind::kOutcomeUnknown;
  return e;
}

std::string Error::Message() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

ErrorKind Error::Kind() const {
  ErrorKind kind = kind_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // A later match overwrites an earlier one, so the deepest kind that isn't generic wins.
    if (c->kind_ != ErrorKind::kGeneric) kind = c->kind_;
  }
  return kind;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* c = this; c != nullptr; c = c->cause_.get()) {
    if (c->kind_ == kind) return true;
  }
  return false;
}

}  // namespace kelpotter
