// Delta updates on real trees: a delta built from one release's tree to the next, applied to a copy
// of the old installation, must give the tree the full package gives unpacked over the same copy
// (types, modes, bytes, link targets), and refuse bad bases, tampered or truncated deltas and
// unsafe indexes before it replaces anything.

#include "delta/delta.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "delta/delta_io.hpp"
#include "delta_builder.hpp"
#include "extract/extract.hpp"
#include "install/layout.hpp"
#include "install/tree.hpp"
#include "publish.hpp"
#include "support/file_gate.hpp"
#include "support/temp_dir.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

// One entry of a tree: 'f' file (content), 'd' directory, 'l' link (content is the target).
struct Node {
  std::string path;
  char kind = 'f';
  std::string content;
  unsigned mode = 0;  // 0: 0644 for files, 0755 for directories
};
using Layout = std::vector<Node>;

Node F(std::string path, std::string content, unsigned mode = 0) {
  return {std::move(path), 'f', std::move(content), mode};
}
Node D(std::string path, unsigned mode = 0) { return {std::move(path), 'd', "", mode}; }
Node L(std::string path, std::string target) { return {std::move(path), 'l', std::move(target), 0}; }

// Test names from each row's `name`, and failures name the row rather than dumping its bytes.
struct RowName {
  template <typename P>
  std::string operator()(const testing::TestParamInfo<P>& row) const {
    return row.param.name;
  }
};
template <typename Row>
requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

std::string edited(std::string text, std::initializer_list<std::size_t> at) {
  for (std::size_t pos : at) text.replace(pos, 8, "EDITED!!");
  return text;
}

void make_tree(const fs::path& root, const Layout& layout) {
  fs::create_directories(root);
  for (const Node& n : layout) {
    const fs::path p = root / n.path;
    fs::create_directories(p.parent_path());
    if (n.kind == 'd') fs::create_directories(p);
    if (n.kind == 'l') fs::create_symlink(n.content, p);
    if (n.kind == 'f') write_file(p, n.content);
  }
  // Directory modes last, so read-only ones could still be filled.
  for (auto it = layout.rbegin(); it != layout.rend(); ++it) {
    if (it->kind == 'l') continue;
    const unsigned mode = it->mode != 0 ? it->mode : it->kind == 'd' ? 0755 : 0644;
    fs::permissions(root / it->path, static_cast<fs::perms>(mode));
  }
}

// Every entry below `root` as "type mode digest-or-target", links not followed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == kFileRecordName) continue;  // what the updater knows of the files, not one of them
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link -> " + fs::read_symlink(it->path()).string();
    } else {
      const std::string content = S_ISREG(st.st_mode) ? read_file(it->path()) : "";
      Sha256 sha;
      sha.update(content.data(), content.size());
      what = std::string(S_ISDIR(st.st_mode) ? "dir " : "file ") + std::to_string(st.st_mode & 07777) + " " +
             (S_ISREG(st.st_mode) ? sha.final_hex() : "");
    }
    out.emplace(rel, what);
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) { ASSERT_TRUE(copy_dir_recursive(from, to, {})); }

// Old tree, new tree, the delta between them, and copies of the old installation.
class DeltaFixture {
 public:
  DeltaFixture(const Layout& old_layout, const Layout& new_layout) {
    make_tree(old_tree(), old_layout);
    make_tree(new_tree(), new_layout);
    copy_tree(old_tree(), install());
    fs::create_directories(tmp_ / "outside");  // where links of the old trees may lead
  }
  fs::path old_tree() const { return tmp_ / "old" / "client"; }
  fs::path new_tree() const { return tmp_ / "new" / "client"; }
  fs::path install() const { return tmp_ / "install"; }
  fs::path delta() const { return tmp_ / "out" / "update.dmdelta"; }
  const TempDir& tmp() const { return tmp_; }

  tools::DeltaStats build() {
    auto stats = tools::build_delta(old_tree(), new_tree(), delta(), {.level = 3});
    EXPECT_TRUE(stats) << (stats ? "" : stats.error().joined());
    return stats ? *stats : tools::DeltaStats{};
  }
  // What the full package gives unpacked over a copy of the old installation; nullopt if it fails.
  std::optional<std::map<std::string, std::string>> package_result() {
    const fs::path dest = tmp_ / "by-package";
    copy_tree(old_tree(), dest);
    auto package = tools::build_package(new_tree(), tmp_ / "package.tar.zst");
    EXPECT_TRUE(package);
    if (!extract_package(tmp_ / "package.tar.zst", dest)) return std::nullopt;
    return snapshot(dest);
  }

