/*
 * Decides from their text which listed paths and symbolic links may be placed in an installation;
 * only destination_forms consults the file system. A path is tested for escape, then for its form,
 * then for a reserved first component, and the first failure is reported. A link is resolved
 * against known roots or, without them, by walking its components, and both results go through
 * landing_problem. add_listed looks up each entry's parent in the caller's listing, so entries
 * must be added in list order.
 */
#include "install/tree_paths.hpp"

#include <fmt/format.h>

#include "common/path_rules.hpp"
#include "common/utf8.hpp"
#include "install/layout.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

// Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass for
// control characters without the cast.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool normalised(std::string_view path) {
  if (path.empty() || !is_valid_utf8(path)) return false;
  for (char c : path) {
    if (is_control(c)) return false;
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, npos serves as the length and takes the rest. An empty part catches a
    // leading, doubled or trailing slash: "a/" ends with a part at the end of the string.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Where a symbolic link at `link_path` leads, relative to `root`: "." for the root itself,
// nullopt when outside it.
std::optional<fs::path> landing_below(const fs::path& root, const fs::path& link_path, std::string_view target) {
  // An absolute target replaces everything before it in the join, so both kinds of target take
  // this route.
  fs::path resolved = (root / link_path.parent_path() / fs::path(target)).lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  // With root /r, a link a/l to "../b" gives "b", one to ".." gives ".", and one to "../../x"
  // gives "../x", which is outside.
  const fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// The same for a target whose way stays inside the tree, wherever the tree is; nullopt for any other.
std::optional<fs::path> landing_inside(const fs::path& link_path, std::string_view target) {
  const fs::path to(target);
  if (to.has_root_path()) return std::nullopt;
  // For a link a/b/l to "../../c" the parts go a/b, a, nothing, then c. One more ".." is refused
  // even if later components would come back in, since that depends on the root's name.
  std::vector<fs::path> parts(link_path.begin(), link_path.end());
  if (!parts.empty()) parts.pop_back();
  for (const fs::path& part : to) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      return std::nullopt;
    } else {
      parts.pop_back();
    }
  }
  fs::path rel = ".";
  for (const fs::path& part : parts) rel = rel == "." ? part : rel / part;
  return rel;
}

std::optional<std::string> landing_problem(const std::optional<fs::path>& landing) {
  // A landing outside the tree is no problem under this rule.
  if (!landing) return std::nullopt;
  if (*landing == ".") return "leads to the install directory itself";
  if (is_updater_entry_name(landing->begin()->string())) return fmt::format("leads to {}", landing->generic_string());
  return std::nullopt;
}

}  // namespace

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

TreePathProblem tree_path_problem(std::string_view path) {
  if (!stays_inside(path)) return TreePathProblem::Outside;
  if (!normalised(path)) return TreePathProblem::NotNormalised;
  // Only the first component can be one of the updater's entries (they all sit at the top).
  if (is_updater_entry_name(path.substr(0, path.find('/')))) return TreePathProblem::Reserved;
  return TreePathProblem::None;
}

Status check_tree_path(std::string_view path, std::string_view list, std::string_view invalid) {
  switch (tree_path_problem(path)) {
    case TreePathProblem::None:
      return {};
    case TreePathProblem::Outside:
      return fail(fmt::format("{} entry lands outside the install directory: {}", list, path));
    case TreePathProblem::NotNormalised:
      return fail(std::string(invalid), Error{fmt::format("path `{}` is not normalised", path), {}});
    case TreePathProblem::Reserved:
      return fail(fmt::format("{} contains a reserved name: {}", list, path));
  }
  return {};
}

bool is_link_target_text(std::string_view target) {
  return !target.empty() && target.find('\0') == std::string_view::npos && is_valid_utf8(target);
}

std::vector<fs::path> destination_forms(const fs::path& dir) {
  std::error_code ec;
  fs::path lexical = fs::absolute(dir, ec).lexically_normal();
  if (!lexical.has_filename() && lexical.has_relative_path()) lexical = lexical.parent_path();
  std::vector<fs::path> forms{lexical};
  // Links in the part that exists are resolved, the rest may be absent. On macOS /tmp/App also
  // yields /private/tmp/App. On failure only the lexical form is returned.
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (!ec && real != lexical) forms.push_back(real);
  return forms;
}

std::optional<std::string> link_problem(const fs::path& link_path, std::string_view target,
                                        std::span<const fs::path> roots) {
  if (target.empty()) return std::nullopt;
  if (roots.empty()) return landing_problem(landing_inside(link_path, target));
  // An absolute target may be outside one form of the root and inside another, so a single form
  // with a problem is enough to refuse the link.
  for (const fs::path& root : roots) {
    if (auto why = landing_problem(landing_below(root, link_path, target))) return why;
  }
  return std::nullopt;
}

const ListedPath* find_listed(const FoldedListing& listing, std::string_view path) {
  const auto it = listing.find(fold_file_name(path));
  return it == listing.end() ? nullptr : &it->second;
}

std::optional<std::string> add_listed(FoldedListing& listing, std::string_view path, bool directory,
                                      std::size_t index) {
  const std::string_view parent = parent_of(path);
  if (!parent.empty()) {
    const ListedPath* dir = find_listed(listing, parent);
    // The lookup ignores case, so the spelling is compared too: "foo/a" after a directory "Foo" is
    // refused.
    if (dir == nullptr || !dir->directory || dir->path != parent)
      return fmt::format("entry {}: its directory is not listed before it", path);
  }
  // On a clash emplace keeps the earlier entry, which the messages below then name.
  const auto [it, added] = listing.emplace(fold_file_name(path), ListedPath{path, directory, index});
  if (added) return std::nullopt;
  if (it->second.path == path) return fmt::format("entry {} is listed twice", path);
  return fmt::format("entries {} and {} are the same name on macOS", it->second.path, path);
}

}  // namespace dm
