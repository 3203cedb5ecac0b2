#include "support/e2e_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include "common/sha256.hpp"
#include "delta/delta.hpp"
#include "delta_builder.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "platform/atomic_file.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// The same seed gives the same bytes, so the default makes equal files in every version. Whole
// 8-byte words are filled and the rest stays zero: a size of 20 gets 16 random bytes and 4 zeros.
void write_random(const fs::path& path, std::size_t size, std::uint64_t seed = 42) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  write_file(path, data);
}

void set_mode(const fs::path& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path << ": " << std::strerror(errno);
}

// Releases may carry read-only parts; players (unlike root) cannot write into them.
void make_client_tree(const fs::path& dir, std::string_view version, std::size_t padding, std::size_t own = 0) {
  const fs::path app = dir / "Duskmere.app";
  const fs::path resources = app / "Contents" / "Resources";
  const fs::path exe = app / "Contents" / "MacOS" / "Duskmere";
  // The doubled backslash leaves \n for the shell's printf to turn into a line break. The script
  // appends, so each start of the client adds one line to the marker.
  write_file(exe, fmt::format("#!/bin/sh\nprintf 'Duskmere client started {}\\n' >> \"$DM_CLIENT_MARKER\"\n", version));
  set_mode(exe, 0555);
  write_file(resources / "version.txt", version);
  write_file(resources / "locked" / "version.txt", version);
  set_mode(resources / "locked" / "version.txt", 0444);
  // Comes after the file inside is written: without root, nothing can be created in a directory of
  // mode 0555.
  set_mode(resources / "locked", 0555);
  // A name of its own per version: after an update from 1.0.0 to 2.0.0, only-1.0.0.txt shows
  // whether files the new release lacks were removed.
  write_file(dir / fmt::format("only-{}.txt", version), version);
  if (padding != 0) write_random(resources / "data.bin", padding);
  // Seeded from the version, so two versions get different bytes, while the same version gets the
  // same ones again within this process.
  if (own != 0) write_random(resources / "level.bin", own, std::hash<std::string_view>{}(version));
}

// Short files are kept as they are so that a failure shows them.
constexpr std::uintmax_t kInlineContentLimit = 256;

// Gives text that stands for the bytes in a comparison: up to 256 bytes as they are, from 257 on a
// digest. A file that cannot be opened gives a marker instead of an exception, so the snapshot
// goes on and the difference shows up in SameTree.
std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  std::error_code ec;
  if (fs::file_size(path, ec) <= kInlineContentLimit && !ec) return read_file(path);
  Sha256 sha;
  // The last read usually falls short and fails the stream although gcount() still holds its
  // bytes, so the loop tests both: 70000 bytes arrive as 65536 and then 4464.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) sha.update(buf, static_cast<std::size_t>(in.gcount()));
  return "sha256:" + sha.final_hex();
}

// `st` has to come from lstat: with stat a link would be described as whatever it points to, and
// the symlink branch would not be reached.
TreeEntry entry_of(const fs::path& path, const struct stat& st) {
  TreeEntry entry;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100555
  // becomes 0555.
  entry.mode = static_cast<unsigned>(st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    entry.kind = TreeEntry::Kind::File;
    entry.content = file_content(path);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TreeEntry::Kind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TreeEntry::Kind::Symlink;
    std::error_code ec;
    entry.content = fs::read_symlink(path, ec).string();
  } else {
    // The kind keeps its default, Other; the text tells the special files apart.
    entry.content = S_ISFIFO(st.st_mode) ? "fifo" : S_ISSOCK(st.st_mode) ? "socket" : "device";
  }
  return entry;
}