 private:
  TempDir tmp_;
};

const DeltaEntry* entry_at(const DeltaIndex& index, std::string_view path) {
  const auto it =
      std::find_if(index.entries.begin(), index.entries.end(), [&](const DeltaEntry& e) { return e.path == path; });
  return it == index.entries.end() ? nullptr : &*it;
}

// The regular files of `tree` as the installed release's file list names them.
std::vector<DeltaSource> listed_files(const fs::path& tree) {
  std::vector<DeltaSource> out;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string content = read_file(e.path());
    out.push_back({e.path().lexically_relative(tree).generic_string(), content.size(), sha256_hex(content)});
  }
  return out;
}

struct ApplyCase {
  std::string name;
  Layout old_layout;
  Layout new_layout;
  // Expected method of these files; nullopt: the index leaves the entry out (unchanged).
  std::map<std::string, std::optional<DeltaMethod>> methods;
  std::uint64_t max_payload = UINT64_MAX;
  std::function<void(const DeltaFixture&, const tools::DeltaStats&)> extra;
  bool package_unpacks = true;  // false: tar fails on this change, the delta gives the new tree
};

using Extra = std::function<void(const DeltaFixture&, const tools::DeltaStats&)>;
ApplyCase row(std::string name, Layout old_layout, Layout new_layout,
              std::map<std::string, std::optional<DeltaMethod>> methods = {}, std::uint64_t max_payload = UINT64_MAX,
              Extra extra = nullptr, bool package_unpacks = true) {
  return {std::move(name), std::move(old_layout), std::move(new_layout), std::move(methods),
          max_payload,     std::move(extra),      package_unpacks};
}

const std::string kText = random_bytes(256 << 10, 1);
const std::string kLarge = random_bytes(8 << 20, 2);

std::vector<ApplyCase> apply_cases() {
  using M = DeltaMethod;
  return {
      row("FileAdded", {F("a", "x")}, {F("a", "x"), F("b", "new file")}, {{"a", std::nullopt}, {"b", M::Whole}}),
      row("FileDroppedStaysAsThePackageLeavesIt", {F("a", "x"), F("gone", "old")}, {F("a", "x")}, {}, 0,
          [](const DeltaFixture& f, const tools::DeltaStats& s) {
            EXPECT_EQ(s.left_in_place, 1u);
            EXPECT_EQ(read_file(f.install() / "gone"), "old");
          }),
      row("FileChangedInOnePlace", {F("big", kText)}, {F("big", edited(kText, {1000}))}, {{"big", M::Patch}},
          kText.size() / 50),
      row("UnchangedEntriesAreLeftOut", {D("d"), F("d/f", kText), L("l", "d/f")},
          {D("d"), F("d/f", kText), L("l", "d/f")}, {{"d", std::nullopt}, {"d/f", std::nullopt}, {"l", std::nullopt}},
          0,
          [](const DeltaFixture& f, const tools::DeltaStats& s) {
            EXPECT_EQ(s.unnamed, 3u);
            EXPECT_EQ(s.same, 1u);
            EXPECT_TRUE(read_delta_index(f.delta())->entries.empty());
          }),
      row("UnchangedFileInAChangedDirectoryIsLeftOut", {D("d"), F("d/f", kText), F("d/g", "old")},
          {D("d"), F("d/f", kText), F("d/g", "new")}, {{"d/f", std::nullopt}, {"d/g", M::Whole}}),
      row("DirectoryModeChangeOnly", {D("d"), F("d/f", "x")}, {D("d", 0700), F("d/f", "x")}, {{"d/f", std::nullopt}}),
      row("ModeChangeOnly", {F("run", "#!/bin/sh\n")}, {F("run", "#!/bin/sh\n", 0755)}, {{"run", M::Same}}, 0),
      row("SymlinkAddedAndChanged", {F("a", "x"), L("l", "a")}, {F("a", "x"), L("l", "b"), L("m", "a")}),
      row("FileTurnedIntoDirectory", {F("x", "file")}, {D("x"), F("x/inner", "in")}),
      // tar cannot replace a non-empty directory by a file; the delta gives the new tree.
      row(
          "DirectoryTurnedIntoFile", {D("x"), F("x/inner", "in")}, {F("x", "file")}, {}, UINT64_MAX,
          [](const DeltaFixture& f, const tools::DeltaStats& s) {
            EXPECT_EQ(s.type_changes, 1u);
            EXPECT_EQ(snapshot(f.install()), snapshot(f.new_tree()));
          },
          false),
      row("LinkTurnedIntoDirectoryIsNotWrittenThrough", {L("d", "../outside")}, {D("d"), F("d/f", "in")}, {},
          UINT64_MAX,
          [](const DeltaFixture& f, const tools::DeltaStats&) { EXPECT_TRUE(fs::is_empty(f.tmp() / "outside")); }),
      row("EmptyFiles", {F("e", "was not empty")}, {F("e", ""), F("new", "")}, {{"e", M::Whole}, {"new", M::Whole}}),
      row("MovedFilePatchesFromItsOldPath", {D("a"), F("a/data.bin", kText)}, {D("b"), F("b/data.bin", kText)},
          {{"b/data.bin", M::Patch}}, 1024),
      row("ReadOnlyDirectoryIsFilledAndKeepsItsMode", {D("ro", 0555), F("ro/f", "old")},
          {D("ro", 0555), F("ro/f", "new"), F("ro/g", "added", 0600)}),
      row("LargeFileWithSmallEdits", {F("pak", kLarge)}, {F("pak", edited(kLarge, {10, 3 << 20, 7 << 20}))},
          {{"pak", M::Patch}}, kLarge.size() / 20,
          [](const DeltaFixture&, const tools::DeltaStats& s) {
            std::printf("8 MiB file, 3 edits: delta %llu bytes, payload %llu bytes\n",
                        static_cast<unsigned long long>(s.delta_bytes),
                        static_cast<unsigned long long>(s.payload_bytes));
          }),
  };
}

