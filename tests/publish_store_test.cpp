// The publisher's file list and content store, the names it never rewrites, --delta-from with a
// bare version, and pruning a channel directory: real trees in temporary directories, dm-publish
// run as a program where its command line matters.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "extract/extract.hpp"
#include "manifest/file_list.hpp"
#include "manifest/manifest.hpp"
#include "publish.hpp"
#include "publish_prune.hpp"
#include "publish_store.hpp"
#include "support/binary_runner.hpp"
#include "support/e2e_env.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;
using Kind = FileListEntry::Kind;

// One mebibyte (1 << 20 = 1,048,576 bytes), large enough that the store must cut it into several
// chunks while the other files write_client makes stay whole. The list test recognises the chunked
// entry by this exact size, and the damage test needs at least three chunks, so a smaller value
// would break both.
const std::string kWorld = random_bytes(1 << 20, 7);  // shared by every release

// Gives an empty string on success, so a test can stream it after an assertion or compare it
// directly with an expected error, where "" stands for a result that must succeed.
template <typename T>
std::string why(const Result<T>& r) {
  return r ? std::string() : r.error().joined();
}

// A client tree of `version`: one file that changes, one shared by all releases, two files with
// one content, an empty file, a link, a dangling link and a private directory.
void write_client(const fs::path& dir, std::string_view version) {
  const fs::path app = dir / "Duskmere.app/Contents";
  write_file(app / "MacOS/Duskmere", fmt::format("#!/bin/sh\necho {}\n", version));
  // The modes are set explicitly because the umask would otherwise decide them, and the list test
  // expects exactly 0755, 0700 and 0600 to come back.
  fs::permissions(app / "MacOS/Duskmere", static_cast<fs::perms>(0755));
  write_file(app / "Resources/world.pak", kWorld);
  // a.txt and b.txt are equal on purpose: the tree has six regular files but five distinct
  // contents, which the statistics checks count on.
  write_file(app / "Resources/a.txt", "same");
  write_file(app / "Resources/b.txt", "same");
  write_file(app / "Resources/empty", "");
  // The key holds the version like the script does, so going from one version to the next changes
  // exactly two files. The tests that count newly written objects depend on that two.
  write_file(app / "Resources/private/key", std::string(version) + " secret");
  fs::permissions(app / "Resources/private", static_cast<fs::perms>(0700));
  fs::permissions(app / "Resources/private/key", static_cast<fs::perms>(0600));
  // Link targets resolve from the directory holding the link: "a.txt" is the file beside it, while
  // "../nowhere" means Contents/nowhere, which does not exist but still lies inside the tree.
  fs::create_symlink("a.txt", app / "Resources/current");
  fs::create_symlink("../nowhere", app / "Resources/dangling");
}

// What the store object at `path` decompresses to (empty when it is not one frame of known size).
std::string stored_object(const fs::path& path) {
  const std::string frame = read_file(path);
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Both constants are huge sentinel values, so they have to be turned away before the number is
  // used as the length of a string.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
  std::string content(size, '\0');
  // On failure ZSTD_decompress returns an error code in the same type as a size. Comparing with
  // the size the frame announces therefore catches errors and short output in one test.
  if (ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size()) != size) return {};
  return content;
}

// The content of the file `e` rebuilt from the store below `channel`, each piece checked against
// its digest and its stored size.
std::string content_from_store(const fs::path& channel, const FileListEntry& e) {
  std::string content;
  std::uint64_t stored = 0;
  // A file without chunks gives a single piece, the whole file under its own digest; a chunked one
  // gives its chunks in file order, so appending them rebuilds the content.
  for (const FileChunk& piece : stored_pieces(e)) {
    const fs::path object = channel / stored_file_url("files", piece.sha256);
    const std::string bytes = stored_object(object);
    EXPECT_EQ(sha256_hex(bytes), digest_hex(piece.sha256)) << object;
    EXPECT_EQ(bytes.size(), piece.size) << object;
    // Only a listed chunk is compared with a stored size of its own. For a whole file the sum
    // checked after the loop covers the same ground, as it then consists of one object.
    if (!e.chunks.empty()) {
      EXPECT_EQ(fs::file_size(object), piece.stored_size) << object;
    }
    stored += fs::file_size(object);
    content += bytes;
  }
  // The sum adds an object once for each time the file uses it, so a chunk repeated within one
  // file counts repeatedly towards the entry's stored size.
  EXPECT_EQ(stored, e.stored_size) << e.path;
  return content;
}

// The store objects a list names.
std::set<std::string> objects_of(const FileList& list) {
  std::set<std::string> names;
  for (const FileListEntry& e : list.entries) {
    if (e.kind != Kind::File) continue;
    // Names are kept relative to the channel, in the "files/..." form that snapshot also yields,
    // so the two can be compared as they are. The set folds objects shared by several files into
    // one.
    for (const FileChunk& piece : stored_pieces(e)) names.insert(stored_file_url("files", piece.sha256));
  }
  return names;
}

