// RFC 3339 times: what the state file, the manifest and the status text write and read.

#include "common/rfc3339.hpp"

#include <fmt/format.h>

namespace dm {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// "YYYY-MM-DD", "HH:MM:SS" and the fraction (".fff", ".ffffff", ".fffffffff" or nothing).
// Integer division only, so every representable instant formats without overflow.
struct TimeText {
  std::string date;
  std::string time;
  std::string fraction;
};

TimeText split_time(Timestamp t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) nanos += kNanosPerSecond, --secs;
  std::int64_t day_number = secs / 86400;
  std::int64_t second_of_day = secs % 86400;
  if (second_of_day < 0) second_of_day += 86400, --day_number;
  const year_month_day ymd{sys_days{days{day_number}}};
  TimeText out;
  out.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
  out.time = fmt::format("{:02}:{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos == 0) {
    out.fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    out.fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out.fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    out.fraction = fmt::format(".{:09}", nanos);
  }
  return out;
}

// A cursor over the timestamp text; each read returns false when the text does not match.
struct TimeScanner {
  std::string_view text;
  std::size_t pos = 0;

  bool number(int width, int& out) {
    out = 0;
    for (int i = 0; i < width; ++i, ++pos) {
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
      out = out * 10 + (text[pos] - '0');
    }
    return true;
  }
  bool one_of(std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  }
  bool done() const { return pos >= text.size(); }
  char peek() const { return done() ? '\0' : text[pos]; }
  bool optional_fraction(std::int64_t& nanos);
};

// Digits after the decimal point as nanoseconds; digits past the ninth are dropped.
bool scan_fraction(TimeScanner& scan, std::int64_t& nanos) {
  nanos = 0;
  int count = 0;
  while (!scan.done() && scan.peek() >= '0' && scan.peek() <= '9') {
    if (count < 9) nanos = nanos * 10 + (scan.peek() - '0');
    ++count, ++scan.pos;
  }
  for (int i = count; i < 9; ++i) nanos *= 10;
  return count > 0;
}

bool TimeScanner::optional_fraction(std::int64_t& nanos) {
  nanos = 0;
  if (!one_of(".")) return true;
  return scan_fraction(*this, nanos);
}

// Offset east of UTC in seconds: "Z", "z" or "+HH:MM" / "-HH:MM".
bool scan_offset(TimeScanner& scan, std::int64_t& offset) {
  offset = 0;
  if (scan.one_of("Zz")) return true;
  const bool negative = scan.peek() == '-';
  if (!scan.one_of("+-")) return false;
  int hours = 0;
  int minutes = 0;
  if (!scan.number(2, hours) || !scan.one_of(":") || !scan.number(2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  offset = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

std::string format_rfc3339(Timestamp t) {
  const TimeText parts = split_time(t);
  return fmt::format("{}T{}{}Z", parts.date, parts.time, parts.fraction);
}

std::string format_display_time(Timestamp t) {
  const TimeText parts = split_time(t);
  return fmt::format("{} {}{} UTC", parts.date, parts.time, parts.fraction);
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  TimeScanner scan{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::int64_t nanos = 0;
  std::int64_t offset = 0;
  const bool shape_ok = scan.number(4, y) && scan.one_of("-") && scan.number(2, mo) && scan.one_of("-") &&
                        scan.number(2, d) && scan.one_of("Tt ") && scan.number(2, h) && scan.one_of(":") &&
                        scan.number(2, mi) && scan.one_of(":") && scan.number(2, s) && scan.optional_fraction(nanos) &&
                        scan_offset(scan, offset) && scan.done();
  if (!shape_ok) return fail(fmt::format("invalid RFC 3339 timestamp `{}`", text));
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is a leap second; it is taken as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return fail(fmt::format("RFC 3339 timestamp `{}` has a field out of range", text));
  }
  const std::int64_t secs =
      sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * 3600 + mi * 60 + s - offset;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return fail(fmt::format("RFC 3339 timestamp `{}` is outside the supported range", text));
  }
  return Timestamp{nanoseconds{ns}};
}

}  // namespace dm
