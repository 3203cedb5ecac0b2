#pragma once
// Streaming reader of tar headers: the bytes of an archive go in as they are decompressed and the
// members come out, so a package can be inspected without a second pass over it. Memory stays at
// one header block plus the longest name (long-name data and pax records are read as they pass).
//
// Understood: ustar and v7 headers (name, ustar prefix, link name), GNU long names and long links
// ('L', 'K'), pax extended headers ('x', and 'X' as older writers call it) and global ones ('g')
// with path, linkpath, size and GNU.sparse.name, sizes in octal or GNU base-256, and old GNU
// sparse members with their extension blocks. Reading stops at the first all-zero block, as tar's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dm {

struct TarMember {
  char type = '0';  // typeflag of the member's own header
  // As GNU tar takes them: pax path (local, then global), else GNU long name, else ustar
  // prefix/name; the link target likewise from linkpath, the long link and the link name field.
  std::string name;
  std::string link;
  // The other names and link targets the headers of this member carry: readers do not agree on
  // which one wins when there are several, so each may be where the member lands.
  std::vector<std::string> other_names;
  std::vector<std::string> other_links;
  std::uint64_t size = 0;  // bytes of data after the header

  bool operator==(const TarMember&) const = default;
};

class TarReader {
 public:
  // Reads the next bytes of the archive; returns the members whose headers completed in them.
  // An error (a message naming the byte offset) for a header that cannot be read: tar would skip
  // ahead to whatever looks like a header next, so nothing after it could be vouched for.
  Result<std::vector<TarMember>> feed(std::string_view bytes);

  // Whether the end-of-archive block was seen; later bytes are ignored, as tar ignores them.
  bool at_end() const { return ended_; }
  // Archive bytes read so far; once at_end, up to and including the end-of-archive block.
  std::uint64_t consumed() const { return offset_; }

 private:
  struct PaxValues {
    std::optional<std::string> path;
    std::optional<std::string> link;
    std::optional<std::uint64_t> size;
  };
  // The records of one pax header ("LEN KEY=VALUE\n"), parsed as its bytes stream past; only
  // the values of the keys above are kept.
  struct PaxParser {
    enum class State { length, blanks, key, value, stopped };
    State state = State::length;
    std::uint64_t length = 0;  // of the current record, counted from its first byte
    std::uint64_t used = 0;    // bytes of the current record seen so far
    bool has_digits = false;
    std::string key;
    std::string value;
    bool keep = false;  // whether the value of this key is kept

    Status feed(std::string_view bytes, PaxValues& into);
    Status finish() const;
  };
  enum class Sink { discard, long_name, long_link, pax_local, pax_global };

  Status take_block(std::vector<TarMember>& out);
  Status take_header(std::vector<TarMember>& out);
  Status start_data(std::uint64_t size, Sink sink);
  Status take_data(std::string_view bytes);
  Status end_data();
  Error error_here(std::string_view what) const;
  TarMember make_member(char type, std::uint64_t size) const;

  std::array<char, 512> block_{};
  std::size_t block_fill_ = 0;
  std::uint64_t offset_ = 0;         // archive bytes consumed
  std::uint64_t header_offset_ = 0;  // where the last header block began
  std::uint64_t data_left_ = 0;
  std::uint64_t pad_left_ = 0;
  Sink sink_ = Sink::discard;
  bool in_sparse_blocks_ = false;  // reading the extension blocks of an old GNU sparse member
  std::uint64_t sparse_data_ = 0;  // its data, which follows those blocks
  std::string collected_;          // long name or long link being read
  std::optional<std::string> long_name_;
  std::optional<std::string> long_link_;
  PaxValues local_;
  PaxValues global_;
  PaxParser pax_;
  bool ended_ = false;
};

}  // namespace dm
