// Chunk updates through the built updater against the local update host: an installation on any
// earlier release fetches only the chunks the new release holds that it lacks, and any doubt
// before the backup falls back to the full package with the same end state.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "common/sha256.hpp"
#include "install/layout.hpp"
#include "manifest/file_list.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kPack = 64 * kChunk;
const fs::path kResources = "Duskmere.app/Contents/Resources";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Release 1.0.{n}: the client tree with a pack of which chunks 1..n are its own (so each release
// shares most of it with the earlier ones), a link whose target changes, a tool that becomes
// executable, and the client's only-{version}.txt, which the next release drops.
// `byte_edits`: chunks 1..n differ by one byte only (a delta then costs far less than the chunks).
BuiltRelease chunked_release(const fs::path& dir, int n, std::size_t pack_size = kPack, bool byte_edits = false) {
  const std::string version = fmt::format("1.0.{}", n);
  const fs::path tree = dir / ("tree-" + version);
  write_client_tree(tree, version);
  std::string pack = random_bytes(pack_size, 7);
  for (int i = 1; i <= n; ++i) {
    if (byte_edits) {
      pack[i * kChunk] = static_cast<char>(pack[i * kChunk] ^ 0x5a);
    } else {
      pack.replace(i * kChunk, kChunk, random_bytes(kChunk, 100 + i));
    }
  }
  write_file(tree / kResources / "pack.bin", pack);
  fs::create_symlink(n % 2 == 0 ? "version.txt" : "locked/version.txt", tree / kResources / "current");
  write_file(tree / kResources / "tool.sh", "echo tool\n");
  write_file(tree / kResources / "notes.txt", "the same in every release\n");
  ::chmod((tree / kResources / "tool.sh").c_str(), n == 0 ? 0644 : 0755);
  return package_tree(tree, version, dir / (version + ".tar.zst"));
}

Manifest stage_chunked(UpdaterEnv& env, const BuiltRelease& release) {
  Manifest manifest = env.stage(release);
  env.cut_into_chunks(manifest, release, kChunk);
  return manifest;
}

void mark_started(const UpdaterEnv& env) { write_file(env.install_dir() / kStateFileName, R"({"status": "success"})"); }

void install(UpdaterEnv& env, const BuiltRelease& release) {
  env.serve(stage_chunked(env, release));
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  mark_started(env);
}

FileList host_list(const UpdaterEnv& env, const Manifest& manifest) {
  Result<FileList> list = read_file_list(env.host_root() / manifest.file_list->url);
  EXPECT_TRUE(list) << list.error().joined();
  return list ? *list : FileList{};
}

// The chunks of `to`'s changed files that no file of `from` holds: what the update fetches.
std::vector<FileChunk> chunks_lacking(const FileList& from, const FileList& to) {
  std::set<std::string> held;
  std::set<std::pair<std::string, std::string>> files;
  for (const FileListEntry& e : from.entries) {
    if (e.kind != FileListEntry::Kind::File) continue;
    files.emplace(e.path, digest_hex(e.sha256));
    for (const FileChunk& c : stored_pieces(e)) held.insert(digest_hex(c.sha256));
  }
  std::vector<FileChunk> out;
  for (const FileListEntry& e : to.entries) {
    if (e.kind != FileListEntry::Kind::File || files.contains({e.path, digest_hex(e.sha256)})) continue;
    for (const FileChunk& c : stored_pieces(e)) {
      if (held.insert(digest_hex(c.sha256)).second) out.push_back(c);
    }
  }
  return out;
}

std::uint64_t stored_bytes(const std::vector<FileChunk>& chunks) {
  std::uint64_t total = 0;
  for (const FileChunk& c : chunks) total += c.stored_size;
  return total;
}

std::string object_path(const FileChunk& c) { return "/" + stored_file_url("files", c.sha256); }
std::string package_path(const BuiltRelease& release) { return "/" + tools::default_package_url(release.version); }

struct Behind {
  TempDir dir;
  UpdaterEnv env;
  BuiltRelease from, to;
  TreeSnapshot before;
  Manifest manifest;
  std::vector<FileChunk> lacking;
};

// 1.0.0 installed, 1.0.{n} published with its chunks.
void two_behind(Behind& b, int n = 2, std::size_t pack_size = kPack, bool byte_edits = false) {
  b.from = chunked_release(b.dir.path(), 0, pack_size);
  b.to = chunked_release(b.dir.path(), n, pack_size, byte_edits);
  install(b.env, b.from);
  b.before = b.env.installation();
  const Manifest installed = stage_chunked(b.env, b.from);
  b.manifest = stage_chunked(b.env, b.to);
  b.lacking = chunks_lacking(host_list(b.env, installed), host_list(b.env, b.manifest));
}

TEST(E2eChunks, UpdateFromTwoReleasesBehindFetchesOnlyTheLackingChunks) {
  Behind b;
  two_behind(b);
  b.env.serve(b.manifest);
  ASSERT_FALSE(b.lacking.empty());

  RunResult check = b.env.run({"--quiet", "--json", "check"});
  EXPECT_EQ(json_alone(check)["download_bytes"].get<std::uint64_t>(), stored_bytes(b.lacking)) << check.out;

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Chunk update 1.0.0 -> 1.0.2: "));
  EXPECT_TRUE(Contains(r.out, "Downloading chunks: 100%")) << r.out;
  EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
  EXPECT_TRUE(b.env.requests_for(package_path(b.to)).empty()) << "the full package must not be fetched";
  for (const FileChunk& c : b.lacking) EXPECT_EQ(b.env.requests_for(object_path(c)).size(), 1u) << digest_hex(c.sha256);
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
  EXPECT_TRUE(SameTree(b.before, b.env.backup()));
  EXPECT_EQ(b.env.state().status, UpdateStatus::Pending);
  EXPECT_FALSE(fs::exists(b.env.install_dir() / kStagingDirName));
}

// A file whose content and listed mode stay, but whose mode on disk is another (the player's chmod,
// an apply of another release cut short): the chunk way leaves the mode unpacking would, as the
// package does.
TEST(E2eChunks, AnUnchangedFileGetsTheReleasesModeBack) {
  Behind b;
  two_behind(b);
  b.env.serve(b.manifest);
  const fs::path notes = b.env.install_dir() / kResources / "notes.txt";
  ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Chunk update 1.0.0 -> 1.0.2: "));
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
}

// A connection cut inside a chunk's body costs that chunk again, nothing more; and no chunk
// request asks for a range, so a host or CDN that ignores ranges, or answers a multi-part one
// whole, serves the chunk way as well as any.
TEST(E2eChunks, ACutConnectionIsTriedAgainAndNoChunkAsksForARange) {
  Behind b;
  two_behind(b);
  b.env.serve(b.manifest);
  const FileChunk& cut = b.lacking.front();
  b.env.host().cut_after(object_path(cut), cut.stored_size / 2);

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("not usable"), std::string::npos) << r.out;
  EXPECT_EQ(b.env.requests_for(object_path(cut)).size(), 2u);
  for (const FileChunk& c : b.lacking) {
    if (c.sha256 != cut.sha256) {
      EXPECT_EQ(b.env.requests_for(object_path(c)).size(), 1u) << digest_hex(c.sha256);
    }
  }
  for (const auto& request : b.env.host().requests()) {
    if (request.path.starts_with("/files/")) {
      EXPECT_EQ(request.range, "") << request.path;
    }
  }
  EXPECT_TRUE(b.env.requests_for(package_path(b.to)).empty());
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
}

