/*
 * Builds errors, wraps them in outer messages and renders the chain as one line or as a report.
 */
#include "common/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dm {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  // The move selects the rvalue overload; without it this function would call itself forever.
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the causes ordered from outermost to innermost: "b" with cause
  // "c", wrapped in "a", becomes "a" with causes "b", "c".
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  return std::move(*this);
}

std::string Error::joined() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error{std::move(message), {}}); }

tl::unexpected<Error> fail(std::string message, Error cause) {
  return tl::unexpected(std::move(cause).context(std::move(message)));
}

Error fs_error(std::string_view what, const std::string& path, std::error_code ec) {
  return Error{fmt::format("{} {}: {}", what, path, ec.message()), {}};
}

Error errno_error(std::string_view what, const std::string& path, int err) {
  // The generic category is the one whose values are errno codes.
  return fs_error(what, path, std::error_code(err, std::generic_category()));
}

std::string format_error_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) return out + fmt::format("    {}\n", error.causes.front());
  for (std::size_t i = 0; i < error.causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, error.causes[i]);
  return out;
}

}  // namespace dm
