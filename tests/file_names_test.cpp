// Names as the file systems of macOS compare them, and the updater's reserved names under that
// comparison: a name that is one of them on a player's volume must be one of them here.

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"
#include "install/layout.hpp"

namespace dm {
namespace {

struct FoldCase {
  std::string name;
  std::string folded;
};

TEST(FileNameFold, DropsIgnorableCodePointsAndFoldsCase) {
  const FoldCase cases[] = {
      {"Foo", "foo"},
      {"FOO/Bar", "foo/bar"},
      {".back\u200Cup", ".backup"},
      {"\u200D\u200E\u200Fa\u202A\u202Bb\u202C\u202D\u202Ec\u206A\u206Fd\uFEFF", "abcd"},
      {".\u017Ftaging", ".staging"},
      {".dm-updater.loc\u212A", ".dm-updater.lock"},
      {"Stra\u00DFe", "strasse"},
      {"STRA\u1E9EE", "strasse"},
      {"\uFB01le", "file"},
      {"\u00C4rger", "\u00E4rger"},
      {"\u03A3\u03C2", "\u03C3\u03C3"},
      {"\u200B", "\u200B"},  // zero width space is not ignored
      {"bad\xFF"
       "byte",
       "bad\xFF"
       "byte"},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_file_name(c.name), c.folded);
  }
}

TEST(ReservedNames, AreComparedAsMacOsComparesNames) {
  const std::pair<std::string, bool> cases[] = {
      {".backup", true},
      {".BACKUP", true},
      {".back\u200Cup", true},
      {"\uFEFF.backup", true},
      {".\u017Ftaging", true},
      {".STAGING\u206A", true},
      {".dm-updater.loc\u212A", true},
      {"update-state.json", true},
      {"Update-State.JSON.tmp-Ab12Cd", true},
      {"update-\u017Ftate.json.tmp", true},
      {".restore-in-progre\u017F\u017F", true},
      {".dm-installation-id", true},
      {".DM-Installation-ID", true},
      {".dm-installation-id.tmp-Ab12Cd", true},
      {".dm-installation-id2", false},
      {".apply-in-progress", true},
      {".backup.tmp", true},
      {".backup.new", true},
      {".backup.old", true},
      {".backup2", false},
      {"backup", false},
      {".back\u200Bup", false},
      {"Duskmere.app", false},
      {"manifest.json", false},
      {"update-state.jso", false},
  };
  for (const auto& [name, reserved] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_reserved_name(name), reserved);
  }
}

// What no release may ship at the top: kReservedNames and the records a backup keeps with the tree.
TEST(UpdaterEntryNames, TakeTheReservedNamesAndTheRecordsBesideTheRelease) {
  const std::pair<std::string, bool> cases[] = {
      {".backup", true},
      {"update-state.json.tmp-Ab12Cd", true},
      {"manifest.json", true},
      {"MANIFEST.json", true},
      {"manifest.json.tmp-Ab12Cd", true},
      {"installed-files.json.zst", true},
      {"installed-files.json.zst.tmp-Ab12Cd", true},
      {"installed-files.record", true},
      {"updater.log", true},
      {"updater.log.1", true},
      {".dm-delta-Ab12Cd", true},
      {".repair-in-progress", true},
      {".Apply-Lists", true},
      {"assets.dmpak", false},
      {"updater.log.2", false},
      {"manifest.json5", false},
      {"Duskmere.app", false},
  };
  for (const auto& [name, own] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_updater_entry_name(name), own);
  }
  // A backup still keeps the manifest and list copies and the logs.
  for (std::string_view kept : {kManifestFileName, kFileListCopyName, kLogFileName, kPreviousLogFileName})
    EXPECT_FALSE(is_reserved_name(kept)) << kept;
}

}  // namespace
}  // namespace dm