// Adds the entries below `dir` to `out`, calling itself for each directory. `prefix` is empty at
// the top and ends in a slash further down ("a/b/"), which is how the top level, where names may
// be left out, is recognised.
void snapshot_into(const fs::path& dir, const std::string& prefix, TreeSnapshot& out,
                   std::initializer_list<std::string_view> skipped) {
  std::error_code ec;
  // The overloads taking `ec` end the loop on an error instead of throwing; what went wrong is
  // then recorded after the loop.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (prefix.empty() && (is_reserved_name(name) || std::find(skipped.begin(), skipped.end(), name) != skipped.end()))
      continue;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    const std::string relative = prefix + name;
    out[relative] = entry_of(it->path(), st);
    if (S_ISDIR(st.st_mode)) snapshot_into(it->path(), relative + "/", out, {});
  }
  // The caller stored the directory's own entry before descending, so the error is put there,
  // under the prefix without its slash ("a/b/" gives "a/b"). Such a directory then differs from an
  // empty one. At the top there is no entry to mark, and an absent directory gives an empty
  // snapshot.
  if (ec && !prefix.empty()) out[prefix.substr(0, prefix.size() - 1)].content = "<unlistable: " + ec.message() + ">";
}

std::string_view kind_name(TreeEntry::Kind kind) {
  switch (kind) {
    case TreeEntry::Kind::File:
      return "file";
    case TreeEntry::Kind::Directory:
      return "dir";
    case TreeEntry::Kind::Symlink:
      return "symlink";
    case TreeEntry::Kind::Other:
      break;
  }
  return "other";
}

// Removes the named top-level entries with everything below them. Only the part before the first
// slash is compared; without a slash, find() gives npos and substr() takes the whole path.
TreeSnapshot without_top_names(TreeSnapshot tree, std::initializer_list<std::string_view> names) {
  std::erase_if(tree, [&](const auto& item) {
    const std::string_view top = std::string_view(item.first).substr(0, item.first.find('/'));
    return std::find(names.begin(), names.end(), top) != names.end();
  });
  return tree;
}

}  // namespace

void write_client_tree(const fs::path& dir, std::string_view version) { make_client_tree(dir, version, 0); }

// On failure the test is marked failed and the release comes back with an empty digest, so the
// caller still runs on. `tree` is kept as a path, not copied: it must stay on disk, unchanged, for
// the snapshots, deltas and file lists later made from it.
BuiltRelease package_tree(const fs::path& tree, std::string_view version, const fs::path& package) {
  BuiltRelease release{std::string(version), package, {}, tree};
  Result<tools::FileDigest> digest = tools::build_package(tree, package);
  if (!digest) {
    ADD_FAILURE() << "cannot build package: " << digest.error().joined();
  } else {
    release.digest = *digest;
  }
  return release;
}

// Used in SameTree's messages, for example: file 0444 "1.0.0", or dir 0555 for a directory without
// content.
std::ostream& operator<<(std::ostream& os, const TreeEntry& entry) {
  os << kind_name(entry.kind) << ' ' << fmt::format("{:04o}", entry.mode);
  if (entry.kind == TreeEntry::Kind::Symlink) return os << " -> " << entry.content;
  if (!entry.content.empty()) os << " \"" << entry.content << '"';
  return os;
}

TreeSnapshot snapshot_tree(const fs::path& dir, std::initializer_list<std::string_view> skipped) {
  TreeSnapshot out;
  snapshot_into(dir, "", out, skipped);
  return out;
}

// Works path by path: where `top` has a file and `base` a directory, the directory's children stay
// in the result. updated_from() takes out those that the previous release had put there.
TreeSnapshot overlay(TreeSnapshot base, const TreeSnapshot& top) {
  for (const auto& [path, entry] : top) base[path] = entry;
  return base;
}

TreeSnapshot without_special_files(TreeSnapshot tree) {
  std::erase_if(tree, [](const auto& item) { return item.second.kind == TreeEntry::Kind::Other; });
  return tree;
}

