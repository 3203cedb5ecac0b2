// Tars differ in how they strip and clean member names: GNU tar first drops everything up to the
// last ".." component and leading slashes, then strips one component, counting "." as one; bsdtar
// strips first and drops leading "/" and "../" afterwards; other readers skip empty and "."
// components. The check below takes the union of all of these, so a name is refused when any
// reader could put it on a reserved entry.

#include "extract/member_rules.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "install/layout.hpp"
#include "install/tree_paths.hpp"

namespace dm {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string join(std::vector<std::string_view>::const_iterator first,
                 std::vector<std::string_view>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out += '/';
    out += *it;
  }
  return out;
}

// Empty and "." components dropped, ".." resolved; nullopt when it climbs above the start.
std::optional<std::vector<std::string_view>> normalized(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      out.push_back(part);
    } else if (out.empty()) {
      return std::nullopt;
    } else {
      out.pop_back();
    }
  }
  return out;
}

std::vector<std::string> all(const std::string& first, const std::vector<std::string>& others) {
  std::vector<std::string> out{first};
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

bool has_dotdot(std::string_view name) {
  const auto parts = split(name);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// GNU tar's cleaning: everything up to and including the last ".." component, then leading slashes.
std::string_view without_dotdot_prefix(std::string_view name) {
  std::size_t keep = 0;
  for (std::size_t start = 0; start < name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") keep = end;
    start = end + 1;
  }
  name.remove_prefix(keep);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

// GNU tar's stripping of one component: leading slashes skipped, the component and one slash.
std::optional<std::string_view> gnu_strip(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return name.substr(slash + 1);
}

// What is left of `name` after one component is stripped, in each way readers count.
std::vector<std::string> remainders(std::string_view name) {
  std::vector<std::string> out;
  if (auto r = gnu_strip(without_dotdot_prefix(name))) out.emplace_back(*r);
  if (auto r = gnu_strip(name)) out.emplace_back(*r);
  const auto raw = split(name);
  if (raw.size() >= 2) out.push_back(join(raw.begin() + 1, raw.end()));
  std::vector<std::string_view> real;
  std::copy_if(raw.begin(), raw.end(), std::back_inserter(real),
               [](std::string_view p) { return !p.empty() && p != "."; });
  if (real.size() >= 2) out.push_back(join(real.begin() + 1, real.end()));
  return out;
}

// The first component of `rest` as a reader may create it: as written (past empty and "."
// components), after lexical cleaning, and after GNU tar's cleaning.
std::vector<std::string> heads(std::string_view rest) {
  std::vector<std::string> out;
  for (std::string_view form : {rest, without_dotdot_prefix(rest)}) {
    for (std::string_view part : split(form)) {
      if (part.empty() || part == ".") continue;
      out.emplace_back(part);
      break;
    }
    if (auto parts = normalized(form); parts && !parts->empty()) out.emplace_back(parts->front());
  }
  return out;
}

// GNU tar (1.34) strips "top/" from "top//x" and then writes "/x", outside the destination.
bool lands_outside(std::string_view name) {
  const auto rest = gnu_strip(without_dotdot_prefix(name));
  return rest && rest->starts_with('/');
}

bool lands_on_reserved(std::string_view name) {
  for (const std::string& rest : remainders(name)) {
    for (const std::string& head : heads(rest)) {
      if (is_updater_entry_name(head)) return true;
    }
  }
  return false;
}

// The reason a symbolic link member may not be created (link_problem for each place a reader may
// put it), or nullopt.
std::optional<std::string> symlink_problem(const TarMember& link, const std::vector<fs::path>& dest_forms) {
  const auto targets = all(link.link, link.other_links);
  for (const std::string& name : all(link.name, link.other_names)) {
    for (const std::string& rest : remainders(name)) {
      const auto landing = normalized(rest);
      if (!landing || landing->empty()) continue;
      fs::path link_name;
      for (std::string_view part : *landing) link_name /= fs::path(part);
      for (const std::string& target : targets) {
        if (auto why = link_problem(link_name, target, dest_forms))
          return fmt::format("symbolic link {} -> {} {}", name, target, *why);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> stripped_member_path(std::string_view name) {
  if (has_dotdot(name)) return std::nullopt;
  const auto rest = gnu_strip(without_dotdot_prefix(name));
  if (!rest) return std::nullopt;
  const auto parts = normalized(*rest);
  if (!parts || parts->empty()) return std::nullopt;
  fs::path out;
  for (std::string_view part : *parts) out /= fs::path(part);
  return out;
}

Status check_member(const TarMember& member, const std::vector<fs::path>& dest_forms) {
  const auto refuse = [&](std::string why) {
    return fail(fmt::format("Package contains a reserved name: {}", member.name), Error{std::move(why), {}});
  };
  const auto outside = [&](const std::string& name) {
    return fail(fmt::format("Package member lands outside the destination: {}", member.name),
                Error{fmt::format("{} keeps a leading slash once its first component is stripped", name), {}});
  };
  for (const std::string& name : all(member.name, member.other_names)) {
    if (lands_outside(name)) return outside(name);
    if (lands_on_reserved(name)) return refuse(fmt::format("{} lands on a reserved entry", name));
  }
  if (member.type == '1') {
    for (const std::string& target : all(member.link, member.other_links)) {
      if (lands_outside(target)) return outside(target);
      if (lands_on_reserved(target)) return refuse(fmt::format("hard link to {}", target));
    }
  }
  if (member.type == '2') {
    if (auto why = symlink_problem(member, dest_forms)) return refuse(std::move(*why));
  }
  return {};
}

}  // namespace dm
