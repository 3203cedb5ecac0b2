#include "store_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "compressor.hpp"
#include "install/beneath.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_identity.hpp"
#include "publish_store.hpp"

namespace dm::tools {
namespace {

namespace fs = std::filesystem;

// Hashing and compressing take half the cores, this many at most: the package is made at the same
// time on the other half (tar, its reader, libzstd's threads, the writer and the hasher), and more
// threads here only slow it down, contending for the cores and the file system.
constexpr unsigned kMaxThreads = 8;
// A large file's chunks go to other threads this many bytes at a time...
constexpr std::size_t kBatchBytes = 2u << 20;
// ... as long as no more than this waits; past it the reader stores them itself, so memory stays
// bounded whatever the files' sizes.
constexpr std::size_t kMaxQueuedBytes = 32u << 20;

// Chunks of one file read one after another, and their bytes until they are stored.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::vector<FileChunk> chunks;  // their sizes; each digest set once stored
};

// What reading one file leaves for its list entry.
struct FileRead {
  std::vector<std::unique_ptr<Batch>> batches;
  Sha256 whole;  // of files of two or more chunks
  std::size_t chunks = 0;
  std::string whole_sha256;  // with kWholeFiles
};

// The objects of the release, each stored once by whoever meets it first.
class ObjectStore {
 public:
  ObjectStore(const fs::path& out_dir, const fs::path& staging, std::string_view store, int level)
      : out_dir_(out_dir), staging_(staging), store_(store), level_(level) {}

  // Stores `bytes`, whose digest is `sha256`, unless it is stored or being stored already.
  Status store(std::span<const std::uint8_t> bytes, const std::string& sha256);
  // The same for a whole file already compressed into `temporary` below the staging directory.
  Status store_compressed(const fs::path& temporary, std::uint64_t size, const std::string& sha256);
  // A temporary file below the staging directory, removed after a failure.
  Result<UniqueFile> temporary();

  StoredObjects take() { return std::move(objects_); }
  // Removes everything written, after a failure.
  void remove_written();

 private:
  // Whether `sha256` is new (and now taken by the caller), else whether it is stored already.
  bool claim(const std::string& sha256);
  void record(const std::string& sha256, StoredObject object);
  // An object the store holds, checked; nullopt when it holds none.
  Result<std::optional<std::uint64_t>> existing(const std::string& url, const std::string& sha256,
                                                std::uint64_t size) const;
  Result<fs::path> staged_path(const std::string& url);
  void note_written(const fs::path& path);

  const fs::path& out_dir_;
  const fs::path& staging_;
  std::string store_;
  int level_;
  std::mutex mutex_;
  StoredObjects objects_;
  std::set<std::string, std::less<>> dirs_;
  std::vector<fs::path> written_;
};

bool ObjectStore::claim(const std::string& sha256) {
  const std::lock_guard lock(mutex_);
  return objects_.try_emplace(sha256).second;
}

void ObjectStore::record(const std::string& sha256, StoredObject object) {
  const std::lock_guard lock(mutex_);
  objects_[sha256] = object;
}

void ObjectStore::note_written(const fs::path& path) {
  const std::lock_guard lock(mutex_);
  written_.push_back(path);
}

void ObjectStore::remove_written() {
  for (const fs::path& path : written_) ::unlink(path.c_str());
}

Result<std::optional<std::uint64_t>> ObjectStore::existing(const std::string& url, const std::string& sha256,
                                                           std::uint64_t size) const {
  struct stat st {};
  if (::stat((out_dir_ / url).c_str(), &st) != 0) return std::nullopt;
  // Relied on by this release and never written again: it must hold what its name says.
  DM_TRY(check_stored_file(out_dir_ / url, sha256, size));
  return static_cast<std::uint64_t>(st.st_size);
}

// The place of `url` below the staging directory, its directory created once.
Result<fs::path> ObjectStore::staged_path(const std::string& url) {
  fs::path path = staging_ / url;
  const std::string dir = path.parent_path().string();
  const std::lock_guard lock(mutex_);
  if (dirs_.count(dir) == 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(fs_error("Cannot create directory", dir, ec));
    dirs_.insert(dir);
  }
  return path;
}

Status ObjectStore::store(std::span<const std::uint8_t> bytes, const std::string& sha256) {
  if (!claim(sha256)) return {};
  const std::string url = stored_file_url(store_, sha256);
  DM_TRY_ASSIGN(const std::optional<std::uint64_t> found, existing(url, sha256, bytes.size()));
  if (found) {
    record(sha256, {*found, false});
    return {};
  }
  // One context and buffer per thread: a fresh context for each of thousands of chunks would cost
  // more than compressing most of them.
  thread_local const ZstdCCtx cctx(ZSTD_createCCtx());
  thread_local std::vector<char> frame;
  if (!cctx) return fail("Failed to create zstd encoder");
  DM_TRY_ASSIGN(const std::size_t frame_size, compress_frame(cctx.get(), bytes, level_, frame));
  DM_TRY_ASSIGN(const fs::path path, staged_path(url));
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.is_open()) return tl::unexpected(errno_error("Cannot create", path.string(), errno));
  note_written(path);
  if (!write_all(out.get(), frame.data(), frame_size))
    return tl::unexpected(errno_error("Cannot write", path.string(), errno));
  start_writeback(out.get());
  if (out.close() != 0) return tl::unexpected(errno_error("Cannot write", path.string(), errno));
  record(sha256, {frame_size, true});
  return {};
}

