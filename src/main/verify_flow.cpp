/*
 * Prints what checking or repairing an installation found, as text lines or as one JSON object.
 * run_verify first asks why_not_now whether the tree can be judged at all; only then does it load
 * the installed release, compare the tree with the release's list and hand the TreeComparison to
 * the text or the JSON printer. The comparison's own intact() decides both the summary and the
 * exit status, so the two agree. run_repair leaves the work to repair_installation, prints its
 * outcome and returns refused directories as the error.
 */
#include "main/verify_flow.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/update_flow.hpp"
#include "update/crash_guard.hpp"
#include "update/dirs_in_the_way.hpp"
#include "update/repair.hpp"
#include "update/tree_comparison.hpp"
#include "update/unfinished.hpp"

namespace dm {
namespace {

// Zero-padded octal as chmod takes it: the number 420 gives "0644".
std::string mode_text(unsigned mode) { return fmt::format("{:04o}", mode); }

// Sorted keys, 2-space indent, like every JSON answer of the command line.
void print_json(const nlohmann::json& out) {
  // File names need not be valid UTF-8, and dump throws on such bytes by default; the replace
  // handler writes U+FFFD for them instead.
  fmt::print(stdout, "{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The directories standing where a link or a file is listed that `repair` leaves as they are.
nlohmann::json left_json(std::span<const DirInTheWay> dirs) {
  // Starts as an explicit array so that no entries print as [] and not as null.
  nlohmann::json left = nlohmann::json::array();
  for (const DirInTheWay& d : dirs) left.push_back({{"path", d.path}, {"holds", d.foreign}});
  return left;
}

// Picks the wrong-type entries whose `holds` is not empty; the others are reported as wrong type
// only. Both printers use it, so text and JSON name the same directories.
std::vector<DirInTheWay> left_by_repair(const TreeComparison& check) {
  std::vector<DirInTheWay> left;
  for (const WrongType& w : check.wrong_type) {
    if (!w.holds.empty()) left.push_back({w.path, w.expected, w.holds});
  }
  return left;
}

void print_check_json(const std::string& version, const TreeComparison& check) {
  nlohmann::json wrong_type = nlohmann::json::array();
  for (const WrongType& w : check.wrong_type) wrong_type.push_back(w.path);
  nlohmann::json wrong_mode = nlohmann::json::array();
  // Modes go out as octal strings because JSON has no octal numbers: 0755 would appear as 493.
  for (const WrongMode& w : check.wrong_mode)
    wrong_mode.push_back({{"path", w.path}, {"mode", mode_text(w.mode)}, {"expected", mode_text(w.expected)}});
  print_json({{"version", version},
              {"intact", check.intact()},
              {"checked", check.checked},
              {"missing", check.missing},
              {"changed", check.changed},
              {"wrong_type", std::move(wrong_type)},
              {"wrong_mode", std::move(wrong_mode)},
              {"unlisted", check.unlisted},
              {"left_by_repair", left_json(left_by_repair(check))}});
}

void print_check_text(const std::string& version, const TreeComparison& check) {
  for (const std::string& path : check.missing) fmt::print(stdout, "missing: {}\n", path);
  for (const std::string& path : check.changed) fmt::print(stdout, "changed: {}\n", path);
  for (const WrongType& w : check.wrong_type)
    fmt::print(stdout, "wrong type: {} (expected {})\n", w.path, kind_word(w.expected));
  for (const WrongMode& w : check.wrong_mode)
    fmt::print(stdout, "wrong mode: {} ({}, expected {})\n", w.path, mode_text(w.mode), mode_text(w.expected));
  for (const std::string& path : check.unlisted) fmt::print(stdout, "not in the release: {}\n", path);
  // These paths were already printed as "wrong type" above; the second line adds what the user has
  // to move first.
  for (const DirInTheWay& d : left_by_repair(check))
    fmt::print(stdout, "left by repair: {} (move them elsewhere for `repair` to replace it)\n", foreign_text(d));
  if (check.intact()) {
    fmt::print(stdout, "Installation of {} is intact ({} files checked)\n", version, check.checked);
  } else {
    fmt::print(stdout, "Installation of {} is damaged: {} of {} entries need repair (run `repair`)\n", version,
               check.damage_count(), check.checked);
  }
}

// Why the installation is not checked now: {"in_progress"} or {"unfinished", kind}, and the line.
struct NotNow {
  // Views, not copies: the text they are set from must outlive the NotNow.
  std::string_view update;
  // Empty for "in_progress"; print_not_now then leaves the key out.
  std::string_view unfinished;
  std::string message;
};

// Returns nullopt when the check may go ahead. The lock is judged first: without it, the half-done
// work found below could belong to a run that is still busy.
std::optional<NotNow> why_not_now(const std::filesystem::path& install_dir, const UpdateState& state, bool holds_lock) {
  // With an error_code, a failed lookup counts as an absent directory instead of throwing.
  std::error_code ec;
  // Without the directory there is nothing to lock, and the check below says what is missing.
  if (!holds_lock && std::filesystem::exists(install_dir, ec))
    return NotNow{"in_progress", "",
                  fmt::format("An update is in progress: another dm-updater is working on {}; run `verify` again "
                              "once it has finished",
                              install_dir.string())};
  const UnfinishedWork work = find_unfinished_work(install_dir, state, installed_version(install_dir));
  if (!work) return std::nullopt;
  return NotNow{"unfinished", unfinished_json_text(work.kind),
                fmt::format("{}: run `update` to finish it, then `verify`", unfinished_text(work))};
}

void print_not_now(const NotNow& why, OutputFormat format) {
  if (format == OutputFormat::Text) {
    fmt::print(stdout, "{}\n", why.message);
    return;
  }
  // Says intact: false although nothing was compared, so a script that reads only `intact` does
  // not take the tree for good.
  nlohmann::json out = {{"intact", false}, {"update", why.update}, {"message", why.message}};
  if (!why.unfinished.empty()) out["unfinished"] = why.unfinished;
  print_json(out);
}

}  // namespace

Result<int> run_verify(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                       OutputFormat format, const UpdateState& state, bool holds_lock) {
  // Must stay ahead of load_installed_release, which may download. The status is 1, as for damage;
  // the message or the `update` key tells the two apart.
  if (const std::optional<NotNow> why = why_not_now(install_dir, state, holds_lock)) {
    print_not_now(*why, format);
    return 1;
  }
  const StepReporter reporter = command_line_reporter("Downloading", format);
  DM_TRY_ASSIGN(const InstalledRelease release, load_installed_release(install_dir, channel, reporter, http));
  // The bundle's digest is passed on only when the manifest ships a bundle; otherwise nullopt,
  // even if the field is set.
  const std::optional<std::string> asset =
      release.manifest.has_asset_bundle() ? release.manifest.asset_sha256 : std::nullopt;
  DM_TRY_ASSIGN(const TreeComparison check, compare_with_list(release.list.list, install_dir, asset));
  if (format == OutputFormat::Json) {
    print_check_json(release.manifest.version, check);
  } else {
    print_check_text(release.manifest.version, check);
  }
  return check.intact() ? 0 : 1;
}

Status run_repair(std::string_view channel, const std::filesystem::path& install_dir, const HttpOptions& http,
                  OutputFormat format) {
  // A failure here returns at once, before anything is printed on standard output.
  DM_TRY_ASSIGN(const RepairOutcome outcome,
                repair_installation(install_dir, channel, command_line_reporter("Repairing", format), http));
  const bool intact = outcome.refused.empty();
  if (format == OutputFormat::Json) {
    nlohmann::json out{{"version", outcome.version}, {"repaired", outcome.repaired}, {"intact", intact}};
    if (!intact) out["refused"] = left_json(outcome.refused);
    print_json(out);
    // Also reached with nothing refused, so the command succeeds only as long as refuse_repair
    // returns success for an empty list.
    return refuse_repair(outcome.refused);
  }
  // Printed before the refusal is returned, so the user learns which entries were replaced even
  // when the command ends in an error.
  for (const std::string& path : outcome.repaired) fmt::print(stdout, "Repaired {}\n", path);
  if (!intact) return refuse_repair(outcome.refused);
  if (outcome.repaired.empty()) {
    fmt::print(stdout, "Installation of {} is intact: nothing to repair\n", outcome.version);
  } else {
    fmt::print(stdout, "Installation of {} is intact again ({} entries repaired)\n", outcome.version,
               outcome.repaired.size());
  }
  return {};
}

}  // namespace dm