class DeltaApply : public testing::TestWithParam<ApplyCase> {};

TEST_P(DeltaApply, GivesTheTreeTheFullPackageGives) {
  const ApplyCase& c = GetParam();
  DeltaFixture f(c.old_layout, c.new_layout);
  const auto stats = f.build();
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index) << index.error().joined();
  for (const auto& [path, method] : c.methods) {
    const DeltaEntry* e = entry_at(*index, path);
    if (!method) {
      EXPECT_EQ(e, nullptr) << path << " is unchanged and must be left out";
      continue;
    }
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->method, *method) << path;
  }
  EXPECT_LE(index->payload_size, c.max_payload);
  EXPECT_EQ(stats.payload_bytes, index->payload_size);
  ASSERT_TRUE(check_delta_sources(*index, f.install())) << check_delta_sources(*index, f.install()).error().joined();
  auto applied = apply_delta(f.delta(), *index, f.install());
  ASSERT_TRUE(applied) << applied.error().joined();
  const auto by_package = f.package_result();
  ASSERT_EQ(by_package.has_value(), c.package_unpacks);
  if (by_package) {
    EXPECT_EQ(snapshot(f.install()), *by_package);
  }
  if (c.extra) c.extra(f, stats);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaApply, testing::ValuesIn(apply_cases()), RowName());

// Base and file together must fit zstd's largest window (2 GiB on 64-bit); beyond, files go whole.
TEST(DeltaWindow, PatchesOnlyWhatOneWindowReaches) {
  EXPECT_TRUE(delta::patchable(1ull << 30, 1ull << 30));
  EXPECT_FALSE(delta::patchable(1ull << 30, (1ull << 30) + 1));
  EXPECT_FALSE(delta::patchable(3ull << 30, 1));
}

// Runs `body` in a child process: its exit code, or 128 + the signal that killed it.
int run_in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Unpacks the package over one copy of the old installation and applies the delta to another as
// an ordinary user with `mask` as umask (as root: as nobody, the trees handed over to it). 0 when
// both give the same tree and `check` accepts it; else 10 privileges, 11 package, 12 delta,
// 13 trees differ, 14 check.
int unpack_both_as_user(DeltaFixture& f, mode_t mask, const std::function<bool(const Snapshot&)>& check) {
  constexpr uid_t kNobody = 65534;
  f.build();
  copy_tree(f.old_tree(), f.tmp() / "by-package");
  EXPECT_TRUE(tools::build_package(f.new_tree(), f.tmp() / "package.tar.zst"));
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::permissions(f.tmp().path(), static_cast<fs::perms>(0755));
    for (const fs::path& root_dir : {f.install(), f.tmp() / "by-package"}) {
      EXPECT_EQ(::lchown(root_dir.c_str(), kNobody, kNobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(root_dir))
        EXPECT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    }
  }
  return run_in_child([&] {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 10;
    ::umask(mask);
    if (!extract_package(f.tmp() / "package.tar.zst", f.tmp() / "by-package")) return 11;
    auto index = read_delta_index(f.delta());
    if (!index || !check_delta_sources(*index, f.install()) || !apply_delta(f.delta(), *index, f.install())) return 12;
    const auto got = snapshot(f.install());
    if (got != snapshot(f.tmp() / "by-package")) return 13;
    return check(got) ? 0 : 14;
  });
}

