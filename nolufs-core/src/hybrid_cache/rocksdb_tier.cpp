#include "hybrid_cache/rocksdb_tier.hpp"

#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <set>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hybrid_cache/framing.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"

namespace nolu::hybrid_cache {

namespace {

constexpr std::string_view kTarget = "nolufs_core::hybrid_cache";
constexpr std::uint64_t kMiB = 1024 * 1024;
// Each piece is read as one block into a buffer of its size: beyond this,
// a read's transient memory grows with no gain in speed. The configured
// block size still bounds the pieces (and the inline values) below it.
constexpr std::uint64_t kMaxPieceSize = 4 * kMiB;

rocksdb::Slice as_slice(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const std::uint8_t> as_bytes(const rocksdb::Slice& slice) {
  return {reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()};
}

platform::Fault fault_of(std::string_view what, const rocksdb::Status& status) {
  return platform::Fault::system(fmt::format("disk cache {}: {}", what, status.ToString()));
}

rocksdb::CompressionType pick_compression() {
  const auto supported = rocksdb::GetSupportedCompressions();
  for (auto wanted : {rocksdb::kLZ4Compression, rocksdb::kZSTD}) {
    if (std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  }
  return rocksdb::kNoCompression;
}

// A file that is never synced: see CacheFileSystem.
class UnsyncedFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;
  rocksdb::IOStatus Sync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }
  rocksdb::IOStatus RangeSync(std::uint64_t, std::uint64_t, const rocksdb::IOOptions&,
                              rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }
};

class UnsyncedDirectory final : public rocksdb::FSDirectoryWrapper {
 public:
  using FSDirectoryWrapper::FSDirectoryWrapper;
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();
  }
  rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions&, rocksdb::IODebugContext*,
                                        const rocksdb::DirFsyncOptions&) override {
    return rocksdb::IOStatus::OK();
  }
};

// The default file system, but every file and directory RocksDB creates is
// made owner-only right after its creation (the tier's directory is 0700
// already, so nothing is readable by others in between), and nothing is
// ever synced to disk: the tier is a cache (it keeps no write-ahead log
// either), a store a crash left torn fails its checksums or does not open,
// and one that does not open is started afresh. Each sync costs
// milliseconds, and opening a store makes several.
class CacheFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  const char* Name() const override { return "NoluCacheFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return unsynced(r, restrict(f, 0600, target()->NewWritableFile(f, o, r, d)));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* d) override {
    return unsynced(r, restrict(f, 0600, target()->ReopenWritableFile(f, o, r, d)));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* d) override {
    return unsynced(r, restrict(f, 0600, target()->ReuseWritableFile(f, old, o, r, d)));
  }
  rocksdb::IOStatus NewDirectory(const std::string& f, const rocksdb::IOOptions& o,
                                 std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* d) override {
    rocksdb::IOStatus s = target()->NewDirectory(f, o, r, d);
    if (s.ok()) *r = std::make_unique<UnsyncedDirectory>(std::move(*r));
    return s;
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* d) override {
    return restrict(f, 0600, target()->NewRandomRWFile(f, o, r, d));
  }
  rocksdb::IOStatus NewLogger(const std::string& f, const rocksdb::IOOptions& o, std::shared_ptr<rocksdb::Logger>* r,
                              rocksdb::IODebugContext* d) override {
    return restrict(f, 0600, target()->NewLogger(f, o, r, d));
  }
  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** l,
                             rocksdb::IODebugContext* d) override {
    return restrict(f, 0600, target()->LockFile(f, o, l, d));
  }
  rocksdb::IOStatus CreateDir(const std::string& f, const rocksdb::IOOptions& o, rocksdb::IODebugContext* d) override {
    return restrict(f, 0700, target()->CreateDir(f, o, d));
  }
  rocksdb::IOStatus CreateDirIfMissing(const std::string& f, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* d) override {
    return restrict(f, 0700, target()->CreateDirIfMissing(f, o, d));
  }

 private:
  static rocksdb::IOStatus unsynced(std::unique_ptr<rocksdb::FSWritableFile>* file, rocksdb::IOStatus created) {
    if (created.ok()) *file = std::make_unique<UnsyncedFile>(std::move(*file));
    return created;
  }
  static rocksdb::IOStatus restrict(const std::string& path, mode_t mode, rocksdb::IOStatus created) {
    if (created.ok() && ::chmod(path.c_str(), mode) != 0) {
      return rocksdb::IOStatus::IOError("chmod " + path, std::strerror(errno));
    }
    return created;
  }
};