// The store's copy of a chunk holds other bytes, or is missing: the chunks are given up before the
// backup, and the full package gives the same tree.
struct BadChunkCase {
  std::string name;
  bool remove;  // else other bytes
  std::string reason;
};

class E2eChunkFallback : public testing::TestWithParam<BadChunkCase> {};

TEST_P(E2eChunkFallback, FallsBackToThePackageBeforeTheBackup) {
  Behind b;
  two_behind(b);
  b.env.serve(b.manifest);
  const FileChunk& bad = b.lacking.back();
  const fs::path object = b.env.host_root() / object_path(bad).substr(1);
  if (GetParam().remove) {
    fs::remove(object);
  } else {
    const std::string other = random_bytes(bad.size, 99);
    std::string frame(ZSTD_compressBound(other.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), other.data(), other.size(), 3));
    write_file(object, frame);
  }

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "WARN Chunk update not usable, downloading the full package: " +
                                  fmt::format(fmt::runtime(GetParam().reason), digest_hex(bad.sha256))));
  EXPECT_EQ(b.env.requests_for(package_path(b.to)).size(), 1u);
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
  EXPECT_TRUE(SameTree(b.before, b.env.backup())) << "nothing may change before the backup";
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eChunkFallback,
                         testing::Values(BadChunkCase{"OtherBytes", false, "Stored chunk {} does not hold its content"},
                                         BadChunkCase{"Missing", true, "Cannot download "}),
                         CaseName{});