constexpr const char* kAsUserSteps = "10 privileges, 11 package, 12 delta, 13 trees differ, 14 check";

// An ordinary user's unpack clears the umask's bits from every mode: the delta must do the same.
TEST(DeltaApplyAsUser, ModesFollowTheUmaskAsThePackageDoes) {
  DeltaFixture f({D("d"), F("d/f", "old"), F("x", "x", 0755)},
                 {D("d", 0775), F("d/f", "new", 0664), F("x", "x", 0775), F("n", "n", 0666)});
  const int step = unpack_both_as_user(
      f, 027, [](const Snapshot& got) { return got.at("d/f").starts_with("file " + std::to_string(0640) + " "); });
  EXPECT_EQ(step, 0) << kAsUserSteps;
}

// tar restores set-user-ID, set-group-ID and sticky bits for the superuser only; an existing
// directory keeps its own. A helper shipped 4755 is 755 for a player, by delta as by package.
TEST(DeltaApplyAsUser, SetIdAndStickyBitsGoAsThePackageDropsThem) {
  DeltaFixture f({D("bin"), F("bin/helper", "v1", 0755), F("bin/tool", "same"), D("shared", 01777)},
                 {D("bin"), F("bin/helper", "v2", 04755), F("bin/tool", "same", 02755), F("bin/both", "b", 06755),
                  D("shared", 0755), D("new", 03775), F("new/f", "f", 01644)});
  const int step = unpack_both_as_user(f, 022, [](const Snapshot& got) {
    const auto is = [&](const std::string& path, const std::string& type, mode_t mode) {
      return got.at(path).starts_with(type + " " + std::to_string(mode) + " ");
    };
    return is("bin/helper", "file", 0755) && is("bin/tool", "file", 0755) && is("bin/both", "file", 0755) &&
           is("shared", "dir", 01755) && is("new", "dir", 0755) && is("new/f", "file", 0644);
  });
  EXPECT_EQ(step, 0) << kAsUserSteps;
}

// A release that changes about 5% of its content: the delta is at most 10% of the package.
TEST(DeltaSize, SmallReleaseChangeDownloadsAFractionOfThePackage) {
  std::mt19937 rng(7);
  const auto text = [&](std::size_t size) {
    static constexpr std::string_view kWords[] = {"sword ",  "shield ", "dragon ", "castle ", "quest ", "mana ",
                                                  "potion ", "goblin ", "\n",      "42 ",     "level ", "loot "};
    std::string out;
    while (out.size() < size) out += kWords[rng() % std::size(kWords)];
    return out;
  };
  Layout old_layout{D("data")}, new_layout{D("data")};
  for (int i = 0; i < 20; ++i) {
    const std::string name = "data/file" + std::to_string(i);
    const std::string content = text(128 << 10);
    old_layout.push_back(F(name, content));
    // One file of twenty rewritten, two edited in place, the rest unchanged.
    new_layout.push_back(F(name, i == 0 ? text(128 << 10) : i < 3 ? edited(content, {4096, 90000}) : content));
  }
  DeltaFixture f(old_layout, new_layout);
  const auto stats = f.build();
  ASSERT_TRUE(tools::build_package(f.new_tree(), f.tmp() / "package.tar.zst"));
  const auto package_bytes = fs::file_size(f.tmp() / "package.tar.zst");
  EXPECT_EQ(stats.patched, 2u);
  EXPECT_EQ(stats.same, 17u);
  EXPECT_LE(stats.delta_bytes * 10, package_bytes) << stats.delta_bytes << " of " << package_bytes;
}

// A delta grows with the change, not with the tree: between identical trees of thousands of files
// it is its header and an empty index, and each change adds its own entry, its directories and its
// frame. It still applies to the tree the package gives.
struct GrowthCase {
  std::string name;
  std::function<void(Layout&)> change;  // applied to the new tree
  std::uint64_t max_index_bytes;
};

