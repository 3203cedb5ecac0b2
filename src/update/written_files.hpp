#pragma once
// What an apply or a repair wrote among a release's entries, found by their change times: what must
// reach the disk before the state says the work is done, and what the next check may take on trust.

#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "install/file_record.hpp"
#include "manifest/file_list.hpp"

namespace dm {

struct WrittenEntries {
  // The installation's file record for the files `list` names. A file keeps its entry while its
  // identity is the recorded one and the list gives it the recorded digest; a file written since
  // the marker (so by this run's work, from checked content) gets the listed digest. Any other
  // file is left out, to be hashed when a check next needs it.
  FileRecord record;
  // The listed files and directories whose change time is not before the marker's, and the install
  // directory itself: the entries the work created, replaced, renamed, emptied or changed the mode of.
  std::vector<std::filesystem::path> written;
};

// `marker` was created when the work began; only this run's work has written since (it holds the
// lock). A missing marker counts nothing as written. Reads only.
WrittenEntries find_written_entries(const std::filesystem::path& install_dir, const FileList& list,
                                    const std::filesystem::path& marker);

}  // namespace dm