::testing::AssertionResult SameTree(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  // Both maps are sorted by path, so one pass over the two is enough: the smaller key exists on
  // its own side alone. With a, c expected and a, b found, a matches, b is unexpected, and c is
  // missing once the actual side has run out.
  std::ostringstream diff;
  auto e = expected.begin();
  auto a = actual.begin();
  while (e != expected.end() || a != actual.end()) {
    if (a == actual.end() || (e != expected.end() && e->first < a->first)) {
      diff << "  missing     " << e->first << ": " << e->second << '\n';
      ++e;
    } else if (e == expected.end() || a->first < e->first) {
      diff << "  unexpected  " << a->first << ": " << a->second << '\n';
      ++a;
    } else {
      if (!(e->second == a->second))
        diff << "  different   " << e->first << ": expected " << e->second << ", got " << a->second << '\n';
      ++e;
      ++a;
    }
  }
  if (diff.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "trees differ:\n" << diff.str();
}

// The names are dropped after the overlay, so neither an older copy from `before` nor one from the
// release is left in the expectation.
TreeSnapshot unpacked_over(const TreeSnapshot& before, const BuiltRelease& release) {
  return without_top_names(overlay(before, snapshot_tree(release.tree)),
                           {kManifestFileName, kFileListCopyName, kAssetBundleName});
}

// Starts from the plain unpacking and then takes out what the previous release had and the new one
// lacks. A file goes only if its content is still the one installed: an only-1.0.0.txt that a test
// has rewritten stays.
TreeSnapshot updated_from(const TreeSnapshot& before, const BuiltRelease& previous, const BuiltRelease& release) {
  TreeSnapshot result = unpacked_over(before, release);
  const TreeSnapshot old = snapshot_tree(previous.tree);
  const TreeSnapshot next = snapshot_tree(release.tree);
  // Backwards: the entries of a directory come before the directory itself.
  for (auto it = old.rbegin(); it != old.rend(); ++it) {
    const auto& [path, entry] = *it;
    const auto found = result.find(path);
    // An entry is left alone when the new release has it, when it was already gone, or when
    // something of another kind now stands at its path.
    if (next.contains(path) || found == result.end() || found->second.kind != entry.kind) continue;
    if (entry.kind == TreeEntry::Kind::Directory) {
      const auto child = result.upper_bound(path);
      if (child == result.end() || !child->first.starts_with(path + "/")) result.erase(found);
    } else if (found->second.content == entry.content) {
      result.erase(found);  // unchanged: its mode may differ by the umask
    }
  }
  return result;
}

BuiltRelease retyping_release(const fs::path& dir, std::string_view version, Retyped shape) {
  const fs::path tree = dir / fmt::format("client-{}", version);
  const fs::path versions = tree / fs::path(kRetypedLink).parent_path();
  write_client_tree(tree, version);
  if (shape == Retyped::Directories) {
    write_file(tree / kRetypedLink / "Engine", fmt::format("engine {}", version));
    write_file(tree / kRetypedLink / "Resources/info.txt", "info");
    set_mode(tree / kRetypedLink / "Resources", 0555);
    write_file(tree / kRetypedFile / "a.txt", "a");
  } else {
    write_file(versions / "A/Engine", fmt::format("engine {}", version));
    write_file(versions / "A/Resources/info.txt", "info");
    // The files written just before create the Versions directory the link needs. The target is
    // relative, so it still means the neighbouring A after the tree is packed and unpacked
    // elsewhere.
    fs::create_symlink("A", tree / kRetypedLink);
    write_file(tree / kRetypedFile, fmt::format("config {}", version));
  }
  // Last of the changes to the tree: once its parent is read-only, neither the link nor the
  // directories beside it could be created without root.
  set_mode(versions, 0555);
  return package_tree(tree, version, dir / fmt::format("{}.tar.zst", version));
}

BuiltRelease retyping_release(const fs::path& dir, std::string_view version) {
  return retyping_release(dir, version, version == "1.0.0" ? Retyped::Directories : Retyped::LinkAndFile);
}

// Builds each combination of version and sizes once and returns a reference into the cache. That
// reference stays valid as more releases are added, because std::map does not move its elements.
const BuiltRelease& built_release(std::string_view version, std::size_t padding, std::size_t own) {
  static std::mutex mutex;
  static TempDir store;
  static std::map<std::string, BuiltRelease> cache;
  // Held through the build as well, so a second thread asking for the same release waits and then
  // finds it instead of writing to the same paths.
  std::lock_guard lock(mutex);
  const std::string key = fmt::format("{}-{}-{}", version, padding, own);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  const fs::path tree = store / ("client-" + key);
  make_client_tree(tree, version, padding, own);
  return cache.emplace(key, package_tree(tree, version, store / (key + ".tar.zst"))).first->second;
}

BuiltRelease release_unpacking_to(const fs::path& dir, std::size_t zeros) {
  // A copy of the cached release. Its tree is copied too before the big file is added, since other
  // tests share the original; tree, package and digest are then replaced together.
  BuiltRelease release = built_release("2.0.0");
  const fs::path tree = dir / "tree";
  const Status copied = copy_dir_recursive(release.tree, tree, {});
  EXPECT_TRUE(copied) << copied.error().joined();
  write_file(tree / "Duskmere.app/Contents/Resources/big.bin", std::string(zeros, '\0'));
  release.tree = tree;
  release.package = dir / "big.tar.zst";
  Result<tools::FileDigest> digest = tools::build_package(tree, release.package);
  EXPECT_TRUE(digest) << digest.error().joined();
  if (digest) release.digest = *digest;
  return release;
}

// The members are initialised in the order of their declaration: root_ first, as the paths derive
// from it, and host_ last, as it needs host_root_. Being last, the host is also destroyed before
// the directory it serves from.
UpdaterEnv::UpdaterEnv()
    : home_(root_ / "home"),
      tmp_(root_ / "tmp"),
      install_(root_ / "install"),
      host_root_(root_ / "host"),
      marker_(root_ / "client-started.txt"),
      host_(tools::HostOptions{host_root_, DM_TEST_UPDATE_BASE_DOMAIN, 0}) {
  // install_ is left out: a test starts without an install directory unless it or the updater
  // makes one.
  for (const fs::path& dir : {home_, tmp_, host_root_}) fs::create_directories(dir);
  Result<int> port = host_.start();
  if (!port) ADD_FAILURE() << port.error().joined();
}

Manifest UpdaterEnv::stage(const BuiltRelease& release, std::string url) {
  if (url.empty()) url = tools::default_package_url(release.version);
  const fs::path target = host_root_ / url;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Overwriting lets a test stage another package under a URL already in use. A target directory
  // that could not be made shows up here as a failed copy.
  fs::copy_file(release.package, target, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();

  Manifest manifest;
  manifest.version = release.version;
  manifest.channel = "dev";
  manifest.build_number = 7;
  manifest.published_at = "2025-03-01T12:00:00Z";
  manifest.files.push_back(FileInfo{std::string(kPlatformKey), true, url, release.digest.sha256, release.digest.size});
  // The release's file list and its contents in the store, as the publisher writes them.
  if (!release.tree.empty()) {
    Result<tools::ReleaseFiles> files =
        tools::write_release_files(release.tree, host_root_, host_root_, release.version, 3, chunk_sizes_);
    EXPECT_TRUE(files) << (files ? "" : files.error().joined());
    if (files) {
      manifest.file_list = files->info;
      manifest.content_store = std::string(tools::kContentStoreDir);
    }
  }
  return manifest;
}

// What the updater sees is the manifest as it was at this call; after a later add_delta() or
// add_asset() it has to be served again.
void UpdaterEnv::serve(const Manifest& manifest) {
  // Atomic: the host may be serving the previous manifest at this moment.
  Status written = write_file_atomically(host_root_ / "manifest.json", write_manifest(manifest));
  EXPECT_TRUE(written) << (written ? "" : written.error().joined());
}

Manifest UpdaterEnv::publish(std::string_view version) {
  Manifest manifest = stage(built_release(version));
  serve(manifest);
  return manifest;
}

// Both trees must still be on disk. The entry records just the version it starts from, so `to` has
// to be the release `manifest` was staged for. A failed ASSERT leaves this function, not the
// calling test, and the delta is then not listed.
void UpdaterEnv::add_delta(Manifest& manifest, const BuiltRelease& from, const BuiltRelease& to) {
  const std::string url = fmt::format("deltas/{}-to-{}.dmdelta", from.version, to.version);
  Result<tools::DeltaStats> built = tools::build_delta(from.tree, to.tree, host_root_ / url);
  ASSERT_TRUE(built) << built.error().joined();
  Result<tools::FileDigest> digest = tools::digest_file(host_root_ / url);
  ASSERT_TRUE(digest);
  manifest.deltas.push_back(DeltaInfo{from.version, url, digest->sha256, digest->size});
}

namespace {

// One chunk into the store as the publisher keeps it: one zstd frame under its digest.
FileChunk store_chunk(const fs::path& host_root, std::string_view bytes) {
  // Sized for the worst case, so that the compressor has room even for data that does not shrink,
  // then cut to the length it reports.
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
  // The digest is of the plain bytes, not of the frame, and both sizes are recorded. Equal chunks
  // therefore share one path in the store.
  const FileChunk chunk{*digest_bytes(sha256_hex(bytes)), bytes.size(), frame.size()};
  const fs::path path = host_root / stored_file_url(tools::kContentStoreDir, chunk.sha256);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  write_file(path, frame);
  return chunk;
}

}  // namespace

// Rewrites the list that stage() put on the host, so it needs a manifest staged from a tree and
// belongs before serve(). `chunk_size` must be above zero, being the step from one cut to the
// next.
void UpdaterEnv::cut_into_chunks(Manifest& manifest, const BuiltRelease& release, std::size_t chunk_size) {
  ASSERT_TRUE(manifest.file_list);
  const fs::path list_file = host_root_ / manifest.file_list->url;
  Result<FileList> list = read_file_list(list_file);
  ASSERT_TRUE(list) << list.error().joined();
  for (FileListEntry& e : list->entries) {
    // A file of exactly `chunk_size` bytes stays whole.
    if (e.kind != FileListEntry::Kind::File || e.size <= chunk_size) continue;
    const std::string content = read_file(release.tree / e.path);
    e.stored_size = 0;
    e.chunks.clear();
    // substr() shortens the last piece: 10 bytes cut by 4 give chunks of 4, 4 and 2. The entry's
    // stored size becomes the sum of the compressed ones.
    for (std::size_t at = 0; at < content.size(); at += chunk_size) {
      e.chunks.push_back(store_chunk(host_root_, std::string_view(content).substr(at, chunk_size)));
      e.stored_size += e.chunks.back().stored_size;
    }
  }
  Result<std::string> encoded = encode_file_list(*list);
  ASSERT_TRUE(encoded) << encoded.error().joined();
  write_file(list_file, *encoded);
  // The list's bytes have changed, so the digest and size in the manifest must follow or they
  // would describe the old list.
  manifest.file_list->sha256 = sha256_hex(*encoded);
  manifest.file_list->size_bytes = encoded->size();
}

void UpdaterEnv::spoil_delta_part_way(Manifest& manifest) {
  ASSERT_FALSE(manifest.deltas.empty());
  DeltaInfo& delta = manifest.deltas.back();
  const fs::path file = host_root_ / delta.url;
  Result<DeltaIndex> index = read_delta_index(file);
  ASSERT_TRUE(index) << index.error().joined();
  const DeltaEntry* last = nullptr;
  int built = 0;
  for (const DeltaEntry& e : index->entries) {
    // Directories, links and files taken over unchanged do not count; of the rest, the one whose
    // payload lies furthest back is chosen.
    if (e.type != DeltaEntryType::File || e.method == DeltaMethod::Same) continue;
    ++built;
    if (last == nullptr || e.offset > last->offset) last = &e;
  }
  ASSERT_GE(built, 2) << "the delta must replace a file before the spoiled one";
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // The middle of that file's payload: with the payload area at 100, an offset of 40 and a length
  // of 10, byte 145. One byte is overwritten, so the delta keeps its size.
  f.seekp(static_cast<std::streamoff>(index->payload_offset + last->offset + last->length / 2));
  f.put('\x5a');
  // Closed before the digest is taken, since the byte may still sit in the stream's buffer.
  f.close();
  Result<tools::FileDigest> digest = tools::digest_file(file);
  ASSERT_TRUE(digest);
  // With the new digest the download passes its check, and the damage is met only while the delta
  // is being applied.
  delta.sha256 = digest->sha256;
  delta.size_bytes = digest->size;
}

// The file name is fixed, so a second call replaces the bundle on the host, and a manifest from
// the first call then names an outdated digest.
void UpdaterEnv::add_asset(Manifest& manifest, std::string_view content) {
  write_file(host_root_ / "assets.dmpak", content);
  Result<tools::FileDigest> digest = tools::digest_file(host_root_ / "assets.dmpak");
  ASSERT_TRUE(digest);
  manifest.asset_url = "assets.dmpak";
  manifest.asset_sha256 = digest->sha256;
  manifest.asset_size_bytes = digest->size;
}

std::vector<std::string> UpdaterEnv::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{updater_test_binary().string(), "--install-dir", install_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The whole environment of the child, not additions to the runner's own. PATH is passed on so that
// tools such as tar are found, and the proxy is set in both spellings because programs differ in
// which one they read.
EnvMap UpdaterEnv::env() const {
  const char* path = std::getenv("PATH");
  const std::string proxy = host_.proxy_url();
  return EnvMap{
      {"HOME", home_.string()}, {"TMPDIR", tmp_.string()}, {"PATH", path ? path : "/usr/bin:/bin"}, {"NO_COLOR", "1"},
      {"http_proxy", proxy},    {"HTTP_PROXY", proxy},     {"DM_CLIENT_MARKER", marker_.string()}};
}

RunResult UpdaterEnv::run(const std::vector<std::string>& args, const EnvMap& extra_env) const {
  EnvMap environment = env();
  // Extra values win over the standard ones, so a test can replace PATH or the proxy for a single
  // run.
  for (const auto& [key, value] : extra_env) environment[key] = value;
  return run_program(command(args), environment);
}

UpdateState UpdaterEnv::state() const {
  Result<UpdateState> loaded = load_state(install_ / kStateFileName);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().joined());
  // After a failed load the caller gets a default state, so the test can go on to its other
  // checks.
  return loaded.value_or(UpdateState{});
}

std::string UpdaterEnv::wait_for_client() const { return wait_for_file(marker_); }

std::string UpdaterEnv::installed_version() const {
  return read_file(install_ / "Duskmere.app" / "Contents" / "Resources" / "version.txt");
}

std::string UpdaterEnv::backup_version() const {
  return read_file(install_ / ".backup" / "Duskmere.app" / "Contents" / "Resources" / "version.txt");
}

TreeSnapshot UpdaterEnv::installation() const { return snapshot_tree(install_); }

TreeSnapshot UpdaterEnv::backup() const { return snapshot_tree(install_ / kBackupDirName); }

// Leaves out the same names as unpacked_over(); the two lists must stay alike for the snapshots to
// compare equal.
TreeSnapshot UpdaterEnv::unpacked() const {
  return snapshot_tree(install_, {kManifestFileName, kFileListCopyName, kAssetBundleName});
}

std::vector<tools::HostRequest> UpdaterEnv::requests_for(std::string_view path) const {
  std::vector<tools::HostRequest> found;
  for (tools::HostRequest& r : host_.requests())
    if (r.path == path) found.push_back(std::move(r));
  return found;
}

::testing::AssertionResult Contains(const std::string& text, std::string_view needle) {
  if (text.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing \"" << needle << "\" in:\n" << text;
}

nlohmann::json json_alone(const RunResult& r) {
  // With exceptions off, a parse error gives a discarded value. Text after the document is an
  // error too, so a stray log line on standard output is caught.
  const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "standard output is not JSON alone:\n" << r.out;
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool kill_update_when_present(const UpdaterEnv& env, const fs::path& path) {
  return kill_when_present(env, {"update", "--no-launch"}, path);
}

// A `path` left over from an earlier run counts as present at once and would get the updater
// killed right after its start.
bool kill_when_present(const UpdaterEnv& env, const std::vector<std::string>& args, const fs::path& path) {
  return kill_when(env, args, [&] { return fs::exists(path); });
}

// `reached` is asked again after the kill because the updater may have moved on between the poll
// and the signal. kill_now() also reaps, so by then the updater can change nothing more.
bool kill_when(const UpdaterEnv& env, const std::vector<std::string>& args, const std::function<bool()>& reached) {
  BackgroundProcess updater(env.command(args), env.env(), env.home() / "killed-run.log");
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reached()) {
    // Too late or hung: the destructor of `updater` kills what is still running.
    if (updater.exited() || std::chrono::steady_clock::now() > guard) return false;
    // No sleep between polls: a state lasting a few milliseconds could pass unseen.
    std::this_thread::yield();
  }
  updater.kill_now();
  return reached();
}

EnvMap env_with_stalling_tar(const UpdaterEnv& env, bool unpack_first) {
  const fs::path dir = env.home() / "slow-bin";
  // Names the real tar by the path found through the runner's PATH; a bare "tar" in the script
  // would find the script itself again.
  const std::string unpack = unpack_first ? program_path("tar") + " \"$@\"\n" : "";
  // The pid is written after any unpacking, so its appearance tells that the tar has reached its
  // stall. exec puts sleep in the place of the shell under the same pid; killing that pid thus
  // leaves no sleep behind. The stall lasts 60 seconds.
  write_file(dir / "tar", "#!/bin/sh\n" + unpack + "echo $$ > \"$DM_TAR_PID_FILE\"\nexec sleep 60\n");
  ::chmod((dir / "tar").c_str(), 0755);
  EnvMap e = env.env();
  e["PATH"] = dir.string() + ":" + e["PATH"];
  e["DM_TAR_PID_FILE"] = (env.home() / "tar.pid").string();
  return e;
}

EnvMap env_with_filling_tar(const UpdaterEnv& env, const fs::path& filler) {
  const fs::path dir = env.home() / "filling-bin";
  // The shell goes on after a failing command, so the real tar runs even though head stops at a
  // full disk. At most 1 GiB is written, so the file system holding `filler` must have less than
  // that free.
  write_file(dir / "tar", fmt::format("#!/bin/sh\nhead -c 1G /dev/zero > '{}' 2>/dev/null\n{} \"$@\"\n",
                                      filler.string(), program_path("tar")));
  ::chmod((dir / "tar").c_str(), 0755);
  EnvMap e = env.env();
  e["PATH"] = dir.string() + ":" + e["PATH"];
  return e;
}

namespace {

// The command line of a stalled apply, once the pid file of an earlier one is gone.
std::vector<std::string> stalled_command(const UpdaterEnv& env, const std::vector<std::string>& args) {
  // Otherwise the constructor of StalledApply would read the old pid at once and take the new run
  // for stalled. A missing file is no error here.
  fs::remove(env.home() / "tar.pid");
  return env.command(args);
}

}  // namespace

StalledApply::StalledApply(const UpdaterEnv& env, bool unpack_first, const std::vector<std::string>& args)
    : updater_(stalled_command(env, args), env_with_stalling_tar(env, unpack_first), env.home() / "apply-run.log") {
  const fs::path pid_file = env.home() / "tar.pid";
  // The pid is written whole before the line break; a read in between sees no number yet.
  const bool started = wait_until([&] { return read_file(pid_file).ends_with('\n'); });
  EXPECT_TRUE(started) << read_file(env.home() / "apply-run.log");
  // Without a start the pid stays -1 and stalled() is false.
  if (started) tar_pid_ = std::stoi(read_file(pid_file));
}

void StalledApply::kill_now() {
  // The updater goes first: if its tar died before it, it could notice the failure and begin to
  // clean up, and the apply would no longer be cut short. The signal does not reach its child, so
  // tar gets one of its own.
  updater_.kill_now();
  if (tar_pid_ > 0) ::kill(tar_pid_, SIGKILL);
  // Forgotten so that the destructor, which calls this again, cannot signal a process that has
  // since been given the same pid. The test above it matters as well: kill() with -1 would address
  // every process it may signal.
  tar_pid_ = -1;
}

void cut_apply(const UpdaterEnv& env, bool unpack_first, const std::vector<std::string>& args) {
  // The kill happens when `apply` goes out of scope, also when the assertion below fails.
  StalledApply apply(env, unpack_first, args);
  ASSERT_TRUE(apply.stalled());
}

// Describes an update from 1.0.0 to 2.0.0, so the installation and backup a test prepares should
// have these versions. Doubled braces are fmt's way of writing a single one.
std::string pending_state_json(unsigned attempts, Timestamp window_start) {
  return fmt::format(
      "{{\n  \"status\": \"pending\",\n  \"new_version\": \"2.0.0\",\n  \"old_version\": \"1.0.0\",\n"
      "  \"startup_attempts\": {},\n  \"first_startup_in_window\": \"{}\"\n}}",
      attempts, format_rfc3339(window_start));
}

}  // namespace dm::test