rocksdb::Env* cache_env() {
  // Process-wide and never destroyed: databases may close while static
  // objects are being torn down.
  static rocksdb::Env* env =
      rocksdb::NewCompositeEnv(std::make_shared<CacheFileSystem>(rocksdb::FileSystem::Default())).release();
  return env;
}

// RocksDB's informational log, passed to ours (warnings and errors only)
// instead of a LOG file in the tier's directory: nothing the cache writes
// there is more than the cache itself, and the library's own log writer
// aborts the process when the disk fills under it.
class EngineLog final : public rocksdb::Logger {
 public:
  EngineLog() : Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    // The header level is the options dump each opening writes.
    if (level < rocksdb::InfoLogLevel::WARN_LEVEL || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, ap);
    if (level == rocksdb::InfoLogLevel::WARN_LEVEL) {
      NOLU_WARN(kTarget, "disk cache engine", log::field("message", std::string_view(text)));
    } else {
      NOLU_ERROR(kTarget, "disk cache engine", log::field("message", std::string_view(text)));
    }
  }
};

std::shared_ptr<rocksdb::Logger> engine_log() {
  static auto* shared = new std::shared_ptr<rocksdb::Logger>(std::make_shared<EngineLog>());  // never destroyed
  return *shared;
}

rocksdb::Options tier_options(std::uint64_t capacity) {
  rocksdb::Options o;
  o.env = cache_env();
  o.create_if_missing = true;
  o.compaction_style = rocksdb::kCompactionStyleFIFO;
  o.compaction_options_fifo.max_table_files_size = std::max<std::uint64_t>(capacity, 1);
  o.compaction_options_fifo.allow_compaction = false;
  // Age-based deletion would need every table file open at once.
  o.ttl = 0;
  o.periodic_compaction_seconds = 0;
  // Memtables are RAM outside the memory tier's budget: keep them modest,
  // while a large tier still gets few enough table files.
  o.write_buffer_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(capacity / 64, 4 * kMiB, 32 * kMiB));
  o.max_write_buffer_number = 2;
  // FIFO never merges files, so the level-0 file count only grows with the
  // capacity; it must not stall writes.
  o.level0_slowdown_writes_trigger = std::numeric_limits<int>::max();
  o.level0_stop_writes_trigger = std::numeric_limits<int>::max();
  o.max_open_files = 512;
  // Opening loads the newest tables' handles: in the opening thread, where
  // a pool of threads made for it cost more than the loading (five times
  // the whole opening of a small store).
  o.max_file_opening_threads = 1;
  // Blocks are read in place from the page cache instead of being copied
  // into a buffer first (more than twice as fast for large values).
  o.allow_mmap_reads = true;
  o.max_background_jobs = 2;
  o.compression = pick_compression();
  o.avoid_flush_during_shutdown = false;
  o.info_log = engine_log();
  o.info_log_level = rocksdb::WARN_LEVEL;

  rocksdb::BlockBasedTableOptions table;
  // The memory tier is the cache; reads of this tier go through the page cache.
  table.no_block_cache = true;
  table.block_size = 64 * 1024;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