std::set<std::string> staged_chunks(const UpdaterEnv& env) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(env.install_dir() / kStagingDirName / "chunks", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 64) names.insert(name);
  }
  return names;
}

TEST(E2eChunks, ChunksStagedByAKilledFetchAreNotFetchedAgain) {
  Behind b;
  two_behind(b, 40);
  b.env.serve(b.manifest);
  ASSERT_TRUE(kill_when(b.env, {"update", "--no-launch"}, [&] { return staged_chunks(b.env).size() >= 5; }));
  const std::set<std::string> staged = staged_chunks(b.env);
  ASSERT_LT(staged.size(), b.lacking.size()) << "the kill came after the fetch";

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A staged chunk is never asked for again; one in flight when the run was killed may be.
  for (const FileChunk& c : b.lacking) {
    const std::size_t asked = b.env.requests_for(object_path(c)).size();
    if (staged.contains(digest_hex(c.sha256)))
      EXPECT_EQ(asked, 1u) << digest_hex(c.sha256) << " staged";
    else
      EXPECT_TRUE(asked == 1 || asked == 2) << digest_hex(c.sha256) << " asked " << asked;
  }
  EXPECT_TRUE(b.env.requests_for(package_path(b.to)).empty());
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
}

TEST(E2eChunks, ApplyKilledPartWayIsFinishedByTheNextRun) {
  Behind b;
  two_behind(b, 2, 1024 * kChunk);
  b.env.serve(b.manifest);
  ASSERT_TRUE(kill_update_when_present(b.env, b.env.install_dir() / kApplyMarkerName));

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
  EXPECT_TRUE(SameTree(b.before, b.env.backup()));
  EXPECT_EQ(b.env.state().status, UpdateStatus::Pending);
}

TEST(E2eChunks, ASmallerDeltaIsChosenOverTheChunks) {
  Behind b;
  two_behind(b, 2, kPack, true);
  b.env.add_delta(b.manifest, b.from, b.to);
  b.env.serve(b.manifest);

  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Delta update 1.0.0 -> 1.0.2: "));
  EXPECT_EQ(r.out.find("Chunk update"), std::string::npos) << r.out;
  for (const FileChunk& c : b.lacking) EXPECT_TRUE(b.env.requests_for(object_path(c)).empty());
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
}

// The disk fills while the chunks are fetched: nothing of the installation changes (the package
// finds no room either), and once there is room the next run takes the chunks, fetching none of
// those the first one staged.
TEST(E2eChunks, ADiskThatFillsDuringTheFetchChangesNothingAndTheStagedChunksStay) {
  Behind b;
  ScopedTmpfs disk(b.env.install_dir(), "8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  two_behind(b, 40);
  b.env.serve(b.manifest);
  b.env.host().set_bytes_per_second(128 * 1024);
  std::set<std::string> staged;
  {
    BackgroundProcess update(b.env.command({"update", "--no-launch"}), b.env.env(), b.env.home() / "update.log");
    ASSERT_TRUE(wait_until([&] { return staged_chunks(b.env).size() >= 3; })) << read_file(b.env.home() / "update.log");
    fill_leaving(b.env.install_dir(), 4096);
    ASSERT_TRUE(wait_until([&] { return update.exited(); }));
    EXPECT_EQ(update.exit_code(), 1);
  }
  b.env.host().set_bytes_per_second(0);
  const std::string first = read_file(b.env.home() / "update.log");
  EXPECT_TRUE(Contains(first, "WARN Chunk update not usable, downloading the full package: Cannot write ")) << first;
  EXPECT_TRUE(Contains(first, "No space left on device")) << first;
  staged = staged_chunks(b.env);
  ASSERT_FALSE(staged.empty());
  fs::remove(b.env.install_dir() / "filler");
  EXPECT_TRUE(SameTree(b.before, b.env.installation()));
  EXPECT_FALSE(fs::exists(b.env.install_dir() / kApplyMarkerName));

  const std::size_t earlier = b.env.host().requests().size();
  RunResult r = b.env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "INFO Chunk update 1.0.0 -> 1.0.40: ")) << r.out;
  const auto requests = b.env.host().requests();
  for (std::size_t i = earlier; i < requests.size(); ++i) {
    const std::string name = fs::path(requests[i].path).filename().string();
    EXPECT_FALSE(staged.contains(name)) << name << " was staged already";
  }
  EXPECT_TRUE(SameTree(updated_from(b.before, b.from, b.to), b.env.unpacked()));
}

}  // namespace
}  // namespace dm::test
