// dm-publish: builds a release (package, optional asset bundle, manifest.json) from a client tree.
//   dm-publish --client-dir DIR --out-dir DIR --version V [--channel dev] [--build-number N]
//              [--asset FILE] [--asset-url assets.dmpak] [--package-url URL] [--level 3]

#include <cstdio>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "publish.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Publish a client release for a local update host", "dm-publish"};
  dm::tools::ReleaseSpec spec;
  std::string asset;
  app.add_option("--client-dir", spec.client_dir, "Client tree to package (e.g. holding Duskmere.app)")->required();
  app.add_option("--out-dir", spec.out_dir, "Channel directory the update host serves")->required();
  app.add_option("--version", spec.version, "Release version")->required();
  app.add_option("--channel", spec.channel, "Channel written into the manifest");
  app.add_option("--build-number", spec.build_number, "Build number written into the manifest");
  app.add_option("--published-at", spec.published_at, "Publication time (default: now, UTC)");
  app.add_option("--package-url", spec.package_url, "Package path below the host (default: duskmere-<version>-...)");
  app.add_option("--asset", asset, "Standalone asset bundle to publish");
  app.add_option("--asset-url", spec.asset_url, "Path of the asset bundle below the host");
  app.add_option("--level", spec.zstd_level, "zstd compression level");
  CLI11_PARSE(app, argc, argv);
  if (!asset.empty()) spec.asset_file = asset;

  dm::Result<dm::tools::Release> release = dm::tools::publish_release(spec);
  if (!release) {
    fmt::print(stderr, "{}", dm::format_error_report(release.error()));
    return 1;
  }
  const dm::FileInfo& package = release->manifest.files.front();
  fmt::print("Published {} ({}): {} ({} bytes, sha256 {})\n", spec.version, spec.channel, package.url.value_or(""),
             package.size_bytes.value_or(0), package.sha256.value_or(""));
  fmt::print("Manifest: {}\n", release->manifest_path.string());
  return 0;
}