// Stores closed in this process so far: an opening that finds its
// directory's lock still held here (a store of it closing) waits for the
// next close instead of a fixed pause.
struct StoreCloses {
  std::mutex mu;
  std::condition_variable closed;
  std::uint64_t count = 0;  // guarded by mu
};
StoreCloses& store_closes() {
  static auto* closes = new StoreCloses;  // never destroyed: stores close at exit
  return *closes;
}
std::uint64_t stores_closed_so_far() {
  StoreCloses& closes = store_closes();
  std::lock_guard lock(closes.mu);
  return closes.count;
}
void note_store_closed() noexcept {
  StoreCloses& closes = store_closes();
  {
    std::lock_guard lock(closes.mu);
    ++closes.count;
  }
  closes.closed.notify_all();
}
// Waits until a store closes after `seen` were closed, or `limit` passes.
void await_a_store_close(std::uint64_t seen, std::chrono::milliseconds limit) {
  StoreCloses& closes = store_closes();
  std::unique_lock lock(closes.mu);
  closes.closed.wait_for(lock, limit, [&] { return closes.count != seen; });
}

// One open database. Shared by every tier opened on its directory in this
// process (RocksDB allows one opening per directory).
class Store {
 public:
  Store(std::unique_ptr<rocksdb::DB> db, std::string path, std::uint64_t capacity, std::uint64_t block_size)
      : db_(std::move(db)),
        path_(std::move(path)),
        capacity_(capacity),
        block_size_(block_size),
        piece_size_(std::min(block_size, kMaxPieceSize)),
        next_nonce_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {
    write_.disableWAL = true;
  }
  ~Store() {
    const bool was_open = db_ != nullptr;
    db_.reset();
    if (was_open) note_store_closed();
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint64_t block_size() const noexcept { return block_size_; }
  [[nodiscard]] std::uint64_t usage() const {
    std::shared_lock lock(mu_);
    std::uint64_t bytes = 0;
    if (!db_ || !db_->GetIntProperty(rocksdb::DB::Properties::kTotalSstFilesSize, &bytes)) return 0;
    return bytes;
  }

  // Closes the database now (flushing its memtables), whoever still holds
  // the store; every later call fails. Waits for calls in progress.
  void close() {
    std::unique_lock lock(mu_);
    if (!db_) return;
    db_.reset();
    note_store_closed();
  }

  Result<std::optional<std::vector<std::uint8_t>>, platform::Fault> get(ByteSpan key) {
    std::shared_lock lock(mu_);
    if (!db_) return make_unexpected(closed());
    rocksdb::PinnableSlice head;
    rocksdb::Status s = db_->Get(read_, db_->DefaultColumnFamily(), framing::head_key(key), &head);
    if (s.IsNotFound()) return std::optional<std::vector<std::uint8_t>>();
    if (!s.ok()) return make_unexpected(fault_of("read", s));

    auto parsed = framing::read_head(as_bytes(head), capacity_);
    if (!parsed) {
      NOLU_WARN(kTarget, "disk cache record unreadable — treating as miss", log::field("error", parsed.error()));
      return std::optional<std::vector<std::uint8_t>>();
    }
    if (const auto* inline_value = std::get_if<std::span<const std::uint8_t>>(&*parsed)) {
      return std::optional(std::vector<std::uint8_t>(inline_value->begin(), inline_value->end()));
    }
    const auto pieced = std::get<framing::PiecedHead>(*parsed);
    head.Reset();

    std::vector<std::uint8_t> out;
    out.reserve(pieced.total);
    rocksdb::PinnableSlice piece;
    for (std::uint32_t i = 0; i < pieced.count; ++i) {
      piece.Reset();
      s = db_->Get(read_, db_->DefaultColumnFamily(), framing::piece_key(key, i), &piece);
      if (s.IsNotFound()) return std::optional<std::vector<std::uint8_t>>();  // evicted piece
      if (!s.ok()) return make_unexpected(fault_of("read", s));
      auto bytes = as_bytes(piece);
      if (bytes.size() < framing::kPieceHeaderSize ||
          framing::piece_prefix(pieced.nonce) != std::string_view(piece.data(), framing::kPieceHeaderSize)) {
        return std::optional<std::vector<std::uint8_t>>();  // a piece of another write
      }
      bytes = bytes.subspan(framing::kPieceHeaderSize);
      if (bytes.size() > pieced.total - out.size()) return std::optional<std::vector<std::uint8_t>>();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (out.size() != pieced.total) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(std::move(out));
  }

  Result<void, platform::Fault> put(ByteSpan key, std::span<const ByteSpan> parts) {
    std::shared_lock lock(mu_);
    if (!db_) return make_unexpected(closed());
    std::uint64_t total = 0;
    for (const auto& part : parts) total += part.size();
    // A value the tier cannot hold would only push everything else out.
    if (total > capacity_) return remove_locked(key);

    const std::string head_key = framing::head_key(key);
    const rocksdb::Slice head_key_slice(head_key);
    if (total <= piece_size_) {
      static constexpr std::uint8_t kTag = framing::kInlineTag;
      std::vector<rocksdb::Slice> slices{rocksdb::Slice(reinterpret_cast<const char*>(&kTag), 1)};
      for (const auto& part : parts) slices.push_back(as_slice(part));
      return write_one(rocksdb::SliceParts(&head_key_slice, 1),
                       rocksdb::SliceParts(slices.data(), static_cast<int>(slices.size())));
    }

    const framing::PiecedHead head{next_nonce_.fetch_add(1, std::memory_order_relaxed), total,
                                   framing::piece_count(total, piece_size_), piece_size_};
    const std::string prefix = framing::piece_prefix(head.nonce);
    std::size_t part_index = 0;
    std::size_t part_offset = 0;
    std::vector<rocksdb::Slice> slices;
    for (std::uint32_t i = 0; i < head.count; ++i) {
      slices.assign(1, rocksdb::Slice(prefix));
      std::uint64_t want = std::min<std::uint64_t>(piece_size_, total - std::uint64_t{i} * piece_size_);
      while (want > 0) {
        const ByteSpan& part = parts[part_index];
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, part.size() - part_offset));
        if (take > 0) slices.push_back(as_slice(part.subspan(part_offset, take)));
        want -= take;
        part_offset += take;
        if (part_offset == part.size()) {
          ++part_index;
          part_offset = 0;
        }
      }
      const std::string key_bytes = framing::piece_key(key, i);
      const rocksdb::Slice key_slice(key_bytes);
      NOLU_TRY_VOID(write_one(rocksdb::SliceParts(&key_slice, 1),
                              rocksdb::SliceParts(slices.data(), static_cast<int>(slices.size()))));
    }
    // The head goes last: until it is written, readers find the old value or none.
    const std::string head_bytes = framing::pieced_head(head);
    const rocksdb::Slice head_slice(head_bytes);
    return write_one(rocksdb::SliceParts(&head_key_slice, 1), rocksdb::SliceParts(&head_slice, 1));
  }

