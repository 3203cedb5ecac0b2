// The publisher's content-defined cuts: chunks within their bounds, the same cuts for the same
// bytes in every run and whatever the read buffer, and an edit that renames only the chunks around it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chunker.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

using tools::kChunkSizes;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The chunks of `content` cut in memory: each one's bytes.
std::vector<std::string> cut(const std::string& content, const tools::ChunkSizes& sizes = kChunkSizes) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t n = tools::cut_length(bytes_of(content).subspan(at), sizes);
    chunks.push_back(content.substr(at, n));
    at += n;
  }
  return chunks;
}

// The chunks of `content` cut from a file by cut_file, checked to be in order.
std::vector<std::string> cut_from_file(const TempDir& tmp, const std::string& content) {
  const auto path = tmp.path() / "content";
  write_file(path, content);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> chunks;
  std::uint64_t next = 0;
  const Status done = tools::cut_file(fd.get(), path.string(), kChunkSizes, [&](const tools::CutChunk& c) -> Status {
    EXPECT_EQ(c.offset, next);
    next += c.bytes.size();
    chunks.emplace_back(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    return {};
  });
  EXPECT_TRUE(done) << (done ? "" : done.error().joined());
  return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const std::string& c : chunks) all += c;
  return all;
}

// The digests of the chunks of `after` that `before` has not.
std::vector<std::string> new_chunks(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::set<std::string> old;
  for (const std::string& c : before) old.insert(sha256_hex(c));
  std::vector<std::string> fresh;
  for (const std::string& c : after) {
    if (!old.contains(sha256_hex(c))) fresh.push_back(c);
  }
  return fresh;
}

TEST(Chunker, ChunksStayWithinTheirBounds) {
  const std::string cases[] = {random_bytes(8 << 20, 1), std::string(3 << 20, 'a'), random_bytes(300 << 10, 2)};
  for (const std::string& content : cases) {
    const std::vector<std::string> chunks = cut(content);
    EXPECT_EQ(joined(chunks), content);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(chunks[i].size(), kChunkSizes.max);
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size(), kChunkSizes.min);
      }
    }
  }
  // Random bytes gather around the average: 8 MiB at 16 KiB is some 512 chunks.
  const std::size_t count = cut(cases[0]).size();
  const std::size_t around = (8u << 20) / kChunkSizes.avg;
  EXPECT_GT(count, around / 2);
  EXPECT_LT(count, around * 3 / 2);
}

TEST(Chunker, ASmallFileIsOneChunk) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kChunkSizes.min}}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    const std::string content = random_bytes(size, 3);
    const std::vector<std::string> chunks = cut_from_file(tmp, content);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], content);
  }
}

// The cuts are the content's own: the same in memory and through the file's read buffer, and the
// same as every earlier publisher's (the store names chunks by them).
TEST(Chunker, CutsAreTheSameEveryTime) {
  TempDir tmp;
  const std::string content = random_bytes(5 << 20, 4);
  const std::vector<std::string> chunks = cut(content);
  EXPECT_EQ(cut_from_file(tmp, content), chunks);
  std::string lengths;
  for (const std::string& c : chunks) lengths += fmt::format("{},", c.size());
  EXPECT_EQ(sha256_hex(lengths), "b83dae1df278b377bae98b49c5ba6ed879acc2c4d777255c51b5f24df27e34c7") << lengths;
}

TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = random_bytes(16 << 20, 5);
  const std::size_t middle = 8 << 20;
  struct Case {
    const char* name;
    std::string changed;
  };
  const Case cases[] = {
      {"insertion", base.substr(0, middle) + random_bytes(1000, 6) + base.substr(middle)},
      {"overwrite", std::string(base).replace(middle, 100, std::string(100, 'x'))},
      {"removal", std::string(base).erase(middle, 5000)},
  };
  const std::vector<std::string> before = cut(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> after = cut(c.changed);
    const std::vector<std::string> fresh = new_chunks(before, after);
    EXPECT_GE(fresh.size(), 1u);
    EXPECT_LE(fresh.size(), 3u);
    // The new chunks are one run around the edit.
    const std::string run = joined(fresh);
    const std::size_t at = c.changed.find(run);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(at, middle);
    EXPECT_GE(at + run.size(), middle + 100);
  }
}

TEST(Chunker, OtherSizesAreHonoured) {
  const tools::ChunkSizes small{2048, 8192, 32768};
  ASSERT_TRUE(tools::valid_chunk_sizes(small));
  EXPECT_TRUE(tools::valid_chunk_sizes(kChunkSizes));
  EXPECT_FALSE(tools::valid_chunk_sizes({16 << 10, 48 << 10, 256 << 10}));
  EXPECT_FALSE(tools::valid_chunk_sizes({16 << 10, 64 << 10, 2 << 20}));
  const std::vector<std::string> chunks = cut(random_bytes(4 << 20, 7), small);
  EXPECT_GT(chunks.size(), 300u);
  for (const std::string& c : chunks) EXPECT_LE(c.size(), small.max);
}

}  // namespace
}  // namespace dm::test