// A parse failure is recorded without stopping the test, since a fatal assertion cannot be used in
// a function that returns a value. The caller then goes on with an empty manifest.
Manifest read_manifest_at(const fs::path& path) {
  Result<Manifest> m = parse_manifest(read_file(path));
  EXPECT_TRUE(m) << why(m);
  return m ? *m : Manifest{};
}

// Every entry below `dir`: "dir", "link:{target}" or the file's digest.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend through links to directories by default, so a link appears once,
  // as itself. Modes and times are not recorded: equal snapshots mean equal paths, kinds, link
  // targets and contents, no more.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    // Links must be tested first. is_directory follows a link, so one leading to a directory would
    // be recorded as "dir", and a dangling one would end up being read as a file.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = sha256_hex(read_file(it->path()));
    }
  }
  return out;
}

// Gives each test its own temporary directory holding one client tree per version and a single
// channel directory that all publishes go to. Tests take a ready ReleaseSpec from spec(), alter
// the fields they care about and hand it to publish().
class PublishStore : public ::testing::Test {
 protected:
  fs::path client(std::string_view version) const {
    const fs::path dir = tmp_ / fmt::format("client-{}", version);
    // The tree is written on the first call for a version and reused afterwards. A test can
    // therefore edit it before publishing, and a later spec() for the same version keeps the
    // edits.
    if (!fs::exists(dir)) write_client(dir, version);
    return dir;
  }
  fs::path channel() const { return tmp_ / "int"; }

  // Calling this also creates the client tree, so a test comparing snapshots of the whole
  // temporary directory must call it before the first one. The day supplies both build number and
  // date: day 2 gives build 2 and 2025-06-02T12:00:00Z. The same version and day give an equal
  // spec, which republishing relies on.
  tools::ReleaseSpec spec(std::string_view version, int day = 1) const {
    tools::ReleaseSpec s;
    s.client_dir = client(version);
    s.out_dir = channel();
    s.version = version;
    s.channel = "int";
    s.build_number = static_cast<std::uint64_t>(day);
    s.published_at = fmt::format("2025-06-{:02}T12:00:00Z", day);
    s.delta_level = 3;
    return s;
  }
  Result<tools::Release> publish(const tools::ReleaseSpec& s) const { return tools::publish_release(s); }

  TempDir tmp_;
};

// The list against the tree read here independently, and against what unpacking the package leaves.
TEST_F(PublishStore, FileListMatchesTheTreeAndThePackage) {
  const Result<tools::Release> release = publish(spec("1.0.0"));
  ASSERT_TRUE(release) << why(release);
  const Manifest& m = release->manifest;
  ASSERT_TRUE(m.file_list);
  EXPECT_EQ(m.file_list->url, "lists/1.0.0.files.json.zst");
  EXPECT_EQ(m.content_store, "files");
  EXPECT_EQ(read_manifest_at(channel() / "releases/1.0.0.json"), m);
  // The per-version record and manifest.json must be the same bytes, not merely parse to equal
  // manifests; the prune tests restore manifest.json by copying a record.
  EXPECT_EQ(read_file(channel() / "releases/1.0.0.json"), read_file(channel() / "manifest.json"));
  const std::string list_bytes = read_file(channel() / m.file_list->url);
  // Digest and size describe the compressed list as it lies on disk, so they are checked on the
  // raw bytes before decoding.
  EXPECT_EQ(sha256_hex(list_bytes), m.file_list->sha256);
  EXPECT_EQ(list_bytes.size(), m.file_list->size_bytes);
  const Result<FileList> list = decode_file_list(list_bytes);
  ASSERT_TRUE(list) << why(list);
  EXPECT_EQ(list->version, "1.0.0");
  EXPECT_EQ(*list, release->files.list);

  std::map<std::string, FileListEntry> expected;
  for (auto it = fs::recursive_directory_iterator(client("1.0.0")); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes the link itself. With stat, a link would show the type of its target, and
    // the dangling one would fail.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    FileListEntry e{it->path().lexically_relative(client("1.0.0")).generic_string()};
    if (S_ISLNK(st.st_mode)) {
      e.kind = Kind::Symlink;
      e.target = fs::read_symlink(it->path()).string();
    } else {
      e.kind = S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File;
      // The mask keeps the permission bits and drops the file type. Links get no mode here, so
      // their entries must carry the default value.
      e.mode = st.st_mode & 0777;
    }
    if (e.kind == Kind::File) {
      const std::string content = read_file(it->path());
      e.size = content.size();
      e.sha256 = *digest_bytes(sha256_hex(content));
    }
    expected[e.path] = e;
  }
  ASSERT_EQ(list->entries.size(), expected.size());
  for (const FileListEntry& e : list->entries) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(expected.contains(e.path));
    FileListEntry want = expected.at(e.path);
    // How a file is cut up and how well it compresses cannot be told from the tree, so these two
    // fields are taken from the entry itself. They are checked by content_from_store instead.
    want.stored_size = e.stored_size;
    want.chunks = e.chunks;
    EXPECT_EQ(e, want);
    if (e.kind == Kind::File) {
      EXPECT_EQ(content_from_store(channel(), e), read_file(client("1.0.0") / e.path));
      // The large file is kept as its chunks only, the small ones whole.
      EXPECT_EQ(e.chunks.size() >= 2, e.size == kWorld.size());
      // The object named by the whole file's digest exists exactly when the entry has no chunks; a
      // chunked file must not be stored a second time in one piece.
      EXPECT_EQ(fs::exists(channel() / stored_file_url("files", e.sha256)), e.chunks.empty());
    }
  }
  // The loop above only shows that the list agrees with the disk. These fixed values also show
  // that the tree really had the modes and the dangling target the test is meant to cover.
  EXPECT_EQ(expected.at("Duskmere.app/Contents/MacOS/Duskmere").mode, 0755u);
  EXPECT_EQ(expected.at("Duskmere.app/Contents/Resources/private").mode, 0700u);
  EXPECT_EQ(expected.at("Duskmere.app/Contents/Resources/dangling").target, "../nowhere");

  // Exactly the paths unpacking the package gives, with the same kinds.
  const fs::path unpacked = tmp_ / "unpacked";
  const Result<PackageContents> extracted = extract_package(release->package_path, unpacked);
  ASSERT_TRUE(extracted) << why(extracted);
  std::map<std::string, std::string> from_list;
  for (const FileListEntry& e : list->entries) {
    from_list[e.path] = e.kind == Kind::Symlink     ? "link:" + e.target
                        : e.kind == Kind::Directory ? "dir"
                                                    : digest_hex(e.sha256);
  }
  EXPECT_EQ(snapshot(unpacked), from_list);
}

