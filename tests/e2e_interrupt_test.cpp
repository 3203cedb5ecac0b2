// The updater killed (SIGKILL) in the middle of its work: the next run recovers, the state file
// always parses, and the backup keeps the last good installation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "main/layout.hpp"
#include "support/e2e_env.hpp"

namespace dm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPadding = 3 * 1024 * 1024;

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(E2eInterrupt, KilledDuringDownloadResumesOnTheNextRun) {
  UpdaterEnv env;
  const BuiltRelease& release = built_release("1.0.0", kPadding);
  env.serve(env.stage(release));
  env.host().set_bytes_per_second(512 * 1024);
  const fs::path partial = env.install_dir() / kStagingDirName / tools::default_package_url("1.0.0");
  {
    BackgroundProcess updater(env.command({"update", "--no-launch"}), env.env(), env.home() / "first-run.log");
    ASSERT_TRUE(wait_until([&] { return size_or_zero(partial) > 0; })) << read_file(env.home() / "first-run.log");
    updater.kill_now();
  }
  const std::uint64_t kept = size_or_zero(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, release.digest.size);
  EXPECT_EQ(env.state().status, UpdateStatus::Downloading);

  env.host().set_bytes_per_second(0);
  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Resuming download from byte"));
  const auto requests = env.requests_for("/" + tools::default_package_url("1.0.0"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range.rfind("bytes=", 0), 0u);
  EXPECT_EQ(env.installed_version(), "1.0.0");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

// A tar that announces itself and then never finishes, so the kill lands inside the unpacking.
fs::path write_stalling_tar(const fs::path& dir) {
  const fs::path tar = dir / "tar";
  write_file(tar, "#!/bin/sh\necho $$ > \"$DM_TAR_PID_FILE\"\nexec sleep 60\n");
  chmod(tar.c_str(), 0755);
  return dir;
}

TEST(E2eInterrupt, KilledDuringApplyKeepsTheBackupAndTheNextRunFinishes) {
  UpdaterEnv env;
  env.publish("1.0.0");
  ASSERT_EQ(env.run({"update", "--no-launch"}).exit_code, 0);
  write_file(env.install_dir() / kStateFileName, R"({"status": "success"})");
  env.publish("2.0.0");

  const fs::path wrapper_dir = write_stalling_tar(env.home() / "slow-bin");
  const fs::path pid_file = env.home() / "tar.pid";
  EnvMap slow_env = env.env();
  slow_env["PATH"] = wrapper_dir.string() + ":" + slow_env["PATH"];
  slow_env["DM_TAR_PID_FILE"] = pid_file.string();
  {
    BackgroundProcess updater(env.command({"update", "--no-launch"}), slow_env, env.home() / "apply-run.log");
    ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); })) << read_file(env.home() / "apply-run.log");
    updater.kill_now();
    kill(std::stoi(read_file(pid_file)), SIGKILL);
  }
  EXPECT_EQ(env.state().status, UpdateStatus::Applying);
  EXPECT_EQ(env.backup_version(), "1.0.0");

  RunResult r = env.run({"update", "--no-launch"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(env.installed_version(), "2.0.0");
  EXPECT_EQ(env.backup_version(), "1.0.0");
  EXPECT_EQ(env.state().status, UpdateStatus::Pending);
}

}  // namespace
}  // namespace dm::test
