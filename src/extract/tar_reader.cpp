#include "extract/tar_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace dm {
namespace {

constexpr std::size_t kBlock = 512;
// Longest name or link target kept. Far beyond what a file system takes (PATH_MAX is 4096 on
// Linux, 1024 on macOS), so tar fails on anything longer anyway.
constexpr std::uint64_t kMaxName = 64 * 1024;
// Record lengths beyond this are nonsense; the bound keeps the arithmetic far from overflow.
constexpr std::uint64_t kMaxPaxRecord = std::uint64_t{1} << 40;

// Header field offsets and widths (POSIX ustar; GNU keeps the same layout for what is read here).
constexpr std::size_t kNameOff = 0, kNameLen = 100;
constexpr std::size_t kSizeOff = 124, kSizeLen = 12;
constexpr std::size_t kSumOff = 148, kSumLen = 8;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kLinkOff = 157, kLinkLen = 100;
constexpr std::size_t kMagicOff = 257;
constexpr std::size_t kPrefixOff = 345, kPrefixLen = 155;
constexpr std::size_t kSparseExtendedOff = 482;       // old GNU sparse header: more blocks follow
constexpr std::size_t kSparseBlockExtendedOff = 504;  // the same flag in an extension block

std::string text_field(const char* block, std::size_t off, std::size_t len) {
  return std::string(block + off, ::strnlen(block + off, len));
}

// Octal (leading blanks, ended by a blank or NUL or the field's end) or GNU base-256 (first byte
// 0x80; 0xff would be negative). nullopt for anything else, as GNU tar rejects it too.
std::optional<std::uint64_t> number_field(const char* block, std::size_t off, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < len; ++i) {
      if (value >> 56) return std::nullopt;
      value = value << 8 | p[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  const std::size_t first = i;
  std::uint64_t value = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (p[i] - '0');
  }
  if (i == first) return std::nullopt;
  if (i < len && p[i] != ' ' && p[i] != '\0') return std::nullopt;
  return value;
}

std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Links, devices, directories and FIFOs. A nonzero size on them is read as data by some tars (bsdtar
// may, for hard links) and ignored by others (GNU tar reads the next header right after), so where
// the next header is cannot be known.
bool dataless_type(char type) { return type >= '1' && type <= '6'; }

// The value of a decimal pax number; nullopt unless it is digits only.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Collects the non-empty candidates in order, the first being the one that wins.
void choose(std::initializer_list<const std::optional<std::string>*> candidates, std::string& chosen,
            std::vector<std::string>& others) {
  bool have = false;
  for (const auto* candidate : candidates) {
    if (!candidate->has_value() || (*candidate)->empty()) continue;
    const std::string& value = **candidate;
    if (!have) {
      chosen = value;
      have = true;
    } else if (value != chosen && std::find(others.begin(), others.end(), value) == others.end()) {
      others.push_back(value);
    }
  }
}

}  // namespace

Result<std::vector<TarMember>> TarReader::feed(std::string_view bytes) {
  std::vector<TarMember> out;
  while (!bytes.empty() && !ended_) {
    std::size_t n = 0;
    if (data_left_ > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), data_left_));
      DM_TRY(take_data(bytes.substr(0, n)));
      data_left_ -= n;
      if (data_left_ == 0) {
        DM_TRY(end_data());
      }
    } else if (pad_left_ > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), pad_left_));
      pad_left_ -= n;
    } else {
      n = std::min(bytes.size(), kBlock - block_fill_);
      std::memcpy(block_.data() + block_fill_, bytes.data(), n);
      block_fill_ += n;
    }
    bytes.remove_prefix(n);
    offset_ += n;
    if (block_fill_ == kBlock) {
      block_fill_ = 0;
      DM_TRY(take_block(out));
    }
  }
  return out;
}

