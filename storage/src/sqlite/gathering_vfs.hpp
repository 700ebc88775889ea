#pragma once

// A SQLite file layer that writes a commit's write-ahead log in one system call. SQLite appends
// each log frame with two writes (its 24-byte header, then its page), so a commit of eight pages
// costs sixteen `pwrite` calls, and since a frame is not page-aligned each touches one or two
// pages of the file's cache: the kernel's per-page work, not the copy, is most of their cost.
// This layer wraps the platform's default file layer and, for write-ahead logs only, gathers
// writes that follow each other in the file into one buffer, written with one call when the
// commit frame's page arrives (the frame whose header carries the database size after the
// commit). Every other operation on the log (read, sync, size, truncate, close, file control)
// writes what is gathered first, so the log's content is what SQLite wrote before it goes on.
//
// Why readers stay safe: SQLite publishes a commit to other connections by updating the log's
// index after its frames are written; that update comes after the commit frame's write returns,
// by which time the gathered frames are in the file. Frames gathered before a commit that never
// comes (a transaction that spilled and then rolled back) lie beyond the last commit and are
// never read, exactly as SQLite's own writes there would be. A failed gathered write fails the
// call that triggered it (the commit frame's write, which fails the commit).
//
// Files other than write-ahead logs (the database, journals, temporary files) are the default
// layer's own, untouched. Does not change what is stored, only how many calls write it.

namespace agent_storage::sqlite {

// The name of the gathering layer, registered with SQLite (never as its default) on the first
// call; to be passed to `sqlite3_open_v2`. Null when SQLite has no default layer to wrap or the
// registration failed: callers open with SQLite's default then. Thread-safe.
[[nodiscard]] const char* gathering_vfs();

}  // namespace agent_storage::sqlite
