#include "sqlite/gathering_vfs.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace agent_storage::sqlite {

namespace {

// A log frame's header; bytes 4 to 7 hold, big-endian, the database's size in pages after the
// commit for the last frame of a commit, and zero for every other frame.
constexpr int kFrameHeaderBytes = 24;
// The most bytes gathered for one write: a commit of many pages goes out in several calls rather
// than holding a buffer of its size. SQLite's own Unix layer writes at most 128 KiB less one
// byte in a call (it masks the length with 0x1ffff), so one write must not ask for more.
constexpr std::size_t kMaxGathered = 0x1ffff;

struct GatheringVfs {
  sqlite3_vfs vfs;  // first: SQLite hands the layer back as a pointer to it
  sqlite3_vfs* base;
};

// A write-ahead log opened through the layer: SQLite's file handle, followed in the same block
// by the default layer's handle of the file.
struct LogFile {
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* real;
  // The gathered bytes, to be written at `start`.
  std::vector<unsigned char> gathered;
  sqlite3_int64 start = 0;
  // The last write was a commit frame's header: its page, the next write, ends the commit.
  bool commit_next = false;
};
static_assert(std::is_standard_layout_v<LogFile>);

constexpr std::size_t kRealOffset =
    (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kRealOffset);
}

bool is_commit_header(const unsigned char* header) {
  return (header[4] | header[5] | header[6] | header[7]) != 0;
}

// Writes what is gathered, if anything, and empties the buffer whatever the outcome: after a
// failure SQLite abandons the transaction the bytes belonged to.
int flush(LogFile& log) {
  if (log.gathered.empty()) {
    return SQLITE_OK;
  }
  const int rc = log.real->pMethods->xWrite(log.real, log.gathered.data(), static_cast<int>(log.gathered.size()),
                                            log.start);
  log.gathered.clear();
  return rc;
}

int log_close(sqlite3_file* file) {
  LogFile& log = log_of(file);
  const int flushed = flush(log);
  const int closed = log.real->pMethods->xClose(log.real);
  std::destroy_at(&log);
  return flushed != SQLITE_OK ? flushed : closed;
}

int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xRead(log.real, data, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::size_t>(amount);
  const bool ends_commit = std::exchange(log.commit_next, false);
  // Only a write that continues the gathered bytes joins them; any other goes after them.
  if (!log.gathered.empty() && (offset != log.start + static_cast<sqlite3_int64>(log.gathered.size()) ||
                                log.gathered.size() + size > kMaxGathered)) {
    if (const int rc = flush(log); rc != SQLITE_OK) {
      return rc;
    }
  }
  if (size > kMaxGathered) {
    return log.real->pMethods->xWrite(log.real, data, amount, offset);
  }
  if (log.gathered.empty()) {
    log.start = offset;
  }
  log.gathered.insert(log.gathered.end(), bytes, bytes + size);
  if (ends_commit) {
    // The commit is published to readers once this call returns: its frames are written first.
    return flush(log);
  }
  log.commit_next = amount == kFrameHeaderBytes && is_commit_header(bytes);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xTruncate(log.real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xSync(log.real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xFileSize(log.real, size);
}

int log_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xLock(real, level);
}

int log_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xUnlock(real, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xCheckReservedLock(real, out);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile& log = log_of(file);
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xFileControl(log.real, op, arg);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xSectorSize(real);
}

int log_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xDeviceCharacteristics(real);
}

// A log has no shared memory or memory map of its own (those are the database file's); these
// pass through for completeness.
int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->iVersion >= 2 ? real->pMethods->xShmMap(real, region, size, extend, out) : SQLITE_IOERR;
}

int log_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->iVersion >= 2 ? real->pMethods->xShmLock(real, offset, count, flags) : SQLITE_IOERR;
}

void log_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = log_of(file).real;
  if (real->pMethods->iVersion >= 2) {
    real->pMethods->xShmBarrier(real);
  }
}

int log_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->iVersion >= 2 ? real->pMethods->xShmUnmap(real, remove) : SQLITE_OK;
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  LogFile& log = log_of(file);
  if (log.real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  if (const int rc = flush(log); rc != SQLITE_OK) {
    return rc;
  }
  return log.real->pMethods->xFetch(log.real, offset, amount, out);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->iVersion >= 3 ? real->pMethods->xUnfetch(real, offset, page) : SQLITE_OK;
}

constexpr sqlite3_io_methods kLogMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = reinterpret_cast<GatheringVfs*>(vfs)->base;
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    return base->xOpen(base, name, file, flags, out_flags);
  }
  sqlite3_file* real = real_of(file);
  real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes a file whose open failed only when its methods are set; these are not.
    if (real->pMethods != nullptr) {
      real->pMethods->xClose(real);
    }
    file->pMethods = nullptr;
    return rc;
  }
  LogFile* log = ::new (static_cast<void*>(file)) LogFile{};
  log->real = real;
  log->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

const char* register_layer() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 1) {
    return nullptr;
  }
  // Lives as long as the process: SQLite keeps the pointer.
  static GatheringVfs layer{*base, base};
  layer.vfs.zName = "quelmo-gathering";
  layer.vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  layer.vfs.pNext = nullptr;
  layer.vfs.xOpen = open_file;
  if (sqlite3_vfs_register(&layer.vfs, 0) != SQLITE_OK) {
    return nullptr;
  }
  return layer.vfs.zName;
}

}  // namespace

const char* gathering_vfs() {
  static const char* const name = register_layer();
  return name;
}

}  // namespace agent_storage::sqlite