TEST(DeltaSize, GrowsWithTheChangeNotWithTheTree) {
  Layout base{D("data")};
  for (int d = 0; d < 30; ++d) {
    base.push_back(D(fmt::format("data/pack{:02}", d)));
    for (int i = 0; i < 100; ++i)
      base.push_back(F(fmt::format("data/pack{:02}/asset{:03}.dat", d, i), random_bytes(64 + i, 1000 * d + i)));
  }
  const GrowthCase cases[] = {
      {"identical", [](Layout&) {}, 64},
      {"one file edited", [](Layout& l) { l[5].content += "patch"; }, 600},
      {"ten files added",
       [](Layout& l) {
         for (int i = 0; i < 10; ++i) l.push_back(F(fmt::format("data/pack07/new{}.dat", i), random_bytes(100, 7 + i)));
       },
       2048},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layout next = base;
    c.change(next);
    DeltaFixture f(base, next);
    const tools::DeltaStats stats = f.build();
    EXPECT_LE(stats.delta_bytes - stats.payload_bytes, kDeltaHeaderSize + c.max_index_bytes) << stats.delta_bytes;
    EXPECT_GE(stats.same, 2990u);
    auto index = read_delta_index(f.delta());
    ASSERT_TRUE(index) << index.error().joined();
    ASSERT_TRUE(check_delta_sources(*index, f.install(), files_left_in_place(*index, listed_files(f.old_tree()))));
    ASSERT_TRUE(apply_delta(f.delta(), *index, f.install()));
    EXPECT_EQ(snapshot(f.install()), *f.package_result());
  }
}

// What the apply leaves in place of the installed release: files the index neither names nor
// replaces by an entry above them that is not a directory.
TEST(DeltaLeftInPlace, AreTheInstalledFilesTheIndexNeitherNamesNorReplaces) {
  DeltaIndex index;
  const auto entry = [](std::string path, DeltaEntryType type) {
    DeltaEntry e;
    e.path = std::move(path);
    e.type = type;
    return e;
  };
  index.entries = {entry("d", DeltaEntryType::Directory), entry("d/new", DeltaEntryType::File),
                   entry("was-dir", DeltaEntryType::File), entry("link", DeltaEntryType::Symlink)};
  const std::vector<DeltaSource> installed = {{"keep", 1, "a"},       {"d/keep", 1, "b"},  {"d/new", 1, "c"},
                                              {"was-dir/in", 1, "d"}, {"link/in", 1, "e"}, {"dx/in", 1, "f"}};
  std::vector<std::string> left;
  for (const DeltaSource& s : files_left_in_place(index, installed)) left.push_back(s.path);
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "d/keep", "dx/in"}));
}

// --- Refusals ----------------------------------------------------------------------------------

const Layout kOld = {F("keep", "unchanged"), F("big", kText), F("raw", random_bytes(4096, 3))};
const Layout kNew = {F("keep", "unchanged"), F("big", edited(kText, {500})), F("raw", random_bytes(4096, 4))};

struct BaseCase {
  std::string name;
  std::function<void(const fs::path& install)> spoil;
  std::string path;  // named by the error
};

class DeltaBase : public testing::TestWithParam<BaseCase> {};

// The index leaves unchanged files out; the installed release's list names them (`keep` here),
// and they are checked with the bases.
TEST_P(DeltaBase, ChangedInstallationIsRefusedBeforeAnythingIsTouched) {
  DeltaFixture f(kOld, kNew);
  f.build();
  GetParam().spoil(f.install());
  const auto before = snapshot(f.install());
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index);
  const std::vector<DeltaSource> kept = files_left_in_place(*index, listed_files(f.old_tree()));
  auto checked = check_delta_sources(*index, f.install(), kept);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Installed file differs from the delta's base: " + GetParam().path);
  // The one base that differs, and only it: what is fetched on its own before the delta applies.
  const std::vector<DeltaSource> differing = differing_delta_sources(*index, f.install(), kept);
  ASSERT_EQ(differing.size(), 1u);
  EXPECT_EQ(differing[0].path, GetParam().path);
  EXPECT_EQ(snapshot(f.install()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeltaBase,
    testing::Values(BaseCase{"SameFileEdited", [](const fs::path& i) { write_file(i / "keep", "edited"); }, "keep"},
                    BaseCase{"PatchBaseEdited", [](const fs::path& i) { write_file(i / "big", kText + "x"); }, "big"},
                    BaseCase{"PatchBaseMissing", [](const fs::path& i) { fs::remove(i / "big"); }, "big"},
                    BaseCase{"SameFileReplacedByLinkToEqualFile",
                             [](const fs::path& i) {
                               fs::rename(i / "keep", i / "elsewhere");
                               fs::create_symlink("elsewhere", i / "keep");
                             },
                             "keep"}),
    RowName());

// Another process cuts the patch base in half once the checks have passed: the apply ends with an
// error naming it, never with SIGBUS, and replaces nothing.
TEST(DeltaBaseChanges, BaseCutAfterTheCheckGivesAnErrorNamingIt) {
  DeltaFixture f(kOld, kNew);
  f.build();
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index);
  ASSERT_TRUE(check_delta_sources(*index, f.install()));
  const fs::path big = f.install() / "big";
  ASSERT_EQ(run_in_child([&] { return ::truncate(big.c_str(), kText.size() / 2) == 0 ? 0 : 1; }), 0);
  const auto before = snapshot(f.install());
  std::string message;
  const int outcome = run_in_child([&] {
    auto applied = apply_delta(f.delta(), *index, f.install());
    if (applied) return 1;
    const std::string joined = applied.error().joined();
    std::fprintf(stderr, "%s\n", joined.c_str());
    return joined == fmt::format("Installed file changed during the delta update: big: {} has {} bytes, expected {}",
                                 big.string(), kText.size() / 2, kText.size())
               ? 0
               : 2;
  });
  EXPECT_EQ(outcome, 0) << "1 applied, 2 another error, 135 SIGBUS";
  EXPECT_EQ(snapshot(f.install()), before);
}

