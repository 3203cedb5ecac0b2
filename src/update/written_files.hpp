#pragma once
// The installation's file record after an apply or a repair wrote files of a release: what the
// next check may take on trust.

#include <filesystem>

#include "common/error.hpp"
#include "manifest/file_list.hpp"

namespace dm {

// Rebuilds the record of `install_dir` for the files `list` names. A file keeps its entry while
// its identity is the recorded one and the list gives it the recorded digest; a file whose change
// time is not before `marker`'s (created when the work began, and only this run's work has written
// since: it holds the lock) was written by that work from checked content, and gets the listed
// digest. Any other file is left out, to be hashed when a check next needs it. Call it once the
// written files are flushed. Errors: those of the write.
Status record_written_files(const std::filesystem::path& install_dir, const FileList& list,
                            const std::filesystem::path& marker);

}  // namespace dm