Status ObjectStore::store_compressed(const fs::path& temporary, std::uint64_t size, const std::string& sha256) {
  const bool mine = claim(sha256);
  const std::string url = stored_file_url(store_, sha256);
  std::optional<std::uint64_t> found;
  if (mine) {
    DM_TRY_ASSIGN(found, existing(url, sha256, size));
  }
  if (!mine || found) {
    ::unlink(temporary.c_str());
    if (found) record(sha256, {*found, false});
    return {};
  }
  DM_TRY_ASSIGN(const fs::path path, staged_path(url));
  struct stat st {};
  if (::stat(temporary.c_str(), &st) != 0) return tl::unexpected(errno_error("Cannot read", temporary.string(), errno));
  note_written(path);
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return tl::unexpected(errno_error(fmt::format("Cannot rename {} to", temporary.string()), path.string(), errno));
  record(sha256, {static_cast<std::uint64_t>(st.st_size), true});
  return {};
}

Result<UniqueFile> ObjectStore::temporary() {
  DM_TRY_ASSIGN(const fs::path dir, staged_path(store_ + "/whole"));
  DM_TRY_ASSIGN(UniqueFile file, create_unique_file(dir.parent_path() / "whole-"));
  note_written(file.path);
  return file;
}

// Batch buffers kept for the next batches: thousands of them would otherwise each be mapped,
// zeroed by the kernel and unmapped again.
class Buffers {
 public:
  std::vector<std::uint8_t> take() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give_back(std::vector<std::uint8_t> buffer) {
    buffer.clear();
    const std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
  }

 private:
  // As many as can wait and be stored at once.
  static constexpr std::size_t kSpareBuffers = kMaxQueuedBytes / kBatchBytes + kMaxThreads;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> spare_;
};

// The batches of large files waiting for a thread, and the files not yet read: every thread
// stores waiting batches first (they hold memory), then reads the next file.
class Work {
 public:
  Work(std::size_t files, std::function<Status(Batch&)> store) : files_(files), store_(std::move(store)) {}

  // Queues `batch` for another thread; false when enough wait already (the caller stores it).
  bool offer(Batch& batch);
  // Reads every file (`read` of its index) and stores every batch on up to `threads` threads, the
  // caller's among them. The first error stops what has not begun and is returned.
  Status run(unsigned threads, std::function<Status(std::size_t)> read);

 private:
  void work();
  void failed(Error error);

  std::size_t files_;
  std::function<Status(std::size_t)> read_;
  std::function<Status(Batch&)> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch*> batches_;
  std::size_t queued_bytes_ = 0;
  std::size_t next_file_ = 0;
  std::size_t reading_ = 0;
  std::optional<Error> error_;
};