struct CutCase {
  std::string name;
  bool at_delta;  // the gate holds an access to the delta file, else one to the base
  test::FileGate::On on;
  int nth;
  std::string cause;  // {path}: the base's full path
};

class DeltaBaseCut : public testing::TestWithParam<CutCase> {};

// The base shrinks while the apply holds it: once it is opened, or once it is mapped and the decode
// reads the delta's frame (the decode then reads the base past its new end).
TEST_P(DeltaBaseCut, WhileTheApplyReadsItGivesAnErrorNamingIt) {
  const std::string large_old = random_bytes(3 << 20, 5);
  DeltaFixture f({F("pak", large_old)}, {F("pak", edited(large_old, {100, 2 << 20}))});
  f.build();
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index);
  ASSERT_EQ(entry_at(*index, "pak")->method, DeltaMethod::Patch);
  ASSERT_TRUE(check_delta_sources(*index, f.install()));
  const fs::path pak = f.install() / "pak";
  Status applied;
  {
    test::FileGate gate(GetParam().at_delta ? f.delta() : pak, GetParam().on, GetParam().nth,
                        [&] { fs::resize_file(pak, 0); });
    if (!gate.armed()) GTEST_SKIP() << "fanotify permission events need root";
    applied = apply_delta(f.delta(), *index, f.install());
    EXPECT_TRUE(gate.fired());
  }
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Installed file changed during the delta update: pak");
  std::string cause = GetParam().cause;
  cause.replace(cause.find("{path}"), 6, pak.string());
  EXPECT_EQ(applied.error().causes, std::vector<std::string>{cause});
  EXPECT_EQ(fs::file_size(pak), 0u);
  for (const auto& [path, what] : snapshot(f.install())) EXPECT_FALSE(path.starts_with(".dm-delta-")) << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaBaseCut,
                         testing::Values(CutCase{"OnceOpened", false, test::FileGate::On::Open, 1,
                                                 fmt::format("{{path}} has 0 bytes, expected {}", 3 << 20)},
                                         CutCase{"WhileItIsDecodedFrom", true, test::FileGate::On::Read, 1,
                                                 "{path} was cut to 0 bytes while it was read"}),
                         RowName());

// The decode reads the base through its mapping: a base another process cuts under it ends the
// decode with PrefixCut instead of SIGBUS, and a later decode runs to the end.
TEST(DeltaDecode, BaseCutUnderItsMappingEndsTheDecode) {
  TempDir tmp;
  const std::string old_bytes = random_bytes(3 << 20, 7);
  const std::string new_bytes = edited(old_bytes, {100, 2 << 20});
  const fs::path base = tmp / "base";
  write_file(base, old_bytes);
  const UniqueFd frame(::open((tmp / "frame").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const auto length = delta::compress_frame(frame.get(), 0, new_bytes, old_bytes, 3, "frame");
  ASSERT_TRUE(length);
  std::string out(new_bytes.size(), '\0');
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    write_file(base, old_bytes);
    const UniqueFd fd(::open(base.c_str(), O_RDONLY | O_CLOEXEC));
    const auto mapped = delta::map_file(fd.get(), old_bytes.size(), base.string());
    ASSERT_TRUE(mapped);
    if (cut) {
      ASSERT_EQ(run_in_child([&] { return ::truncate(base.c_str(), 1 << 20) == 0 ? 0 : 1; }), 0);
    }
    const auto decoded = delta::decode_frame(frame.get(), 0, *length, mapped->view(), out, "file");
    ASSERT_TRUE(decoded) << decoded.error().joined();
    EXPECT_EQ(*decoded, cut ? delta::Decoded::PrefixCut : delta::Decoded::Complete);
  }
  EXPECT_EQ(out, new_bytes);
}

// A directory the apply writes into later is swapped for a link leading out while the apply runs
// (held at the open of the patch base "b.txt", which comes between "b" and "b/x"): nothing is
// written outside the install directory.
TEST(DeltaLinkSwap, DirectorySwappedForALinkMidwayIsNotWrittenThrough) {
  DeltaFixture f({D("b"), F("b.txt", kText), F("b/x", "old x")},
                 {D("b"), F("b.txt", edited(kText, {100})), F("b/x", "new x"), F("b/y", "new y")});
  f.build();
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.at(1).path, "b.txt");
  ASSERT_EQ(index->entries.at(1).method, DeltaMethod::Patch);
  ASSERT_TRUE(check_delta_sources(*index, f.install()));
  const fs::path outside = f.tmp() / "outside";
  Status applied;
  {
    test::FileGate gate(f.install() / "b.txt", test::FileGate::On::Open, 1, [&] {
      fs::rename(f.install() / "b", f.install() / "b.moved");
      fs::create_directory_symlink("../outside", f.install() / "b");
    });
    if (!gate.armed()) GTEST_SKIP() << "fanotify permission events need root";
    applied = apply_delta(f.delta(), *index, f.install());
    EXPECT_TRUE(gate.fired());
  }
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message.rfind("Cannot open " + (f.install() / "b" / "x").string() + ": ", 0), 0u)
      << applied.error().joined();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(f.install() / "b.moved" / "x"), "old x");
}