// Each store object is one frame of its bytes under their digest, once per content or chunk.
TEST_F(PublishStore, StoreFilesHoldTheirContentOnceAcrossReleases) {
  const Result<tools::Release> first = publish(spec("1.0.0", 1));
  ASSERT_TRUE(first) << why(first);
  const Result<tools::Release> second = publish(spec("1.0.1", 2));
  ASSERT_TRUE(second) << why(second);

  std::set<std::string> contents;
  for (const auto* release : {&*first, &*second}) {
    // The last part of an object's path is its full digest, so the set holds bare digests, ready
    // to compare with the file names found on disk.
    for (const std::string& name : objects_of(release->files.list)) contents.insert(fs::path(name).filename());
  }
  // 1.0.1 shares the world's chunks, the two equal files and the empty one; its script and key are new.
  const tools::StoreStats& stats = first->files.stats;
  // Six files: the script, world.pak, a.txt, b.txt, empty and key. The two equal texts make five
  // contents, of which only world.pak is chunked.
  EXPECT_EQ(stats.files, 6u);
  EXPECT_EQ(stats.contents, 5u);
  EXPECT_EQ(stats.chunked, 1u);
  // Four contents are stored whole, and more than two chunks must come on top, so at least seven
  // objects are expected.
  EXPECT_GT(stats.objects, 4u + 2u);
  EXPECT_EQ(stats.objects, objects_of(first->files.list).size());
  // The channel was empty before the first publish, so everything the release needs had to be
  // written.
  EXPECT_EQ(stats.written, stats.objects);
  EXPECT_EQ(stats.written_bytes, stats.stored_bytes);
  // The new script and key replace the old ones one for one, so the total stays equal although
  // only two objects are written. The first release's versions of them remain in the store, as the
  // final comparison shows.
  EXPECT_EQ(second->files.stats.objects, stats.objects);
  EXPECT_EQ(second->files.stats.written, 2u);

  std::set<std::string> stored;
  for (auto it = fs::recursive_directory_iterator(channel() / "files"); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    stored.insert(name);
    // Where an object lies follows from its digest alone, so a file in the wrong subdirectory
    // fails here even if its content is right.
    EXPECT_EQ(it->path().lexically_relative(channel()).generic_string(), stored_file_url("files", name));
    const std::string frame = read_file(it->path());
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    ASSERT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    ASSERT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    std::string content(size, '\0');
    ASSERT_EQ(ZSTD_decompress(content.data(), content.size(), frame.data(), frame.size()), size);
    EXPECT_EQ(sha256_hex(content), name);
    EXPECT_TRUE(tools::check_stored_file(it->path(), name, size));
  }
  // Equality in both directions: no object is missing, and no leftover such as a temporary file
  // remains beside them.
  EXPECT_EQ(stored, contents);
}