bool Work::offer(Batch& batch) {
  {
    const std::lock_guard lock(mutex_);
    if (queued_bytes_ + batch.bytes.size() > kMaxQueuedBytes) return false;
    queued_bytes_ += batch.bytes.size();
    batches_.push_back(&batch);
  }
  changed_.notify_one();
  return true;
}

void Work::failed(Error error) {
  if (!error_) error_ = std::move(error);
  next_file_ = files_;
}

void Work::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!batches_.empty()) {
      Batch* batch = batches_.front();
      batches_.pop_front();
      queued_bytes_ -= batch->bytes.size();
      if (error_) continue;
      lock.unlock();
      Status stored = store_(*batch);
      lock.lock();
      if (!stored) failed(std::move(stored.error()));
    } else if (next_file_ < files_) {
      const std::size_t i = next_file_++;
      ++reading_;
      lock.unlock();
      Status read = read_(i);
      lock.lock();
      --reading_;
      if (!read) failed(std::move(read.error()));
      // Threads waiting for batches may be done now.
      changed_.notify_all();
    } else if (reading_ == 0) {
      return;
    } else {
      changed_.wait(lock);
    }
  }
}

Status Work::run(unsigned threads, std::function<Status(std::size_t)> read) {
  read_ = std::move(read);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this] { work(); });
  work();
  for (std::thread& t : pool) t.join();
  if (error_) return tl::unexpected(std::move(*error_));
  return {};
}

Result<struct stat> stat_of(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(errno_error("Cannot read", name, errno));
  return st;
}

// A file written to, truncated or replaced since `before` shows it in its size, its times or its
// inode: what was read of it may mix two versions, so it must not be listed.
Status check_unchanged(int fd, const struct stat& before, const std::string& rel, const std::string& name) {
  DM_TRY_ASSIGN(const struct stat after, stat_of(fd, name));
  if (platform::file_identity(after) == platform::file_identity(before)) return {};
  return fail(fmt::format("{} changed while it was published", rel));
}

Status store_batch(ObjectStore& objects, Buffers& buffers, Batch& batch) {
  std::size_t offset = 0;
  for (FileChunk& c : batch.chunks) {
    const std::span<const std::uint8_t> bytes(batch.bytes.data() + offset, c.size);
    offset += c.size;
    const std::string sha256 = sha256_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    c.sha256 = *digest_bytes(sha256);
    DM_TRY(objects.store(bytes, sha256));
  }
  buffers.give_back(std::move(batch.bytes));
  return {};
}

struct Reader {
  const fs::path& client_dir;
  const ChunkSizes& sizes;
  int level;  // of a whole file's object
  ObjectStore& objects;
  Buffers& buffers;
  Work& work;

  std::unique_ptr<Batch> new_batch() const {
    auto batch = std::make_unique<Batch>();
    batch->bytes = buffers.take();
    batch->bytes.reserve(kBatchBytes + sizes.max);
    return batch;
  }

  Status read(FileListEntry& e, FileRead& f) const {
    DM_TRY_ASSIGN(const UniqueFd fd, open_beneath(client_dir, e.path, OpenKind::File));
    const std::string name = (client_dir / e.path).string();
    DM_TRY_ASSIGN(const struct stat before, stat_of(fd.get(), name));
    if (sizes == kWholeFiles) return read_whole(fd.get(), before, name, e, f);
    return read_chunks(fd.get(), before, name, e, f);
  }

