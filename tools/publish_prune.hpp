#pragma once
// Pruning a channel directory: the last releases and the current one keep everything they need
// (packages, asset bundles, deltas, file lists, the store objects their lists name, records); what
// no kept release needs among the names the publisher writes is removed. Files the publisher does not write are left
// alone, and manifest.json is never touched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dm::tools {

struct PruneSpec {
  std::filesystem::path out_dir;
  std::size_t keep = 1;  // releases kept besides the current one
  bool dry_run = false;  // report, remove nothing
};

struct PrunedFile {
  std::string name;  // below out_dir, '/'-separated
  std::uint64_t bytes = 0;
};

struct PruneReport {
  std::vector<std::string> kept_versions;  // oldest first
  std::size_t kept_files = 0;
  std::uint64_t kept_bytes = 0;
  std::vector<PrunedFile> removed;      // removed (or, dry run, to be removed); records last
  std::vector<std::string> left_alone;  // names the publisher does not write
};

// Keeps the `keep` releases last published (releases/*.json by published_at, then build_number)
// and the release manifest.json names (through its own urls, so one without a record is kept
// too), with every file their manifests and file lists name. Removes, unless `dry_run`, every
// other file that is a release record, a package, asset bundle or delta a record names, a
// deltas/*.dmdelta, lists/*.files.json.zst or content-store object (a chunk or a whole file: a kept
// list keeps exactly the chunks of its files cut in chunks and the objects of its other files). A kept release whose
// file list is missing or does not match its digest stops the prune before anything is removed. Errors: "Cannot prune
// {out_dir}" over the cause.
Result<PruneReport> prune_channel(const PruneSpec& spec);

}  // namespace dm::tools