  Result<void, platform::Fault> remove(ByteSpan key) {
    std::shared_lock lock(mu_);
    if (!db_) return make_unexpected(closed());
    return remove_locked(key);
  }

 private:
  static platform::Fault closed() { return platform::Fault::system("disk cache closed"); }

  // These require mu_ shared, with the database open.
  Result<void, platform::Fault> remove_locked(ByteSpan key) {
    // Pieces are unreachable without their head; FIFO compaction reclaims them.
    rocksdb::Status s = db_->Delete(write_, framing::head_key(key));
    if (!s.ok()) return make_unexpected(fault_of("delete", s));
    return {};
  }

  Result<void, platform::Fault> write_one(const rocksdb::SliceParts& key, const rocksdb::SliceParts& value) {
    rocksdb::WriteBatch batch;
    rocksdb::Status s = batch.Put(db_->DefaultColumnFamily(), key, value);
    if (s.ok()) s = db_->Write(write_, &batch);
    if (!s.ok()) return make_unexpected(fault_of("write", s));
    return {};
  }

  // Shared by the calls, exclusive to close(); db_ is null once closed.
  mutable std::shared_mutex mu_;
  std::unique_ptr<rocksdb::DB> db_;  // guarded by mu_
  std::string path_;
  rocksdb::ReadOptions read_;
  rocksdb::WriteOptions write_;
  std::uint64_t capacity_;
  std::uint64_t block_size_;
  std::uint64_t piece_size_;
  std::atomic<std::uint64_t> next_nonce_;
};

