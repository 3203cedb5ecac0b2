#pragma once
// Errors are values: an outermost message and the ordered chain of causes beneath it.

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace dm {

struct Error {
  std::string message;              // outermost message
  std::vector<std::string> causes;  // underlying causes, outermost first

  // Wraps this error under a new outermost message; the old message becomes the first cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The whole chain on one line, joined by ": " (as the window shows it).
  std::string joined() const;
};

// A value or the error that stopped it. [[nodiscard]]: an error dropped on the floor is a warning,
// which fails the build where warnings are errors (DM_WERROR, as CI builds); a caller that really
// has nothing to do with one says so with (void).
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT: results of tl's combinators
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT
};
using Status = Result<void>;

// Propagation: `DM_TRY(expr)` returns the error of `expr` (a Result or a Status) from the
// enclosing function and otherwise goes on; `DM_TRY_ASSIGN(auto x, expr)` declares `x` from the
// value of the Result `expr`, or returns its error. Use `fail(message, cause)` instead where the
// caller adds what it was doing.
#define DM_TRY(...)                                                            \
  do {                                                                         \
    if (auto&& dm_try_result_ = (__VA_ARGS__); !dm_try_result_)                \
      return ::tl::unexpected<::dm::Error>(std::move(dm_try_result_.error())); \
  } while (false)
#define DM_TRY_ASSIGN(lhs, ...) DM_TRY_ASSIGN_IMPL_(DM_TRY_CONCAT_(dm_try_value_, __LINE__), lhs, __VA_ARGS__)
#define DM_TRY_ASSIGN_IMPL_(tmp, lhs, ...)                                \
  auto tmp = (__VA_ARGS__);                                               \
  if (!tmp) return ::tl::unexpected<::dm::Error>(std::move(tmp.error())); \
  lhs = std::move(*tmp)
#define DM_TRY_CONCAT_(a, b) DM_TRY_CONCAT_INNER_(a, b)
#define DM_TRY_CONCAT_INNER_(a, b) a##b

// A leaf error without causes.
tl::unexpected<Error> fail(std::string message);
// A new outermost message over an existing error.
tl::unexpected<Error> fail(std::string message, Error cause);
// A leaf error from an OS or file-system failure: "{what} {path}: {reason}".
Error fs_error(std::string_view what, const std::string& path, std::error_code ec);
Error errno_error(std::string_view what, const std::string& path, int err);

// The report the entry point prints on standard error:
// "Error: {message}" and, when there are causes, an empty line, "Caused by:" and the causes
// (one: indented four spaces; several: numbered from 0, right-aligned in five columns).
std::string format_error_report(const Error& error);

}  // namespace dm
