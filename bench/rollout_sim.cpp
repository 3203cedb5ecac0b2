// A phased rollout to many installations, simulated with the updater's own place and percent
// functions: each installation starts the game a few times a day at random times, and each start
// is an updater run that fetches manifest.json and, when the release is offered to it, the
// package. A bad release crashes for a share of the players who take it; each of those restarts
// at once, twice more (one more manifest each), and the crash-loop guard's third counted start
// rolls it back (a rolled-back release is never taken again). At the reaction hour the studio
// halts the rollout (nobody new takes it), or, without a rollout, takes the release
// down. Prints, with and without the rollout, how many players the release reached, how many the
// guard rolled back, and what the host serves per hour. Deterministic for a seed.
//   rollout_sim [--installs 1000000] [--starts-per-day 3] [--hours 96] [--phases 0:5,24:25,72:100]
//               [--crash-rate 1.0] [--react-hour 12] [--package-mib 200] [--manifest-kib 2] [--seed 1]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "publish_rollout.hpp"
#include "update/rollout.hpp"

namespace {

struct Settings {
  std::uint32_t installs = 1000000;
  std::uint32_t starts_per_day = 3;
  std::uint32_t hours = 96;
  std::string phases = "0:5,24:25,72:100";
  double crash_rate = 1.0;
  std::uint32_t react_hour = 12;
  double package_mib = 200;
  double manifest_kib = 2;
  std::uint64_t seed = 1;
};

struct Scenario {
  const char* name;
  bool rollout;  // phased; else every player at the next start
  bool react;    // halt at the reaction hour (without a rollout: take the release down)
  double crash_rate;
};

struct Outcome {
  std::uint64_t reached = 0;
  std::uint64_t rolled_back = 0;
  std::vector<std::uint64_t> manifests;  // per hour
  std::vector<double> package_bytes;     // per hour
};

constexpr std::string_view kPublishedAt = "2025-03-01T00:00:00Z";
constexpr std::string_view kVersion = "1.0.1";

// The percent offered in each hour. Phases are whole hours after publication, so the percent is
// the same all through an hour; the studio's reaction halts the rollout (`rollout --halt`: paused at 0).
std::vector<std::uint32_t> hourly_percent(const dm::Rollout& phases, const Settings& s, const Scenario& sc) {
  const dm::Timestamp published = *dm::parse_rfc3339(kPublishedAt);
  dm::Rollout rollout = phases;
  std::vector<std::uint32_t> percent;
  for (std::uint32_t h = 0; h < s.hours; ++h) {
    const dm::Timestamp at = published + std::chrono::hours(h);
    if (sc.react && h == s.react_hour) rollout.paused_percent = 0;
    if (!sc.rollout)
      percent.push_back(sc.react && h >= s.react_hour ? 0 : 100);
    else
      percent.push_back(dm::rollout_percent(rollout, kPublishedAt, at));
  }
  return percent;
}

struct Installation {
  double place;
  double crash_draw;
  std::vector<double> starts;  // hours, sorted
};

std::vector<Installation> installations(const Settings& s) {
  std::mt19937_64 rng(s.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Installation> all(s.installs);
  for (Installation& inst : all) {
    const std::string id = fmt::format("{:016x}{:016x}", rng(), rng());
    inst.place = dm::rollout_place(id, kVersion);
    inst.crash_draw = unit(rng);
    for (std::uint32_t day = 0; day * 24 < s.hours; ++day)
      for (std::uint32_t k = 0; k < s.starts_per_day; ++k) {
        const double t = 24.0 * (day + unit(rng));
        if (t < s.hours) inst.starts.push_back(t);
      }
    std::sort(inst.starts.begin(), inst.starts.end());
  }
  return all;
}

Outcome simulate(const std::vector<Installation>& all, const std::vector<std::uint32_t>& percent, const Settings& s,
                 const Scenario& sc) {
  Outcome out;
  out.manifests.assign(s.hours, 0);
  out.package_bytes.assign(s.hours, 0.0);
  const double package = s.package_mib * 1024 * 1024;
  for (const Installation& inst : all) {
    bool taken = false;  // and kept, or rolled back and then held back: downloaded once at most
    for (double t : inst.starts) {
      const auto h = static_cast<std::size_t>(t);
      ++out.manifests[h];
      if (taken || inst.place >= static_cast<double>(percent[h])) continue;
      taken = true;
      ++out.reached;
      out.package_bytes[h] += package;
      if (inst.crash_draw < sc.crash_rate) {
        out.manifests[h] += 2;  // two restarts that crash again; the third start rolls back
        ++out.rolled_back;
      }
    }
  }
  return out;
}

void print_header() {
  fmt::print("  {:<36} {:>9} {:>11} {:>22} {:>22}\n", "", "", "rolled", "manifests per hour", "package GiB per hour");
  fmt::print("  {:<36} {:>9} {:>11} {:>11}{:>11} {:>11}{:>11}\n", "scenario", "reached", "back", "peak", "mean", "peak",
             "mean");
}

void print_row(const Scenario& sc, const Outcome& o, const Settings& s) {
  const std::uint64_t manifest_peak = *std::max_element(o.manifests.begin(), o.manifests.end());
  double manifest_total = 0;
  for (std::uint64_t m : o.manifests) manifest_total += static_cast<double>(m);
  const double package_peak = *std::max_element(o.package_bytes.begin(), o.package_bytes.end());
  double package_total = 0;
  for (double b : o.package_bytes) package_total += b;
  const double gib = 1024.0 * 1024.0 * 1024.0;
  fmt::print("  {:<36} {:>9} {:>11} {:>11}{:>11.0f} {:>11.1f}{:>11.1f}\n", sc.name, o.reached, o.rolled_back,
             manifest_peak, manifest_total / s.hours, package_peak / gib, package_total / s.hours / gib);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Simulates a phased rollout to many installations"};
  app.add_option("--installs", s.installs);
  app.add_option("--starts-per-day", s.starts_per_day);
  app.add_option("--hours", s.hours);
  app.add_option("--phases", s.phases);
  app.add_option("--crash-rate", s.crash_rate);
  app.add_option("--react-hour", s.react_hour);
  app.add_option("--package-mib", s.package_mib);
  app.add_option("--manifest-kib", s.manifest_kib);
  app.add_option("--seed", s.seed);
  CLI11_PARSE(app, argc, argv);
  const dm::Result<dm::Rollout> phases = dm::tools::parse_rollout_phases(s.phases);
  if (!phases) {
    fmt::print(stderr, "{}", dm::format_error_report(phases.error()));
    return 2;
  }

  const std::vector<Installation> all = installations(s);
  fmt::print(
      "{} installations, {} starts a day each at random times, {} hours, phases {}, package {:.0f} MiB, "
      "manifest {:.0f} KiB, seed {}\n",
      s.installs, s.starts_per_day, s.hours, s.phases, s.package_mib, s.manifest_kib, s.seed);
  const Scenario groups[][2] = {
      {{"bad release, no rollout, taken down", false, true, s.crash_rate},
       {"bad release, rollout, halted", true, true, s.crash_rate}},
      {{"good release, no rollout", false, false, 0.0}, {"good release, rollout", true, false, 0.0}},
  };
  fmt::print("Bad release: crashes for {:.0f}% of the players who take it; the studio reacts at hour {}\n",
             100 * s.crash_rate, s.react_hour);
  print_header();
  for (const auto& group : groups) {
    for (const Scenario& sc : group) print_row(sc, simulate(all, hourly_percent(*phases, s, sc), s, sc), s);
  }
  return 0;
}