// A tier over a store: its keys live in a namespace of their own, the
// shared one (0x00) or, for an isolated tier, one no other opening uses
// (0x01 and a process-wide number).
class RocksDbTier final : public DiskTier {
 public:
  RocksDbTier(std::shared_ptr<Store> store, std::vector<std::uint8_t> ns) : store_(std::move(store)), ns_(std::move(ns)) {}

  Result<std::optional<std::vector<std::uint8_t>>, platform::Fault> get(ByteSpan key) override {
    return store_->get(scoped(key));
  }
  Result<void, platform::Fault> put(ByteSpan key, std::span<const ByteSpan> parts) override {
    return store_->put(scoped(key), parts);
  }
  Result<void, platform::Fault> remove(ByteSpan key) override { return store_->remove(scoped(key)); }
  std::uint64_t capacity() const noexcept override { return store_->capacity(); }
  std::uint64_t block_size() const noexcept override { return store_->block_size(); }
  std::uint64_t usage() const override { return store_->usage(); }

 private:
  std::vector<std::uint8_t> scoped(ByteSpan key) const {
    std::vector<std::uint8_t> out;
    out.reserve(ns_.size() + key.size());
    out.insert(out.end(), ns_.begin(), ns_.end());
    out.insert(out.end(), key.begin(), key.end());
    return out;
  }

  std::shared_ptr<Store> store_;
  std::vector<std::uint8_t> ns_;
};

std::vector<std::uint8_t> namespace_for(bool isolated) {
  static std::atomic<std::uint64_t> next_isolated{0};
  if (!isolated) return {0x00};
  std::vector<std::uint8_t> ns{0x01};
  const std::uint64_t n = next_isolated.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 8; ++i) ns.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return ns;
}

Result<std::unique_ptr<rocksdb::DB>, rocksdb::Status> open_db(const rocksdb::Options& options,
                                                              const std::string& path) {
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, path, &raw);
  if (!s.ok()) return make_unexpected(s);
  return std::unique_ptr<rocksdb::DB>(raw);
}

bool held_by_this_process(const rocksdb::Status& s) {
  return s.IsIOError() && s.ToString().find("lock hold by current process") != std::string::npos;
}
bool held_elsewhere(const rocksdb::Status& s) {
  return s.IsIOError() && !held_by_this_process(s) && s.ToString().find("lock file") != std::string::npos;
}

// Empties the tier's directory whatever stands in it, under the
// database's lock, so that a database another opening holds is never
// touched. Entries go without following links (a link goes, never what it
// points to); a LOCK that is not a file (a directory, a link) is no one's
// lock and goes first. DestroyDB would leave what is not a file of its
// own naming, and the tier then could never open again.
rocksdb::Status wipe_store(const std::string& path) {
  rocksdb::Env* env = cache_env();
  const std::string lock_name = path + "/LOCK";
  rocksdb::FileLock* lock = nullptr;
  rocksdb::Status s = env->LockFile(lock_name, &lock);
  if (!s.ok()) {
    struct stat st {};
    if (::lstat(lock_name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return s;
    std::error_code ignored;
    std::filesystem::remove_all(lock_name, ignored);
    s = env->LockFile(lock_name, &lock);
    if (!s.ok()) return s;
  }
  std::error_code failed;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "LOCK") continue;
    std::error_code removing;
    std::filesystem::remove_all(it->path(), removing);
    if (removing && !failed) failed = removing;
  }
  if (ec && !failed) failed = ec;
  (void)env->UnlockFile(lock);
  if (failed) return rocksdb::Status::IOError("wiping " + path, failed.message());
  return rocksdb::Status::OK();
}

// Opens the database, waiting for an opening of this process that is still
// closing (its last cache handle is gone, its final flush is not).
Result<std::unique_ptr<rocksdb::DB>, rocksdb::Status> open_when_released(const rocksdb::Options& options,
                                                                         const std::string& path, bool wipe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    const std::uint64_t closed_before = stores_closed_so_far();
    rocksdb::Status s;
    if (wipe) s = wipe_store(path);
    if (s.ok()) {
      auto db = open_db(options, path);
      if (db || !held_by_this_process(db.error())) return db;
      s = db.error();
    } else if (!held_by_this_process(s)) {
      return make_unexpected(s);
    }
    if (std::chrono::steady_clock::now() > deadline) return make_unexpected(s);
    await_a_store_close(closed_before, std::chrono::milliseconds(5));
  }
}