void flip_byte(const fs::path& file, std::uint64_t at) {
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  const int c = std::fgetc(f);
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  std::fputc(c ^ 0x5a, f);
  std::fclose(f);
}

struct TamperCase {
  std::string name;
  std::string path;     // whose frame is spoiled
  std::string message;  // empty: any error
};

class DeltaTamper : public testing::TestWithParam<TamperCase> {};

TEST_P(DeltaTamper, SpoiledPayloadReplacesNoFile) {
  DeltaFixture f(kOld, kNew);
  f.build();
  auto index = read_delta_index(f.delta());
  ASSERT_TRUE(index);
  const DeltaEntry* e = entry_at(*index, GetParam().path);
  ASSERT_NE(e, nullptr);
  // Past the frame header, into its (raw or compressed) content.
  flip_byte(f.delta(), index->payload_offset + e->offset + e->length / 2);
  const auto before = snapshot(f.install());
  ASSERT_TRUE(check_delta_sources(*index, f.install()));
  auto applied = apply_delta(f.delta(), *index, f.install());
  ASSERT_FALSE(applied);
  if (!GetParam().message.empty()) {
    EXPECT_EQ(applied.error().message, GetParam().message);
  }
  EXPECT_EQ(snapshot(f.install()).at(GetParam().path), before.at(GetParam().path));
  for (const auto& [path, what] : snapshot(f.install())) EXPECT_FALSE(path.starts_with(".dm-delta-")) << path;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaTamper,
                         testing::Values(TamperCase{"WholeFrame", "raw", "Delta output does not match its digest: raw"},
                                         TamperCase{"PatchFrame", "big", ""}),
                         RowName());

TEST(DeltaRead, TruncatedDeltaIsRefused) {
  DeltaFixture f(kOld, kNew);
  f.build();
  fs::resize_file(f.delta(), fs::file_size(f.delta()) - 1);
  auto index = read_delta_index(f.delta());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().causes.at(0), "Delta file is truncated");
}

struct IndexCase {
  std::string name;
  DeltaEntry entry;
  std::string message;
};

DeltaEntry dir_entry(std::string path) {
  DeltaEntry e;
  e.path = std::move(path);
  e.type = DeltaEntryType::Directory;
  e.mode = 0755;
  return e;
}

DeltaEntry link_entry(std::string path, std::string target) {
  DeltaEntry e;
  e.path = std::move(path);
  e.type = DeltaEntryType::Symlink;
  e.target = std::move(target);
  return e;
}

DeltaEntry file_entry(std::string path) {
  DeltaEntry e;
  e.path = std::move(path);
  e.mode = 0644;
  e.sha256 = std::string(64, '0');
  return e;
}

class DeltaIndexRules : public testing::TestWithParam<IndexCase> {};