  // Cuts the file; the chunks of a large one are hashed and stored elsewhere while it is read on.
  // A file of one chunk is hashed once, as that chunk.
  Status read_chunks(int fd, const struct stat& before, const std::string& name, FileListEntry& e, FileRead& f) const {
    std::unique_ptr<Batch> batch = new_batch();
    std::size_t hashed = 0;  // bytes of the batch in f.whole already
    e.size = 0;
    thread_local std::vector<std::uint8_t> buffer;
    DM_TRY(cut_file(fd, name, sizes, buffer, [&](const CutChunk& c) -> Status {
      batch->chunks.push_back(FileChunk{{}, c.bytes.size(), 0});
      batch->bytes.insert(batch->bytes.end(), c.bytes.begin(), c.bytes.end());
      e.size += c.bytes.size();
      if (++f.chunks >= 2) {
        f.whole.update(batch->bytes.data() + hashed, batch->bytes.size() - hashed);
        hashed = batch->bytes.size();
      }
      if (batch->bytes.size() < kBatchBytes) return {};
      if (f.chunks == 1) f.whole.update(batch->bytes.data(), batch->bytes.size());
      hashed = 0;
      return hand_on(std::exchange(batch, new_batch()), f);
    }));
    DM_TRY(check_unchanged(fd, before, e.path, name));
    if (batch->chunks.empty()) return {};
    f.batches.push_back(std::move(batch));
    return store_batch(objects, buffers, *f.batches.back());
  }

  Status hand_on(std::unique_ptr<Batch> batch, FileRead& f) const {
    f.batches.push_back(std::move(batch));
    if (work.offer(*f.batches.back())) return {};
    return store_batch(objects, buffers, *f.batches.back());
  }

  // The file as one object: compressed while it is hashed, named once it is read.
  Status read_whole(int fd, const struct stat& before, const std::string& name, FileListEntry& e, FileRead& f) const {
    DM_TRY_ASSIGN(UniqueFile out, objects.temporary());
    FileOutput output(out.fd.get(), out.path);
    Compressor zst([&output](std::string_view bytes) { return output.write(bytes); }, level, 0,
                   static_cast<std::uint64_t>(before.st_size));
    e.size = 0;
    thread_local std::vector<std::uint8_t> buffer;
    Status read = cut_file(fd, name, kChunkSizes, buffer, [&](const CutChunk& c) -> Status {
      f.whole.update(c.bytes.data(), c.bytes.size());
      e.size += c.bytes.size();
      return zst.add({reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()});
    });
    if (read) read = zst.finish();
    output.finish();
    // A file that grew or shrank fails the frame's stated size: report why.
    DM_TRY(check_unchanged(fd, before, e.path, name));
    DM_TRY(read);
    if (out.fd.close() != 0) return tl::unexpected(errno_error("Cannot write", out.path.string(), errno));
    f.whole_sha256 = f.whole.final_hex();
    return objects.store_compressed(out.path, e.size, f.whole_sha256);
  }
};

// The entry's digest and chunks from what its reading left.
void finish_entry(FileListEntry& e, FileRead& f, bool whole) {
  if (whole) {
    e.sha256 = *digest_bytes(f.whole_sha256);
    return;
  }
  std::vector<FileChunk> chunks;
  chunks.reserve(f.chunks);
  for (const auto& batch : f.batches) chunks.insert(chunks.end(), batch->chunks.begin(), batch->chunks.end());
  e.sha256 = chunks.size() == 1 ? chunks.front().sha256 : *digest_bytes(f.whole.final_hex());
  if (chunks.size() >= 2) e.chunks = std::move(chunks);
}

}  // namespace

Result<StoredObjects> store_files(const fs::path& client_dir, const fs::path& out_dir, const fs::path& staging,
                                  std::string_view store, std::span<FileListEntry* const> files,
                                  const ChunkSizes& sizes, int level) {
  // The largest first: the last file begun is a small one, and no thread waits long for it.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a]->size > files[b]->size; });
  std::deque<FileRead> reads(files.size());
  ObjectStore objects(out_dir, staging, store, level);
  Buffers buffers;
  Work work(files.size(), [&](Batch& b) { return store_batch(objects, buffers, b); });
  const Reader reader{client_dir, sizes, level, objects, buffers, work};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMaxThreads);
  if (Status done = work.run(threads, [&](std::size_t i) { return reader.read(*files[order[i]], reads[order[i]]); });
      !done) {
    objects.remove_written();
    return tl::unexpected(std::move(done.error()));
  }
  for (std::size_t i = 0; i < files.size(); ++i) finish_entry(*files[i], reads[i], sizes == kWholeFiles);
  return objects.take();
}

}  // namespace dm::tools