// A chunk is stored once whichever files and releases hold it: an insertion into the large file
// and a copy of it elsewhere add only the chunks around the insertion.
TEST_F(PublishStore, ChunksSharedByFilesAndReleasesAreStoredOnce) {
  const Result<tools::Release> first = publish(spec("1.0.0", 1));
  ASSERT_TRUE(first) << why(first);
  // client() must create the tree before it is edited. The spec() call further down then finds the
  // directory present and publishes the edited files.
  const fs::path res = client("1.0.1") / "Duskmere.app/Contents/Resources";
  // The 3,000 inserted bytes shift all that follows byte 500,000. Chunks cut at fixed offsets
  // would all differ from there on; the small upper limit below holds only if boundaries follow
  // the content and line up again after the insertion.
  const std::string world = kWorld.substr(0, 500000) + random_bytes(3000, 9) + kWorld.substr(500000);
  write_file(res / "world.pak", world);
  write_file(res / "copy/world.pak", world);
  const Result<tools::Release> second = publish(spec("1.0.1", 2));
  ASSERT_TRUE(second) << why(second);

  const std::set<std::string> before = objects_of(first->files.list), after = objects_of(second->files.list);
  std::set<std::string> added;
  // set_difference needs both ranges sorted the same way, which std::set provides.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  // The script and the key, and one to three chunks around the insertion.
  EXPECT_GE(added.size(), 2u + 1u);
  EXPECT_LE(added.size(), 2u + 3u);
  EXPECT_EQ(second->files.stats.written, added.size());
  // Seven files with the copy, yet still five contents because both world.pak files are equal. The
  // chunked count goes by file, not by content, hence two.
  EXPECT_EQ(second->files.stats.files, 7u);
  EXPECT_EQ(second->files.stats.contents, 5u);
  EXPECT_EQ(second->files.stats.chunked, 2u);
  std::size_t stored = 0;
  for (auto it = fs::recursive_directory_iterator(channel() / "files"); it != fs::recursive_directory_iterator(); ++it)
    stored += it->is_regular_file() ? 1 : 0;
  // Counting files on disk shows that the second publish neither removed an object nor stored a
  // shared one twice.
  EXPECT_EQ(stored, before.size() + added.size());
  for (const FileListEntry& e : second->files.list.entries) {
    if (e.kind == Kind::File) {
      EXPECT_EQ(content_from_store(channel(), e), read_file(client("1.0.1") / e.path)) << e.path;
    }
  }
}

