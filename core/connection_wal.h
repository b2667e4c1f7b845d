// The write-ahead log as a connection sees it: the log hook called after
// each statement that committed frames, automatic checkpoints, and
// checkpoints on request.
#pragma once

namespace korvex {

struct Connection;

// A log hook: called after a statement committed frames to the log of
// database `db`, with the log's size in frames. A non-zero answer becomes
// the statement's error code.
using WalHook = int (*)(void* arg, Connection* c, const char* db, int frames);

// Installs the log hook (null removes it) and returns the previous hook's
// argument. The script method wal_hook registers its adapter here; doing
// so replaces the automatic checkpoint.
void* setWalHook(Connection* c, WalHook hook, void* arg);
// Automatic checkpoints: frames > 0 installs the built-in hook, which runs
// a passive checkpoint of a database whenever a commit leaves its log with
// at least that many frames (every connection starts with 1000); frames
// <= 0 removes whatever hook is installed. KORVEX_MISUSE for an invalid
// connection.
int setWalAutocheckpoint(Connection* c, int frames);
// The threshold of the built-in hook, or 0 when it is not the hook in
// force (PRAGMA wal_autocheckpoint reports this).
int walAutocheckpoint(Connection* c);

// Index meaning "every database" for checkpointDatabases (and P1 of the
// Checkpoint instruction). It lies outside the slot numbers 0..11, so every
// slot, an attached database in slot 10 among them, can be named alone.
constexpr int kCheckpointAllDatabases = -1;

// Checkpoints database `index` (or every database with
// kCheckpointAllDatabases) in mode 0 passive .. 3 truncate; the counts
// (may be null) are those of the first database checkpointed, -1 when it
// is not in log mode. KORVEX_BUSY when some database could not be
// checkpointed as completely as the mode asks (the others still are);
// KORVEX_LOCKED when one is in a transaction. The Checkpoint instruction
// calls this.
int checkpointDatabases(Connection* c, int index, int mode, int* logFrames, int* checkpointed);
// The public form: by database name (null or "" for every database),
// setting the connection's error. "unknown database %s" (KORVEX_ERROR)
// for a name not attached; KORVEX_MISUSE for a mode outside 0..3.
int checkpointDatabase(Connection* c, const char* db, int mode, int* logFrames, int* checkpointed);

}  // namespace korvex