// Opening writes a manifest, an options file and an empty log, and the
// first flush a table file of up to a write buffer: below that much room
// the tier would only fail (and RocksDB's error paths on a full disk are
// not all safe), so it is left out.
std::uint64_t room_to_open(const rocksdb::Options& options) {
  return static_cast<std::uint64_t>(options.write_buffer_size) + kMiB;
}

// `dir`, or its nearest ancestor that exists.
std::filesystem::path nearest_existing(std::filesystem::path dir) {
  std::error_code ec;
  while (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec)) && dir.has_parent_path() &&
         dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir;
}

// A full disk is one warning however many tiers it leaves out: once per
// volume until a tier opens on it again.
struct WarnedVolumes {
  std::mutex mu;
  std::set<std::uint64_t> volumes;  // guarded by mu
};
WarnedVolumes& volumes_warned_full() {
  static auto* warned = new WarnedVolumes;  // never destroyed, like the pool
  return *warned;
}
void warn_no_room(const std::filesystem::path& dir, std::uint64_t free, std::uint64_t needed) {
  const auto volume = platform::sys::device_id(nearest_existing(dir));
  if (volume) {
    WarnedVolumes& warned = volumes_warned_full();
    std::lock_guard lock(warned.mu);
    if (!warned.volumes.insert(*volume).second) return;
  }
  NOLU_WARN(kTarget, "no room for the disk cache — running without a disk tier", log::field("path", dir.string()),
            log::field("free_bytes", free), log::field("needed_bytes", needed));
}

// The stores open in this process, by directory, and the directories whose
// store is being opened.
struct StorePool {
  std::mutex mu;
  std::condition_variable opening_ended;           // signalled as an opening ends
  std::map<std::string, std::weak_ptr<Store>> open;  // guarded by mu
  std::set<std::string> opening;                   // guarded by mu
};

// Marks a directory's opening as under way until destroyed. Pool lock held
// for the constructor, not held for the destructor.
class OpeningMark {
 public:
  OpeningMark(StorePool& pool, std::string path) : pool_(pool), path_(std::move(path)) { pool_.opening.insert(path_); }
  ~OpeningMark() {
    {
      std::lock_guard lock(pool_.mu);
      pool_.opening.erase(path_);
    }
    pool_.opening_ended.notify_all();
  }
  OpeningMark(const OpeningMark&) = delete;
  OpeningMark& operator=(const OpeningMark&) = delete;

 private:
  StorePool& pool_;
  std::string path_;
};
StorePool& store_pool() {
  static StorePool* pool = new StorePool;  // never destroyed, like the stores' env
  return *pool;
}

}  // namespace

void close_open_disk_tiers() {
  StorePool& pool = store_pool();
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::unique_lock lock(pool.mu);
    // A store being opened is closed too once open (an opening takes
    // milliseconds; the bound keeps a stuck one from holding up the exit).
    pool.opening_ended.wait_for(lock, std::chrono::seconds(5), [&] { return pool.opening.empty(); });
    for (auto& [path, weak] : pool.open) {
      if (auto store = weak.lock()) stores.push_back(std::move(store));
    }
    pool.open.clear();
  }
  for (const auto& store : stores) store->close();
}

std::uint64_t round_block_size(std::uint64_t requested) noexcept {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() / kDiskAlignment * kDiskAlignment;
  if (requested == 0) return kDiskAlignment;
  if (requested > kLargest) return kLargest;
  return (requested + kDiskAlignment - 1) / kDiskAlignment * kDiskAlignment;
}