// A name already published with other bytes refuses the publish before anything changes; the
// same output again is fine.
TEST_F(PublishStore, RefusesToRewriteAPublishedName) {
  ASSERT_TRUE(publish(spec("1.0.0")));
  const Result<tools::Release> again = publish(spec("1.0.0"));
  ASSERT_TRUE(again) << why(again);
  // Publishing the same spec again succeeds and reports no newly published name, as every output
  // was already there with equal bytes.
  EXPECT_EQ(again->published, std::vector<std::string>{});

  const fs::path asset = tmp_ / "assets.dmpak";
  write_file(asset, "bundle 1");
  tools::ReleaseSpec with_asset = spec("1.0.1", 2);
  with_asset.asset_file = asset;
  ASSERT_TRUE(publish(with_asset));

  struct Case {
    const char* name;
    std::function<void(tools::ReleaseSpec&)> change;
    std::string refused;  // the name the error gives
  };
  const Case cases[] = {
      {"package of a changed tree",
       [&](tools::ReleaseSpec& s) { write_file(s.client_dir / "Duskmere.app/Contents/Resources/a.txt", "other"); },
       "duskmere-1.0.1-macos-universal.tar.zst"},
      {"another asset bundle under the same url",
       [&](tools::ReleaseSpec& s) {
         // A new version with its own tree gives the package, list and record fresh names, leaving
         // the asset bundle as the one name that clashes.
         s.version = "1.0.2";
         s.client_dir = client("1.0.2");
         write_file(asset, "bundle 2");
       },
       "assets.dmpak"},
      {"another publication time",
       [&](tools::ReleaseSpec& s) {
         // The unchanged tree makes the same package as before, so the publish gets past that name
         // and the altered time shows up first in the release record.
         s.client_dir = client("1.0.1");
         s.published_at = "2025-06-03T12:00:00Z";
       },
       "releases/1.0.1.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = tmp_ / "client-copy";
    fs::remove_all(copy);
    // copy_symlinks keeps links as links. Without it the copy would try to follow the dangling one
    // and fail.
    fs::copy(client("1.0.1"), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    tools::ReleaseSpec s = with_asset;
    s.client_dir = copy;
    // The change runs before the snapshot and may replace any field, including the tree just
    // copied; what is compared afterwards is the effect of publish alone.
    c.change(s);
    const auto before = snapshot(channel());
    const Result<tools::Release> refused = publish(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(),
              fmt::format("Refusing to publish {}: {} is already published with other bytes, and a published "
                          "name is never rewritten",
                          c.refused, (channel() / c.refused).string()));
    EXPECT_EQ(snapshot(channel()), before);
    // The second case rewrites the bundle that with_asset still points to. Restoring it keeps the
    // cases independent, since the third would otherwise be refused for the asset instead of the
    // record.
    write_file(asset, "bundle 1");
  }
}

// A version names files in the channel directory, so it must be a plain name; nothing is written
// for one that is not, anywhere.
TEST_F(PublishStore, RefusesAVersionThatIsNotAPlainName) {
  const tools::ReleaseSpec good = spec("1.0.0");
  const std::vector<std::string> versions = {"../../x", "a/b",    "",       ".",       "..",
                                             ".hidden", "-1.0.0", "1.0\n2", "1.0\x7f", "a\\b"};
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    tools::ReleaseSpec s = good;
    s.version = version;
    // The snapshot covers the whole temporary directory rather than the channel: with "../../x" a
    // record under int/releases would land beside int, where a channel snapshot would not see it.
    const auto before = snapshot(tmp_.path());
    const Result<tools::Release> refused = publish(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, fmt::format("Not a version: `{}`", version));
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
  tools::ReleaseSpec odd = good;
  // Dots, a dash and a plus sign are fine inside a version; a dot or a dash is refused only as its
  // first character.
  odd.version = "1.0.0-beta.1+build.5";
  EXPECT_TRUE(publish(odd)) << why(publish(odd));

  // An earlier release's version names the delta from it.
  const fs::path earlier = tmp_ / "earlier";
  tools::ReleaseSpec first = spec("0.9.0");
  first.out_dir = earlier;
  ASSERT_TRUE(publish(first));
  Manifest m = read_manifest_at(earlier / "manifest.json");
  // The earlier release is published normally and only its recorded version is altered, so the
  // refusal must come from checking what its manifest says, not from a damaged directory.
  m.version = "../../y";
  write_file(earlier / "manifest.json", write_manifest(m));
  tools::ReleaseSpec next = spec("1.0.1", 2);
  next.delta_from = {earlier};
  // Taken after spec() has built the tree for 1.0.1 and after the manifest was rewritten, so only
  // what publish does could make a difference.
  const auto before = snapshot(tmp_.path());
  const Result<tools::Release> refused = publish(next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(),
            "Cannot use the earlier release in " + earlier.string() +
                ": Not a version: `../../y`: a version is a plain name: not empty, no '/', '\\' or control "
                "character, not beginning with '.' or '-'");
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

// As a player runs it: the release record and the list would land two levels above --out-dir.
TEST_F(PublishStore, CommandLineRefusesAVersionOutsideTheOutputDirectory) {
  const fs::path out = tmp_ / "host/channels/int";
  const fs::path client_dir = client("1.0.0");
  // The output directory does not exist yet, so equal snapshots also mean that the refused run did
  // not create it or its parents.
  const auto before = snapshot(tmp_.path());
  const RunResult refused = run_program(
      {DM_PUBLISH_BINARY, "--client-dir", client_dir.string(), "--out-dir", out.string(), "--version", "../../x"}, {});
  EXPECT_EQ(refused.exit_code, 1);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refused.err.rfind("Error: Not a version: `../../x`", 0), 0u) << refused.err;
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

// A tree copied from an installation carries the updater's records; a link may lead where the
// updater would refuse it. Either is refused before anything is written.
TEST_F(PublishStore, RefusesAClientTreeCarryingWhatTheUpdaterKeeps) {
  const fs::path bundle = tmp_ / "bundle.dmpak";
  write_file(bundle, "bundle");
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> add;
    bool separate_bundle;
    std::string error;  // empty: published
  };
  // The returned lambda outlives this call, so it takes the path by value; a reference would
  // dangle by the time the case runs.
  const auto file_at = [](std::string rel) { return [rel](const fs::path& tree) { write_file(tree / rel, "x"); }; };
  const auto link_at = [](std::string rel, std::string target) {
    return [rel, target](const fs::path& tree) { fs::create_symlink(target, tree / rel); };
  };
  // Each use fills {0} with the reserved name. Because the format is an ordinary string, fmt
  // cannot check it at compile time and needs fmt::runtime.
  const std::string keeps = "the updater keeps {0} for itself at the top of the installation";
  // Reserved names count only at the top of the tree, so the same manifest.json inside
  // Duskmere.app is accepted. Links are judged by where they lead: "../.backup" from Duskmere.app
  // reaches the top-level .backup, and "../.." from Duskmere.app/Contents reaches the top itself.
  // assets.dmpak is refused only when a bundle is also shipped separately.
  const Case cases[] = {
      {"manifest copy", file_at("manifest.json"), false,
       "Cannot publish manifest.json: " + fmt::format(fmt::runtime(keeps), "manifest.json")},
      {"list copy", file_at("installed-files.json.zst"), false,
       "Cannot publish installed-files.json.zst: " + fmt::format(fmt::runtime(keeps), "installed-files.json.zst")},
      {"file record", file_at("installed-files.record"), false,
       "Cannot publish installed-files.record: " + fmt::format(fmt::runtime(keeps), "installed-files.record")},
      {"log", file_at("updater.log"), false,
       "Cannot publish updater.log: " + fmt::format(fmt::runtime(keeps), "updater.log")},
      {"previous log", file_at("updater.log.1"), false,
       "Cannot publish updater.log.1: " + fmt::format(fmt::runtime(keeps), "updater.log.1")},
      {"state file", file_at("update-state.json"), false,
       "Cannot publish update-state.json: " + fmt::format(fmt::runtime(keeps), "update-state.json")},
      {"backup", file_at(".backup/x"), false, "Cannot publish .backup: " + fmt::format(fmt::runtime(keeps), ".backup")},
      {"link into the backup", link_at("Duskmere.app/b", "../.backup"), false,
       "Cannot publish Duskmere.app/b: symbolic link Duskmere.app/b -> ../.backup leads to .backup"},
      {"link onto the installation", link_at("Duskmere.app/Contents/top", "../.."), false,
       "Cannot publish Duskmere.app/Contents/top: symbolic link Duskmere.app/Contents/top -> ../.. leads to the "
       "install directory itself"},
      {"bundle beside a separate one", file_at("assets.dmpak"), true,
       "Cannot publish assets.dmpak: the release ships its asset bundle on its own (--asset), which the updater "
       "keeps as assets.dmpak: leave it out of the client tree"},
      {"bundle in the package", file_at("assets.dmpak"), false, ""},
      {"records deeper down", file_at("Duskmere.app/manifest.json"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = tmp_ / "client-copy";
    fs::remove_all(tree);
    // The accepted cases create the channel, so it is removed each time. Otherwise the check that
    // a refusal leaves no channel would see an earlier case's output.
    fs::remove_all(channel());
    fs::copy(client("1.0.0"), tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.add(tree);
    tools::ReleaseSpec s = spec("1.0.0");
    s.client_dir = tree;
    if (c.separate_bundle) s.asset_file = bundle;
    const Result<tools::Release> published = publish(s);
    // One comparison serves both outcomes: a published release gives "", which is the expected
    // error of the cases that must succeed.
    EXPECT_EQ(why(published), c.error);
    if (!c.error.empty()) {
      EXPECT_FALSE(fs::exists(channel()));
    }
  }
}

// A store object that does not decompress to its name is never taken as that content or chunk.
TEST_F(PublishStore, RefusesADamagedStoreFile) {
  const Result<tools::Release> first = publish(spec("1.0.0"));
  ASSERT_TRUE(first) << why(first);
  std::map<std::string, FileListEntry> entries;
  for (const FileListEntry& e : first->files.list.entries) entries[e.path] = e;
  const FileListEntry& world = entries.at("Duskmere.app/Contents/Resources/world.pak");
  // The cases use chunks 1 and 2, so the list must hold at least three before they are indexed.
  ASSERT_GE(world.chunks.size(), 3u);
  const FileChunk& chunk = world.chunks[2];
  struct Case {
    const char* name;
    std::string object;  // its digest
    std::string bytes;   // what it then holds
  };
  // The last case is the hardest to notice: the object is a valid frame with real content, only
  // that of its neighbour, so decompressing it succeeds and just the comparison with its name can
  // tell.
  const Case cases[] = {
      {"a whole file that is no frame", sha256_hex("same"), "not a zstd frame"},
      {"a chunk that is no frame", digest_hex(chunk.sha256), "not a zstd frame"},
      {"a chunk holding another chunk", digest_hex(chunk.sha256),
       read_file(channel() / stored_file_url("files", world.chunks[1].sha256))},
  };
  const fs::path saved = tmp_ / "saved";
  // Each case starts from this undamaged copy, so only one object is bad at a time.
  fs::copy(channel(), saved, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(channel());
    fs::copy(saved, channel(), fs::copy_options::recursive);
    const fs::path object = channel() / stored_file_url("files", c.object);
    write_file(object, c.bytes);
    const auto before = snapshot(channel());
    // 1.0.1 shares a.txt and the world's chunks with 1.0.0, so this publish has to reuse the
    // damaged object. The snapshot below shows that it is not quietly replaced either.
    const Result<tools::Release> refused = publish(spec("1.0.1", 2));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Contains(refused.error().joined(),
                         object.string() + " in the content store does not hold the content its name gives"))
        << refused.error().joined();
    EXPECT_EQ(snapshot(channel()), before);
  }
}

// A file written to while the store reads it (here all along, by another thread) may have been
// read half old and half new: the release is refused, and nothing it wrote stays behind.
TEST_F(PublishStore, RefusesAFileThatChangesWhileItIsRead) {
  const fs::path dir = client("1.0.0");
  const fs::path pak = dir / "Duskmere.app/Contents/Resources/big.pak";
  // 32 MiB keeps the store reading long enough for the writer thread to change the file in the
  // meantime.
  write_file(pak, random_bytes(32u << 20, 11));
  struct Case {
    const char* name;
    tools::ChunkSizes sizes;
  };
  for (const Case& c : {Case{"in chunks", tools::kChunkSizes}, Case{"whole", tools::kWholeFiles}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false}, started{false};
    std::thread writer([&] {
      // Opened without O_TRUNC, and the writes stay within the file, so its size does not change.
      // The publisher cannot detect the change by the length alone.
      const int fd = ::open(pak.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::mt19937 random(5);
      const std::string block(4096, 'x');
      while (!stop) {
        // Picks one of 8,192 blocks (32 MiB / 4,096). The last begins at 8,191 * 4,096 and ends
        // exactly at the end of the file, so no write extends it.
        const off_t at = static_cast<off_t>(random() % ((32u << 20) / 4096)) * 4096;
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
        // Set after a completed write, so the main thread, which waits for it, starts reading only
        // once the file is really being modified.
        started = true;
      }
      ::close(fd);
    });
    while (!started) std::this_thread::yield();
    // Each case has its own staging directory, so files left by one could not be blamed on the
    // other.
    const fs::path staging = tmp_ / fmt::format("staging-{}", c.name);
    fs::create_directories(staging);
    const Result<tools::ReleaseFiles> refused =
        tools::write_release_files(dir, channel(), staging, "1.0.0", 3, c.sizes);
    // The writer is stopped and joined before any fatal assertion. A failing ASSERT returns from
    // the test, and destroying a thread that is still joinable would end the whole program.
    stop = true;
    writer.join();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Contains(refused.error().joined(),
                         "Duskmere.app/Contents/Resources/big.pak changed while it was "
                         "published"))
        << refused.error().joined();
    // Empty directories may remain in staging; a regular file or a link there counts as something
    // left behind.
    for (const auto& [name, what] : snapshot(staging)) EXPECT_EQ(what, "dir") << name;
  }
}

TEST_F(PublishStore, DeltaFromAVersionPublishedIntoTheChannel) {
  // Publishing 1.0.0 through the library puts its record and package into the channel, where the
  // bare version given to --delta-from is looked up.
  ASSERT_TRUE(publish(spec("1.0.0", 1)));
  const auto run = [&](std::string_view version, std::string_view from) {
    return run_program({DM_PUBLISH_BINARY, "--client-dir", client(version).string(), "--out-dir", channel().string(),
                        "--version", std::string(version), "--published-at", "2025-06-02T12:00:00Z", "--delta-from",
                        std::string(from), "--delta-level", "3"},
                       {});
  };
  const RunResult published = run("1.0.1", "1.0.0");
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_TRUE(Contains(published.out, "Delta from 1.0.0: deltas/duskmere-1.0.0-to-1.0.1.dmdelta")) << published.out;
  EXPECT_TRUE(Contains(published.out, "File list: lists/1.0.1.files.json.zst")) << published.out;
  const Manifest m = read_manifest_at(channel() / "manifest.json");
  ASSERT_EQ(m.deltas.size(), 1u);
  EXPECT_EQ(m.deltas[0].from, "1.0.0");
  EXPECT_EQ(sha256_hex(read_file(channel() / m.deltas[0].url)), m.deltas[0].sha256);

  // The earlier package is checked against its record as an output directory's is.
  write_file(channel() / tools::default_package_url("1.0.0"), "damaged");
  const RunResult refused = run("1.0.2", "1.0.0");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Contains(refused.err, "Cannot use the earlier release 1.0.0 in " + channel().string())) << refused.err;
  EXPECT_FALSE(fs::exists(channel() / "releases/1.0.2.json"));
  // 0.9.0 was never published here, so there is no record to find; the refusal begins with the
  // same words as for a damaged package.
  const RunResult unknown = run("1.0.2", "0.9.0");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(Contains(unknown.err, "Cannot use the earlier release 0.9.0 in " + channel().string())) << unknown.err;
}

// Everything a kept release names is there and verifies.
void expect_complete(const fs::path& out, const Manifest& m) {
  SCOPED_TRACE(m.version);
  const auto verify = [&](const std::string& url, const std::string& sha256) {
    EXPECT_TRUE(verify_file_sha256(out / url, sha256)) << url;
  };
  // The optional fields are dereferenced unchecked, here and for the file list below, so this may
  // only be given manifests of releases that were published in full.
  for (const FileInfo& f : m.files) verify(*f.url, *f.sha256);
  if (m.has_asset_bundle()) verify(*m.asset_url, *m.asset_sha256);
  for (const DeltaInfo& d : m.deltas) verify(d.url, d.sha256);
  verify(m.file_list->url, m.file_list->sha256);
  const Result<FileList> list = read_file_list(out / m.file_list->url);
  // A fatal failure here leaves only this helper; the calling test continues with its next check.
  ASSERT_TRUE(list) << why(list);
  for (const FileListEntry& e : list->entries) {
    if (e.kind != Kind::File) continue;
    for (const FileChunk& piece : stored_pieces(e)) {
      EXPECT_TRUE(tools::check_stored_file(out / stored_file_url(*m.content_store, piece.sha256),
                                           digest_hex(piece.sha256), piece.size));
    }
  }
}

class PublishPrune : public PublishStore {
 protected:
  // 1.0.0 .. 1.0.3, each with a delta from the one before; 1.0.2 and 1.0.3 share a publication
  // time (the build number orders them); a file dm-publish never writes in two places.
  void SetUp() override {
    const std::vector<std::string> versions = {"1.0.0", "1.0.1", "1.0.2", "1.0.3"};
    for (std::size_t i = 0; i < versions.size(); ++i) {
      // The day is min(i, 2) + 1, giving 1, 2, 3, 3 for the four releases, so the last two share
      // 2025-06-03T12:00:00Z.
      tools::ReleaseSpec s = spec(versions[i], static_cast<int>(std::min<std::size_t>(i, 2) + 1));
      // Replaces the build number spec() took from the day, which would be 3 for both 1.0.2 and
      // 1.0.3 and leave their order undecided.
      s.build_number = i + 1;
      // A bare version refers to a release already in the channel, so the releases have to be
      // published in ascending order.
      if (i > 0) s.delta_from = {versions[i - 1]};
      const Result<tools::Release> r = publish(s);
      ASSERT_TRUE(r) << why(r);
      // The manifests are kept in memory because the tests must know which files a release named
      // even after pruning has deleted its record.
      releases_[versions[i]] = r->manifest;
    }
    write_file(channel() / "notes.txt", "mine");
    write_file(channel() / "deltas/README", "mine too");
  }
  std::map<std::string, Manifest> releases_;
};

TEST_F(PublishPrune, KeepsExactlyWhatTheKeptReleasesNeed) {
  struct Case {
    const char* name;
    std::size_t keep;
    std::string current;  // the release manifest.json names
    std::vector<std::string> kept;
  };
  // The kept set is the newest `keep` releases plus the one manifest.json names. In the last case
  // keep is 1 and the current release is 1.0.1, so both 1.0.3 and 1.0.1 stay while 1.0.2 between
  // them goes.
  const Case cases[] = {
      {"the last one", 1, "1.0.3", {"1.0.3"}},
      {"the last two, the tie ordered by build", 2, "1.0.3", {"1.0.2", "1.0.3"}},
      {"more than there are", 9, "1.0.3", {"1.0.0", "1.0.1", "1.0.2", "1.0.3"}},
      {"the current one is older", 1, "1.0.1", {"1.0.1", "1.0.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = tmp_ / "pruned";
    fs::remove_all(out);
    fs::copy(channel(), out, fs::copy_options::recursive);
    // A record and manifest.json have the same form, so copying a record over it makes that
    // release the current one.
    write_file(out / "manifest.json", read_file(out / tools::release_record_url(c.current)));

    const auto before = snapshot(out);
    const Result<tools::PruneReport> dry = tools::prune_channel({out, c.keep, true});
    ASSERT_TRUE(dry) << why(dry);
    EXPECT_EQ(snapshot(out), before);
    const Result<tools::PruneReport> report = tools::prune_channel({out, c.keep, false});
    ASSERT_TRUE(report) << why(report);
    // The dry run must announce as many removals as the real one then makes, although it changed
    // nothing itself.
    EXPECT_EQ(report->removed.size(), dry->removed.size());
    EXPECT_EQ(std::set(report->kept_versions.begin(), report->kept_versions.end()),
              std::set(c.kept.begin(), c.kept.end()));
    EXPECT_EQ(report->left_alone, (std::vector<std::string>{"deltas/README", "notes.txt"}));

    std::set<std::string> needed_contents;
    for (const auto& [version, m] : releases_) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), version) != c.kept.end();
      EXPECT_EQ(fs::exists(out / tools::release_record_url(version)), kept) << version;
      EXPECT_EQ(fs::exists(out / *m.files[0].url), kept) << version;
      EXPECT_EQ(fs::exists(out / m.file_list->url), kept) << version;
      if (!kept) continue;
      // This covers a kept release's deltas too, so the delta from 1.0.2 to 1.0.3 must survive
      // even when 1.0.2 itself is removed.
      expect_complete(out, m);
      const Result<FileList> list = read_file_list(out / m.file_list->url);
      ASSERT_TRUE(list) << why(list);
      // The union over all kept releases: an object shared with a removed release has to stay as
      // long as one kept list names it.
      needed_contents.merge(objects_of(*list));
    }
    std::set<std::string> stored;
    for (const auto& [name, what] : snapshot(out)) {
      if (name.starts_with("files/") && what != "dir") stored.insert(name);
    }
    // Equality checks both sides: nothing a kept release needs was deleted, and no object used
    // only by removed releases was left in the store.
    EXPECT_EQ(stored, needed_contents);
    EXPECT_EQ(read_file(out / "manifest.json"), read_file(out / tools::release_record_url(c.current)));
    EXPECT_EQ(read_file(out / "notes.txt"), "mine");
  }
}

TEST_F(PublishPrune, CommandLinePrintsEachRemovalAndASummary) {
  const auto run = [&](bool dry) {
    std::vector<std::string> argv{DM_PUBLISH_BINARY, "prune", "--out-dir", channel().string(), "--keep", "2"};
    if (dry) argv.push_back("--dry-run");
    return run_program(argv, {});
  };
  // The dry run has to come first, as the real one deletes the very record whose presence is
  // checked after it.
  const RunResult dry = run(true);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(Contains(dry.out, "Would remove releases/1.0.0.json (")) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "Left alone (not written by dm-publish): notes.txt\n")) << dry.out;
  EXPECT_TRUE(fs::exists(channel() / "releases/1.0.0.json"));

  const RunResult pruned = run(false);
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  // A delta goes with the release it leads to: this one belongs to 1.0.1, which --keep 2 drops.
  EXPECT_TRUE(Contains(pruned.out, "Removed deltas/duskmere-1.0.0-to-1.0.1.dmdelta (")) << pruned.out;
  EXPECT_TRUE(Contains(pruned.out, "Removed duskmere-1.0.1-macos-universal.tar.zst (")) << pruned.out;
  EXPECT_TRUE(Contains(pruned.out, "Keeping 2 releases (1.0.2, 1.0.3): ")) << pruned.out;
  EXPECT_FALSE(fs::exists(channel() / "releases/1.0.0.json"));
  // Pruning a second time with the same limit finds nothing more to remove, so the first run left
  // no unneeded files for a later one.
  const RunResult again = run(false);
  EXPECT_TRUE(Contains(again.out, "removed 0 files, 0 bytes")) << again.out;
}

}  // namespace
}  // namespace dm::test