Status TarReader::take_block(std::vector<TarMember>& out) {
  header_offset_ = offset_ - kBlock;
  if (!in_sparse_blocks_) return take_header(out);
  if (block_[kSparseBlockExtendedOff] == 0) {
    in_sparse_blocks_ = false;
    return start_data(sparse_data_, Sink::discard);
  }
  return {};
}

Error TarReader::error_here(std::string_view what) const {
  return Error{fmt::format("{} in the header at byte {}", what, header_offset_), {}};
}

Status TarReader::take_header(std::vector<TarMember>& out) {
  const char* b = block_.data();
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_sum = i >= kSumOff && i < kSumOff + kSumLen;
    unsigned_sum += in_sum ? ' ' : static_cast<unsigned char>(b[i]);
    signed_sum += in_sum ? ' ' : static_cast<signed char>(b[i]);
  }
  if (unsigned_sum == kSumLen * ' ') {
    // GNU tar ends here whatever the checksum field holds; other readers end only at an all-zero
    // block and would read this one as a header.
    if (std::all_of(b + kSumOff, b + kSumOff + kSumLen, [](char c) { return c == '\0'; })) {
      ended_ = true;
      return {};
    }
    return tl::unexpected(error_here("End-of-archive block with a checksum"));
  }
  const auto recorded = number_field(b, kSumOff, kSumLen);
  if (!recorded || (*recorded != unsigned_sum && static_cast<std::int64_t>(*recorded) != signed_sum))
    return tl::unexpected(error_here("Checksum mismatch"));
  const auto size = number_field(b, kSizeOff, kSizeLen);
  if (!size) return tl::unexpected(error_here("Invalid size field"));

  const char type = b[kTypeOff];
  switch (type) {
    case 'L':
      return start_data(*size, Sink::long_name);
    case 'K':
      return start_data(*size, Sink::long_link);
    case 'x':
    case 'X':
      return start_data(*size, Sink::pax_local);
    case 'g':
      return start_data(*size, Sink::pax_global);
    default:
      break;
  }
  TarMember member = make_member(type, *size);
  if (dataless_type(type) && (*size != 0 || member.size != 0))
    return tl::unexpected(
        error_here(fmt::format("Member {} of type '{}' declaring {} bytes of data", member.name, type, member.size)));
  out.push_back(std::move(member));
  const std::uint64_t data = out.back().size;
  local_ = {};
  long_name_.reset();
  long_link_.reset();
  if (type == 'S' && b[kSparseExtendedOff] != 0) {
    in_sparse_blocks_ = true;
    sparse_data_ = data;
    return {};
  }
  return start_data(data, Sink::discard);
}

TarMember TarReader::make_member(char type, std::uint64_t size) const {
  const char* b = block_.data();
  std::optional<std::string> header_name = text_field(b, kNameOff, kNameLen);
  // The prefix field exists only in POSIX ustar headers; GNU headers keep other data there.
  if (b[kPrefixOff] != '\0' && std::memcmp(b + kMagicOff, "ustar\0", 6) == 0)
    header_name = text_field(b, kPrefixOff, kPrefixLen) + "/" + *header_name;
  const std::optional<std::string> header_link = text_field(b, kLinkOff, kLinkLen);

  TarMember member;
  member.type = type;
  choose({&local_.path, &global_.path, &long_name_, &header_name}, member.name, member.other_names);
  choose({&local_.link, &global_.link, &long_link_, &header_link}, member.link, member.other_links);
  member.size = local_.size ? *local_.size : global_.size ? *global_.size : size;
  return member;
}

Status TarReader::start_data(std::uint64_t size, Sink sink) {
  if ((sink == Sink::long_name || sink == Sink::long_link) && size > kMaxName)
    return tl::unexpected(error_here(fmt::format("GNU long name of {} bytes", size)));
  sink_ = sink;
  data_left_ = size;
  pad_left_ = padding(size);
  collected_.clear();
  pax_ = {};
  if (sink == Sink::pax_local) local_ = {};
  return size == 0 ? end_data() : Status{};
}