Result<std::shared_ptr<DiskTier>, platform::Fault> open_rocksdb_tier(const RocksDbTierOptions& options) {
  // The directory is the tier's own: a file or link in its place goes
  // (a link itself: nothing outside is ever opened or wiped through it).
  if (const auto cleared = platform::sys::remove_unless_directory(options.dir); !cleared) {
    NOLU_WARN(kTarget, "disk cache directory cannot be made — running without a disk tier",
              log::field("path", options.dir.string()), log::field("error", cleared.error().message()));
    return std::shared_ptr<DiskTier>();
  } else if (*cleared) {
    NOLU_WARN(kTarget, "disk cache unreadable — starting it afresh", log::field("path", options.dir.string()),
              log::field("error", "not a directory"));
  }
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(options.dir, ec);
  const std::string path = ec ? options.dir.string() : canonical.string();

  // One opening of a directory at a time, so two openings of one directory
  // in this process cannot both create a store; different directories open
  // side by side (a database's opening takes milliseconds).
  StorePool& pool = store_pool();
  std::unique_lock lock(pool.mu);
  pool.opening_ended.wait(lock, [&] { return !pool.opening.contains(path); });
  if (auto live = pool.open[path].lock()) {
    // Already open here: share it. A wipe is not needed for an isolated
    // tier, whose namespace is new, and would destroy the other users' data.
    return std::shared_ptr<DiskTier>(std::make_shared<RocksDbTier>(std::move(live), namespace_for(options.isolated)));
  }

  const rocksdb::Options db_options = tier_options(options.capacity_bytes);
  const std::uint64_t needed = room_to_open(db_options);
  if (const auto free = platform::sys::free_disk_space(nearest_existing(path)); free && *free < needed) {
    warn_no_room(path, *free, needed);
    return std::shared_ptr<DiskTier>();
  }
  std::optional<OpeningMark> mark(std::in_place, pool, path);
  lock.unlock();
  if (auto created = platform::sys::create_private_directories(path); !created) {
    NOLU_WARN(kTarget, "disk cache directory cannot be made — running without a disk tier", log::field("path", path),
              log::field("error", created.error().message()));
    return std::shared_ptr<DiskTier>();
  }
  auto db = open_when_released(db_options, path, options.wipe);
  // A disk that fills while the tier opens: it stays as it is, for a later
  // start with room.
  if (!db && db.error().IsNoSpace()) {
    warn_no_room(path, platform::sys::free_disk_space(path).value_or(0), needed);
    return std::shared_ptr<DiskTier>();
  }
  // A cache's contents never stop a start: whatever keeps the database from
  // opening (corruption, a truncated table file, a missing manifest, an
  // emptied CURRENT, a directory where a file belongs) is answered by
  // starting it afresh. Only a directory held by an opening (here or in
  // another process) is left alone.
  if (!db && !held_elsewhere(db.error()) && !held_by_this_process(db.error())) {
    NOLU_WARN(kTarget, "disk cache unreadable — starting it afresh", log::field("path", path),
              log::field("error", db.error().ToString()));
    db = open_when_released(db_options, path, /*wipe=*/true);
    if (!db && !held_elsewhere(db.error())) {
      NOLU_WARN(kTarget, "disk cache cannot be started afresh — running without a disk tier",
                log::field("path", path), log::field("error", db.error().ToString()));
      return std::shared_ptr<DiskTier>();
    }
  }
  if (!db && held_elsewhere(db.error())) {
    NOLU_WARN(kTarget, "disk cache directory in use by another process — running without a disk tier",
              log::field("path", path));
    return std::shared_ptr<DiskTier>();
  }
  if (!db) return make_unexpected(fault_of("open", db.error()));
  if (const auto volume = platform::sys::device_id(path)) {
    WarnedVolumes& warned = volumes_warned_full();
    std::lock_guard warned_lock(warned.mu);
    warned.volumes.erase(*volume);
  }
  auto store =
      std::make_shared<Store>(std::move(*db), path, options.capacity_bytes, round_block_size(options.block_size));
  {
    std::lock_guard relock(pool.mu);
    pool.open[path] = store;
  }
  mark.reset();
  return std::shared_ptr<DiskTier>(std::make_shared<RocksDbTier>(std::move(store), namespace_for(options.isolated)));
}

}  // namespace nolu::hybrid_cache
