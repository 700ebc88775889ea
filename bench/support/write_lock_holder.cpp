// Another process holding an SQLite database's write lock, as an administrator command, a
// migration or a backup tool on the runtime's database file may: it opens the file, begins an
// immediate transaction (waiting up to 30 s for a writer before it), holds it for the given
// time, and commits.
//
//   quelmo_bench_write_lock_holder <database file> <milliseconds>
//
// Standard output carries "locked" once the lock is held and "released" once the commit is done;
// the exit status is 0 when both happened.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sqlite3.h>

namespace {

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool execute(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error != nullptr ? error : "failed");
  sqlite3_free(error);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database file> <milliseconds>\n", argv[0]);
    return 2;
  }
  const long hold_ms = std::strtol(argv[2], nullptr, 10);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 30000);
  if (!execute(db, "BEGIN IMMEDIATE")) {
    sqlite3_close(db);
    return 1;
  }
  say("locked");
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  const bool committed = execute(db, "COMMIT");
  if (committed) say("released");
  sqlite3_close(db);
  return committed ? 0 : 1;
}