Status TarReader::take_data(std::string_view bytes) {
  switch (sink_) {
    case Sink::discard:
      return {};
    case Sink::long_name:
    case Sink::long_link:
      collected_.append(bytes);
      return {};
    case Sink::pax_local:
      return pax_.feed(bytes, local_).map_error([&](Error e) { return error_here(e.message); });
    case Sink::pax_global:
      return pax_.feed(bytes, global_).map_error([&](Error e) { return error_here(e.message); });
  }
  return {};
}

Status TarReader::end_data() {
  // GNU tar takes a long name up to its first NUL.
  std::string name = collected_.substr(0, collected_.find('\0'));
  switch (sink_) {
    case Sink::long_name:
      long_name_ = std::move(name);
      break;
    case Sink::long_link:
      long_link_ = std::move(name);
      break;
    case Sink::pax_local:
    case Sink::pax_global:
      if (auto s = pax_.finish(); !s) return tl::unexpected(error_here(s.error().message));
      break;
    case Sink::discard:
      break;
  }
  sink_ = Sink::discard;
  collected_.clear();
  return {};
}

// Follows GNU tar's reading of records: blanks may precede the length, one or more blanks follow
// it, the key runs to the first '=', the record ends with '\n' exactly where its length says, and
// a NUL where a length should start ends the records quietly.
Status TarReader::PaxParser::feed(std::string_view bytes, PaxValues& into) {
  while (!bytes.empty()) {
    if (state == State::stopped) return {};
    if (state == State::value) {
      const std::uint64_t left = length - used - 1;  // value bytes before the final '\n'
      if (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
        if (keep) {
          if (value.size() + n > kMaxName)
            return fail(fmt::format("pax value of {} longer than {} bytes", key, kMaxName));
          value.append(bytes.substr(0, n));
        }
        used += n;
        bytes.remove_prefix(n);
        continue;
      }
      if (bytes.front() != '\n') return fail("pax record without its final newline");
      bytes.remove_prefix(1);
      if (keep) {
        if (key == "size") {
          into.size = value.empty() ? std::nullopt : decimal(value);
          if (!value.empty() && !into.size) return fail(fmt::format("Invalid pax size {}", value));
        } else {
          // An empty value deletes the keyword: the header's own field counts again.
          auto& slot = key == "linkpath" ? into.link : into.path;
          slot = value.empty() ? std::nullopt : std::optional<std::string>(value);
        }
      }
      *this = PaxParser{};
      continue;
    }
    const char c = bytes.front();
    bytes.remove_prefix(1);
    ++used;
    const bool blank = c == ' ' || c == '\t';
    switch (state) {
      case State::length:
        if (!has_digits && blank) break;
        if (!has_digits && c == '\0') {
          state = State::stopped;
          break;
        }
        if (c >= '0' && c <= '9') {
          length = length * 10 + static_cast<std::uint64_t>(c - '0');
          has_digits = true;
          if (length > kMaxPaxRecord) return fail("pax record length out of range");
          break;
        }
        if (!has_digits || !blank) return fail("Malformed pax record length");
        state = State::blanks;
        break;
      case State::blanks:
        if (blank) break;
        state = State::key;
        [[fallthrough]];
      case State::key:
        if (c == '=') {
          keep = key == "path" || key == "linkpath" || key == "size" || key == "GNU.sparse.name";
          if (key == "GNU.sparse.name") key = "path";
          state = State::value;
        } else if (key.size() < 64) {
          key += c;
        }
        break;
      case State::value:
      case State::stopped:
        break;
    }
    // The '=' and the final '\n' must both fit in the record.
    if (state == State::value ? used + 1 > length : has_digits && used + 2 > length && state != State::length)
      return fail("pax record longer than its length");
  }
  return {};
}

Status TarReader::PaxParser::finish() const {
  if (state == State::stopped || (state == State::length && !has_digits)) return {};
  return fail("pax header ends inside a record");
}

}  // namespace dm
