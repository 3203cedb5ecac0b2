// dm-publish: builds a release (package, optional asset bundle, manifest.json) from a client tree.
//   dm-publish --client-dir DIR --out-dir DIR --version V [--channel dev] [--build-number N]
//              [--asset FILE] [--asset-url assets.dmpak] [--package-url URL] [--level 3]
//              [--signing-key KEY_FILE] [--delta-from EARLIER_OUT_DIR|VERSION ...] [--delta-level 9]
//   dm-publish keygen KEY_FILE   (a new Ed25519 signing key; prints its public key)
//              [--rollout "0:5,24:25,72:100"]
//   dm-publish prune --out-dir DIR --keep N [--dry-run]
//   dm-publish rollout --out-dir DIR [--signing-key KEY_FILE] (--pause | --halt | --resume |
//              --phases "0:5,...")

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "publish.hpp"
#include "publish_prune.hpp"
#include "publish_rollout.hpp"
#include "signing.hpp"

namespace {

// Turns a command line into one of four jobs (publish a release, create a signing key, prune a
// channel directory, edit a rollout) and prints what came of it. The entry point binds options to
// local specs, parses them, checks the requirements the parser cannot express by itself, and hands
// the filled spec to one runner. Each runner makes its library call, sends a failed Result to
// stderr as an error report and returns the process exit status, 0 or 1. The publishing, pruning
// and signing rules live behind those calls.
constexpr const char* kKeygenHelp =
    "Create a new Ed25519 signing key in KEY_FILE (PEM, mode 0600; an existing file is never "
    "overwritten). Standard output gets the public key as base64 of its 32 raw bytes, the value "
    "DM_UPDATE_PUBLIC_KEY_<CHANNEL> takes; to rotate keys, give that setting the old and the new "
    "key separated by a comma.";

// The public key is the sole text sent to stdout; the path, the fingerprint and errors go to
// stderr. A script can therefore capture the key by redirecting stdout, and an extra line printed
// there would end up in the captured value.
int run_keygen(const std::string& key_file) {
  dm::Result<dm::PublicKey> key = dm::tools::generate_signing_key(key_file);
  if (!key) {
    fmt::print(stderr, "{}", dm::format_error_report(key.error()));
    return 1;
  }
  fmt::print(stderr, "Wrote the private key to {} (keep it secret); fingerprint {}\n", key_file,
             dm::key_fingerprint(*key));
  fmt::print("{}\n", dm::public_key_text(*key));
  return 0;
}

// Expects a delta as add_deltas leaves it: either left_out holds a reason, or url, sha256 and
// size_bytes describe a file that was kept.
void print_delta(const dm::tools::PublishedDelta& delta) {
  // Asset deltas start from a digest; its first digits name it well enough.
  const std::string from = delta.asset ? delta.from.substr(0, 16) : delta.from;
  // Has to come before the size line: a left-out delta still carries its url, and the size of a
  // file write_delta has already removed, so printing those would announce a file that is not
  // there.
  if (!delta.left_out.empty()) {
    fmt::print("No {} from {}: {}\n", delta.asset ? "asset delta" : "delta", from, delta.left_out);
    return;
  }
  const char* kind = delta.asset ? "Asset delta" : "Delta";
  // size_bytes as a share of what the delta stands in for: 2,500,000 bytes against a package of
  // 10,000,000 gives 25.0%. The zero case avoids a division by zero, since package_size yields 0
  // when the manifest names no package for the platform.
  const double percent = delta.full_bytes == 0
                             ? 0.0
                             : 100.0 * static_cast<double>(delta.size_bytes) / static_cast<double>(delta.full_bytes);
  fmt::print("{} from {}: {} ({} bytes, {:.1f}% of the {})\n", kind, from, delta.url, delta.size_bytes, percent,
             delta.asset ? "asset bundle" : "package");
}

// Returns the failure status so that a caller can report and leave in one statement.
int print_error(const dm::Error& error) {
  fmt::print(stderr, "{}", dm::format_error_report(error));
  return 1;
}

// Takes the spec by value because it completes it here: the optional fields arrive as plain
// strings, where empty means the option was not given, and stay unset in that case.
int run_publish(dm::tools::ReleaseSpec spec, const std::string& asset, const std::string& signing_key,
                const std::string& rollout) {
  if (!asset.empty()) spec.asset_file = asset;
  if (!signing_key.empty()) spec.signing_key = signing_key;
  // Parsed before publish_release is called, so a malformed phase list ends the run with nothing
  // built or written.
  if (!rollout.empty()) {
    dm::Result<dm::Rollout> phases = dm::tools::parse_rollout_phases(rollout);
    if (!phases) return print_error(phases.error());
    spec.rollout = std::move(*phases);
  }
  dm::Result<dm::tools::Release> release = dm::tools::publish_release(spec);
  if (!release) {
    fmt::print(stderr, "{}", dm::format_error_report(release.error()));
    return 1;
  }
  // Notes accompany a publish that succeeded, so they go to stderr and leave the exit status at 0.
  for (const std::string& note : release->notes) fmt::print(stderr, "Note: {}\n", note);
  // The summary relies on the package being the first entry of the manifest's files.
  const dm::FileInfo& package = release->manifest.files.front();
  fmt::print("Published {} ({}): {} ({} bytes, sha256 {})\n", spec.version, spec.channel, package.url.value_or(""),
             package.size_bytes.value_or(0), package.sha256.value_or(""));
  for (const dm::tools::PublishedDelta& delta : release->deltas) print_delta(delta);
  const dm::tools::StoreStats& store = release->files.stats;
  fmt::print(
      "File list: {} ({} entries); content store: {} files, {} distinct contents ({} cut in chunks), {} objects "
      "({} bytes), {} new ({} bytes)\n",
      release->files.info.url, release->files.list.entries.size(), store.files, store.contents, store.chunked,
      store.objects, store.stored_bytes, store.written, store.written_bytes);
  fmt::print("Manifest: {}{}\n", release->manifest_path.string(), release->manifest.signature ? " (signed)" : "");
  if (spec.rollout) fmt::print("Rollout: {}\n", dm::tools::rollout_phases_text(*spec.rollout));
  return 0;
}

// Holds what the parser writes for the rollout subcommand. The key and phases stay text, and the
// three flags stay separate, until run_rollout folds them into edit.
struct RolloutArgs {
  dm::tools::RolloutEdit edit;
  std::string signing_key;
  std::string phases;
  bool pause = false;
  bool halt = false;
  bool resume = false;
};

// Expects exactly one of pause, halt, resume and phases to be set, which main enforces. With
// phases alone, edit.change keeps its default value.
int run_rollout(RolloutArgs args) {
  dm::tools::RolloutEdit& edit = args.edit;
  if (!args.signing_key.empty()) edit.signing_key = args.signing_key;
  if (args.pause) edit.change = dm::tools::RolloutChange::Pause;
  if (args.halt) edit.change = dm::tools::RolloutChange::Halt;
  if (args.resume) edit.change = dm::tools::RolloutChange::Resume;
  if (!args.phases.empty()) {
    dm::Result<dm::Rollout> phases = dm::tools::parse_rollout_phases(args.phases);
    if (!phases) return print_error(phases.error());
    edit.phases = std::move(*phases);
  }
  // Read once and used for both the edit and the percentage below, so the printed share belongs to
  // the same instant as the change, even if a phase boundary passes in between.
  const auto now = std::chrono::system_clock::now();
  dm::Result<dm::Manifest> changed = dm::tools::edit_rollout(edit, now);
  if (!changed) return print_error(changed.error());
  // A successful edit_rollout must return a manifest that has a rollout; it is dereferenced
  // without a test.
  const dm::Rollout& rollout = *changed->rollout;
  const std::uint32_t percent = dm::rollout_percent(rollout, changed->published_at, now);
  fmt::print("Rollout of {}: phases {}, {}; {}% of players now\n", changed->version,
             dm::tools::rollout_phases_text(rollout), rollout.paused_percent ? "paused" : "running", percent);
  if (args.halt)
    fmt::print("{} is offered to no installation that has not taken it; those on it keep it\n", changed->version);
  fmt::print("Manifest: {}{}\n", (edit.out_dir / "manifest.json").string(), changed->signature ? " (signed)" : "");
  return 0;
}

// A dry run goes through the same call and the same report as a real one; here dry_run just
// changes the wording, and prune_channel gets it through the spec.
int run_prune(const dm::tools::PruneSpec& spec) {
  dm::Result<dm::tools::PruneReport> report = dm::tools::prune_channel(spec);
  if (!report) {
    fmt::print(stderr, "{}", dm::format_error_report(report.error()));
    return 1;
  }
  std::uint64_t removed_bytes = 0;
  for (const dm::tools::PrunedFile& file : report->removed) {
    fmt::print("{} {} ({} bytes)\n", spec.dry_run ? "Would remove" : "Removed", file.name, file.bytes);
    removed_bytes += file.bytes;
  }
  for (const std::string& name : report->left_alone) fmt::print("Left alone (not written by dm-publish): {}\n", name);
  fmt::print("Keeping {} releases ({}): {} files, {} bytes; {} {} files, {} bytes\n", report->kept_versions.size(),
             fmt::join(report->kept_versions, ", "), report->kept_files, report->kept_bytes,
             spec.dry_run ? "would remove" : "removed", report->removed.size(), removed_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Publish a client release for a local update host", "dm-publish"};
  // Options are bound to these variables by reference, so they have to stay alive until parsing is
  // over. An option that is not given leaves its variable alone, which is how the defaults in
  // ReleaseSpec take effect.
  dm::tools::ReleaseSpec spec;
  std::string asset;
  std::string signing_key;
  // Required unless a subcommand runs instead; checked after parsing.
  CLI::Option* client_dir =
      app.add_option("--client-dir", spec.client_dir, "Client tree to package (e.g. holding Duskmere.app)");
  CLI::Option* out_dir = app.add_option("--out-dir", spec.out_dir, "Channel directory the update host serves");
  CLI::Option* version = app.add_option("--version", spec.version, "Release version");
  app.add_option("--channel", spec.channel, "Channel written into the manifest");
  app.add_option("--build-number", spec.build_number, "Build number written into the manifest");
  app.add_option("--published-at", spec.published_at,
                 "Publication time, RFC 3339 (default: now, UTC); not more than 10 minutes ahead of "
                 "this machine's clock, nor before a --delta-from release's");
  app.add_option("--package-url", spec.package_url, "Package path below the host (default: duskmere-<version>-...)");
  app.add_option("--asset", asset, "Standalone asset bundle to publish");
  app.add_option("--asset-url", spec.asset_url, "Path of the asset bundle below the host");
  app.add_option("--level", spec.zstd_level, "zstd compression level");
  // Optional so that an absent option can be told from any number: without it spec.chunk_sizes
  // keeps kChunkSizes.
  std::optional<std::uint32_t> chunk_size;
  app.add_option("--chunk-size", chunk_size,
                 "Average size of the store's chunks in bytes, a power of two (from a quarter of it to four times)");
  bool whole_files = false;
  app.add_flag("--whole-files", whole_files,
               "Store every file whole, as updaters from before chunks repair from (updates of any gap then cost "
               "the package)");
  app.add_option("--signing-key", signing_key,
                 "Private key file (from `keygen`) that signs manifest.json; the signature is verified "
                 "before the manifest is written");
  // Values from repeated options collect in one vector, in command-line order. Order matters when
  // two directories hold the same version: the first gives the package delta and the second is
  // reported as left out.
  app.add_option("--delta-from", spec.delta_from,
                 "Output directory of an earlier release (its manifest.json, package and asset bundle), or "
                 "the version of a release published into --out-dir (found through releases/VERSION.json); "
                 "a delta from it is published and listed in the manifest. Repeatable");
  app.add_option("--delta-level", spec.delta_level, "zstd level of the deltas (patches use at most 9)");

  CLI::App* keygen = app.add_subcommand("keygen", kKeygenHelp);
  std::string key_file;
  // A required option of a subcommand is enforced just when that subcommand is used, so a plain
  // publish does not ask for KEY_FILE.
  keygen->add_option("KEY_FILE", key_file, "Where to write the private key")->required();

  CLI::App* prune = app.add_subcommand(
      "prune",
      "Remove from --out-dir what neither the last --keep releases nor the current manifest.json's "
      "release need (packages, asset bundles, deltas, file lists, content-store files, release records); "
      "files dm-publish does not write are left alone");
  dm::tools::PruneSpec prune_spec;
  // Separate from the publish option of the same name: it must follow the word prune, since an
  // --out-dir before it fills spec.out_dir instead.
  prune->add_option("--out-dir", prune_spec.out_dir, "Channel directory")->required();
  prune->add_option("--keep", prune_spec.keep, "How many of the last published releases to keep")->required();
  prune->add_flag("--dry-run", prune_spec.dry_run, "Print what would be removed; remove nothing");

  CLI::App* rollout = app.add_subcommand(
      "rollout",
      "Change the phased rollout of the release --out-dir publishes: rewrites and signs manifest.json again "
      "(its published_at and releases/VERSION.json stay as published)");
  RolloutArgs rollout_args;
  rollout->add_option("--out-dir", rollout_args.edit.out_dir, "Channel directory")->required();
  rollout->add_option("--signing-key", rollout_args.signing_key,
                      "Private key file that signs the changed manifest.json (required when it is signed)");
  CLI::Option* pause =
      rollout->add_flag("--pause", rollout_args.pause, "Hold the release at the percent its phases have reached now");
  CLI::Option* halt = rollout->add_flag("--halt", rollout_args.halt,
                                        "Offer the release to nobody new (paused at 0%); those on it keep it");
  CLI::Option* resume = rollout->add_flag("--resume", rollout_args.resume, "Follow the phases again");
  CLI::Option* phases = rollout->add_option("--phases", rollout_args.phases,
                                            "New phases, HOURS:PERCENT after published_at, comma-separated");
  // An exclusion works in both directions, so these three statements cover all six pairs of the
  // four options.
  pause->excludes(halt)->excludes(resume)->excludes(phases);
  halt->excludes(resume)->excludes(phases);
  resume->excludes(phases);

  std::string rollout_phases;
  app.add_option("--rollout", rollout_phases,
                 "Phased rollout, HOURS:PERCENT after published_at, comma-separated (\"0:5,24:25,72:100\": 5% at "
                 "once, 25% after a day, everyone after three); each installation's place decides when it takes "
                 "the release");

  // The checks after app.parse throw the parser's own error type, so a missing option found here
  // is reported just like one the parser finds.
  try {
    app.parse(argc, argv);
    // The exclusions allow at most one of the four; this demands at least one.
    if (rollout->parsed() && pause->count() + halt->count() + resume->count() + phases->count() == 0)
      throw CLI::RequiredError("--pause, --halt, --resume or --phases");
    // Marking these three as required on the app would make keygen, prune and rollout fail for
    // want of publish options.
    if (!keygen->parsed() && !prune->parsed() && !rollout->parsed()) {
      for (const CLI::Option* option : {client_dir, out_dir, version})
        if (option->count() == 0) throw CLI::RequiredError(option->get_name());
    }
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; app.exit prints the help and returns 0 for
    // it, and a nonzero status for real errors.
    return app.exit(e);
  }
  if (chunk_size) spec.chunk_sizes = dm::tools::chunk_sizes_around(*chunk_size);
  // Comes after the chunk size so that --whole-files wins when both are given.
  if (whole_files) spec.chunk_sizes = dm::tools::kWholeFiles;
  // Publishing is what remains when no subcommand was parsed. If a command line names several, the
  // first one tested here runs.
  if (keygen->parsed()) return run_keygen(key_file);
  if (prune->parsed()) return run_prune(prune_spec);
  if (rollout->parsed()) return run_rollout(std::move(rollout_args));
  return run_publish(spec, asset, signing_key, rollout_phases);
}
