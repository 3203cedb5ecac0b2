// The SIGBUS guard: a read of a mapping whose file another process has cut ends the guarded step
// with false, on any thread and as often as it happens; every other SIGBUS still kills the process.

#include "platform/mapped_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace dm {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of four pages mapped read-only, then cut to one page by another process.
class MappedRead : public testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path file = tmp_ / "mapped";
    test::write_file(file, std::string(4 * kPage, 'x'));
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    void* base = ::mmap(nullptr, size(), PROT_READ, MAP_SHARED, fd_, 0);
    ASSERT_NE(base, MAP_FAILED);
    data_ = static_cast<const char*>(base);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::truncate(file.c_str(), static_cast<off_t>(kPage)) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
  }
  void TearDown() override {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size());
    if (fd_ >= 0) ::close(fd_);
  }
  std::size_t size() const { return 4 * kPage; }

  test::TempDir tmp_;
  int fd_ = -1;
  const char* data_ = nullptr;
};

struct ReadByte {
  const char* at;
  char seen;
};

void read_byte(void* arg) {
  auto* read = static_cast<ReadByte*>(arg);
  read->seen = *static_cast<const volatile char*>(read->at);
}

bool read_guarded(const char* begin, std::size_t length, ReadByte& read) {
  return platform::run_guarded(begin, length, read_byte, &read);
}

TEST_F(MappedRead, ReadPastTheCutEndsTheStepAndTheGuardStaysUsable) {
  ReadByte past{data_ + 2 * kPage, 0};
  ReadByte kept{data_ + 10, 0};
  EXPECT_FALSE(read_guarded(data_, size(), past));
  EXPECT_TRUE(read_guarded(data_, size(), kept));
  EXPECT_EQ(kept.seen, 'x');
  // Again: the handler is still there and the jump left SIGBUS unblocked.
  EXPECT_FALSE(read_guarded(data_, size(), past));
  ReadByte last{data_ + size() - 1, 0};
  EXPECT_FALSE(read_guarded(data_, size(), last));
}

TEST_F(MappedRead, EachThreadHasItsOwnGuard) {
  bool finished[2] = {true, true};
  std::thread first([&] {
    ReadByte past{data_ + 3 * kPage, 0};
    finished[0] = read_guarded(data_, size(), past);
  });
  std::thread second([&] {
    ReadByte past{data_ + kPage, 0};
    finished[1] = read_guarded(data_, size(), past);
  });
  first.join();
  second.join();
  EXPECT_FALSE(finished[0]);
  EXPECT_FALSE(finished[1]);
}

void do_nothing(void* /*arg*/) {}

// A SIGBUS the guard does not own kills the process as it would without the handler.
struct Unowned {
  std::string name;
  std::size_t guarded;  // bytes from the start under a guard while the read runs; 0: no guard
};

class MappedReadUnowned : public MappedRead, public testing::WithParamInterface<Unowned> {};

TEST_P(MappedReadUnowned, KillsTheProcess) {
  ASSERT_TRUE(platform::run_guarded(data_, size(), do_nothing, nullptr));  // the handler is installed
  ReadByte past{data_ + 2 * kPage, 0};
  const std::size_t guarded = GetParam().guarded;
  EXPECT_EXIT(
      {
        if (guarded == 0) {
          read_byte(&past);
        } else {
          (void)read_guarded(data_, guarded, past);
        }
        ::_exit(0);
      },
      testing::KilledBySignal(SIGBUS), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, MappedReadUnowned,
                         testing::Values(Unowned{"OutsideAnyGuard", 0}, Unowned{"OutsideTheGuardedRange", kPage * 2}),
                         [](const testing::TestParamInfo<Unowned>& row) { return row.param.name; });

}  // namespace
}  // namespace dm
