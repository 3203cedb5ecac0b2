#pragma once
// What a package member does to the destination: where tar puts it once the leading directory is
// stripped, and whether it could reach one of the updater's own entries there.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "extract/tar_reader.hpp"
#include "install/tree_paths.hpp"

namespace dm {

// Where tar (--strip-components=1, as GNU tar counts) puts a member named `name`, relative to the
// destination and normalised; nullopt when tar skips the member (fewer than two components, or
// ".." in it) or it names the destination itself.
std::optional<std::filesystem::path> stripped_member_path(std::string_view name);

// Fails with "Package contains a reserved name: {member.name}" when the member could write to an
// entry of the updater's (is_updater_entry_name): when any of its names lands on one under any way
// tars strip and clean names, when a hard link names one, or when a symbolic link breaks the link
// rule (link_problem, from `dest_forms`: destination_forms of the destination). Fails with "Package
// member lands outside the destination: {member.name}" for a name like "top//x", which GNU tar
// turns into "/x" once it has stripped "top/".
Status check_member(const TarMember& member, const std::vector<std::filesystem::path>& dest_forms);

}  // namespace dm
