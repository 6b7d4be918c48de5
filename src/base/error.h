// Errors as values. An Error carries its own message and, optionally, the
// error it wraps; Message() joins them as "context: cause", the way every
// layer adds its words in front of the one below.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelpotter {

// The outcomes a caller tells apart without reading the message. A commit
// whose answer never came (the connection went, or the run was
// stopped, while the server held the COMMIT): the transaction may or may
// not have been written, and whoever counts what was written must say so
// rather than count it either way.
// Everything else (a rejected option, a lost connection, a constraint the
// server enforced) fails the operation the same way whatever its cause, and
// the layer that has to react (the pool for a broken connection, the batch
// for its rollback) decides by the state it holds, so it carries no kind.
// So does the run's own cancellation: whoever reacts to it asks the
// context, which also knows of a deadline that passed after the failure.
// Every driver hands an interrupted call back as the context's error (not
// the server's words for a killed statement), so that what a cancelled run
// reports does not depend on the database it ran on.
enum class ErrorKind {
  kGeneric,
  kOutcomeUnknown,  // a COMMIT was sent and no answer came back
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause". The cause stays reachable through Cause().
  static Error Wrap(std::string context, Error cause);

  // The full text, every wrapped cause included.
  std::string Message() const;
  // This error's own words, without the cause.
  const std::string& Own() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // The kind of the innermost error that set one, else kGeneric.
  ErrorKind Kind() const;
  // True when this error or any cause has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  friend Error CommitOutcomeUnknown(Error cause);

  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
};

inline Error Wrap(std::string context, Error cause) {
  return Error::Wrap(std::move(context), std::move(cause));
}

// A COMMIT that got no answer: the driver's own words about the lost answer
// stay the cause, and the kind lets the caller say that the outcome is not
// known instead of counting the transaction as written or as undone.
Error CommitOutcomeUnknown(Error cause);

template <typename T>
using Result = std::expected<T, Error>;

// A failed Result<T> from an Error, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(std::string context, Error cause) {
  return std::unexpected(Error::Wrap(std::move(context), std::move(cause)));
}

}  // namespace kelpotter

#define KO_CONCAT_INNER_(a, b) a##b
#define KO_CONCAT_(a, b) KO_CONCAT_INNER_(a, b)

// KO_TRY(auto rows, client.FetchRows(...));   KO_TRY(client.Close());
// Returns the error of a failed Result from the enclosing function.
#define KO_TRY_1_(expr)                                       \
  do {                                                        \
    auto&& ko_try_result_ = (expr);                           \
    if (!ko_try_result_) return std::unexpected(std::move(ko_try_result_).error()); \
  } while (0)
#define KO_TRY_2_IMPL_(tmp, decl, expr)                       \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  decl = std::move(*tmp)
#define KO_TRY_2_(decl, expr) KO_TRY_2_IMPL_(KO_CONCAT_(ko_try_, __LINE__), decl, expr)
#define KO_TRY_PICK_(_1, _2, name, ...) name
#define KO_TRY(...) KO_TRY_PICK_(__VA_ARGS__, KO_TRY_2_, KO_TRY_1_, unused)(__VA_ARGS__)

// KO_TRY_WRAP("inspect left schema", auto cols, left.Schema(ctx, table));
// KO_TRY_WRAP("close left datasource", left.Close());
// Returns the error wrapped in the context, which is built only then.
#define KO_TRY_WRAP_IMPL_(tmp, context, decl, expr)           \
  auto tmp = (expr);                                          \
  if (!tmp) return ::kelpotter::FailWrap((context), std::move(tmp).error()); \
  decl = std::move(*tmp)
#define KO_TRY_WRAP_2_(context, expr)                         \
  do {                                                        \
    auto&& ko_try_result_ = (expr);                           \
    if (!ko_try_result_) {                                    \
      return ::kelpotter::FailWrap((context), std::move(ko_try_result_).error()); \
    }                                                         \
  } while (0)
#define KO_TRY_WRAP_3_(context, decl, expr) \
  KO_TRY_WRAP_IMPL_(KO_CONCAT_(ko_try_, __LINE__), context, decl, expr)
#define KO_TRY_WRAP_PICK_(_1, _2, _3, name, ...) name
#define KO_TRY_WRAP(...) \
  KO_TRY_WRAP_PICK_(__VA_ARGS__, KO_TRY_WRAP_3_, KO_TRY_WRAP_2_, unused)(__VA_ARGS__)