// Hand-made deltas no builder writes: read_delta_index (or, for links, which depend on where the
// install directory is, the checks before an apply) refuse them and nothing is touched.
TEST_P(DeltaIndexRules, UnsafeIndexIsRefused) {
  TempDir tmp;
  const fs::path install = tmp / "install", delta = tmp / "bad.dmdelta";
  make_tree(install, {F("keep", "x")});
  const auto before = snapshot(install);
  write_file(delta, encode_delta_head({GetParam().entry}, 0));
  auto index = read_delta_index(delta);
  const Status refused = index ? check_delta_sources(*index, install) : Status(tl::unexpected(index.error()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(index ? refused.error().message : refused.error().causes.at(0), GetParam().message);
  // The apply refuses it too, however its index was made.
  const DeltaIndex by_hand{{GetParam().entry}, fs::file_size(delta), 0};
  auto applied = apply_delta(delta, by_hand, install);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, GetParam().message);
  EXPECT_EQ(snapshot(install), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeltaIndexRules,
    testing::Values(
        IndexCase{"DotDot", dir_entry("../x"), "Delta entry lands outside the install directory: ../x"},
        IndexCase{"Absolute", dir_entry("/x"), "Delta entry lands outside the install directory: /x"},
        IndexCase{"Backup", dir_entry(".backup"), "Delta contains a reserved name: .backup"},
        IndexCase{"InsideBackup", file_entry(".backup/x"), "Delta contains a reserved name: .backup/x"},
        IndexCase{"BackupAnyCase", dir_entry(".BackUp"), "Delta contains a reserved name: .BackUp"},
        IndexCase{"StateFile", link_entry("update-state.json", "x"),
                  "Delta contains a reserved name: update-state.json"},
        IndexCase{"LinkIntoBackup", link_entry("l", ".backup/x"), "Delta contains a reserved name: l"},
        IndexCase{"LinkOntoInstallDir", link_entry("l", "."), "Delta contains a reserved name: l"},
        IndexCase{"ManifestCopy", file_entry("manifest.json"), "Delta contains a reserved name: manifest.json"},
        IndexCase{"ListCopy", file_entry("installed-files.json.zst"),
                  "Delta contains a reserved name: installed-files.json.zst"},
        IndexCase{"Log", file_entry("updater.log.1"), "Delta contains a reserved name: updater.log.1"},
        IndexCase{"LinkToManifestCopy", link_entry("l", "manifest.json"), "Delta contains a reserved name: l"}),
    RowName());

struct CollisionCase {
  std::string name;
  std::vector<DeltaEntry> entries;
  std::string reason;  // cause under "Invalid delta index"
};

class DeltaIndexCollisions : public testing::TestWithParam<CollisionCase> {};

// On a volume that folds names, `Foo/bar` would be written through `foo`, a link leading out.
TEST_P(DeltaIndexCollisions, NamesEqualOnMacOsAreRefusedBeforeAnythingIsTouched) {
  TempDir tmp;
  const fs::path install = tmp / "install", delta = tmp / "bad.dmdelta", outside = tmp / "outside";
  make_tree(install, {F("keep", "x")});
  fs::create_directories(outside);
  const auto before = snapshot(install);
  write_file(delta, encode_delta_head(GetParam().entries, 0));
  auto index = read_delta_index(delta);
  ASSERT_FALSE(index);
  ASSERT_EQ(index.error().causes.size(), 2u) << index.error().joined();
  EXPECT_EQ(index.error().causes[0], "Invalid delta index");
  EXPECT_EQ(index.error().causes[1], GetParam().reason);
  auto applied = apply_delta(delta, DeltaIndex{GetParam().entries, fs::file_size(delta), 0}, install);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().causes.at(0), GetParam().reason);
  EXPECT_EQ(snapshot(install), before);
  EXPECT_TRUE(fs::is_empty(outside));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaIndexCollisions,
                         testing::Values(CollisionCase{"CaseDirectoryAndLinkOut",
                                                       {dir_entry("Foo"), link_entry("foo", "../outside"),
                                                        file_entry("Foo/bar")},
                                                       "entries Foo and foo are the same name on macOS"},
                                         CollisionCase{"IgnorableCodePoint",
                                                       {dir_entry("data"), file_entry("da\u200Cta")},
                                                       "entries data and da\u200Cta are the same name on macOS"},
                                         CollisionCase{"LongS",
                                                       {file_entry("s"), file_entry("\u017F")},
                                                       "entries s and \u017F are the same name on macOS"},
                                         CollisionCase{"ParentUnderAnotherSpelling",
                                                       {dir_entry("Dir"), file_entry("dir/f")},
                                                       "entry dir/f: its directory is not listed before it"},
                                         CollisionCase{"DeepCase",
                                                       {dir_entry("a"), dir_entry("a/B"), file_entry("a/b")},
                                                       "entries a/B and a/b are the same name on macOS"}),
                         RowName());

}  // namespace
}  // namespace dm::test
