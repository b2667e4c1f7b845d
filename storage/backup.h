// BackupJob: copies every page of one B-tree file (the source) into
// another (the destination) while the source stays in use.
//
// This is the page-copying half of an online backup; the connection-level
// operations (core/backup.h) find the databases by name, hold both
// connections' mutexes around every call, report errors on the destination
// connection and discard its schemas after a finished copy.
//
// The job holds a write transaction on the destination from its first step
// to its last and copies pages next, next + 1, ... up to n per step under a
// read transaction on the source. Pages of different sizes are sliced or
// joined byte for byte; the finished destination is a page-exact copy of
// the source (its schema cookie raised by one so that every prepared
// statement of the destination notices). While pages remain the job is
// registered with the source's page manager: a page the source writes (its
// own commits, log frames, journal playback) that was already copied is
// copied again at once; a change the source manager cannot describe page by
// page (another connection's commit, an undone log transaction, an
// in-memory commit) restarts the copy from page 1.
//
// Results of a step: KORVEX_OK (more to do), KORVEX_DONE (copied and
// committed), KORVEX_BUSY or KORVEX_LOCKED (may be retried), or an error,
// which is sticky: later steps return it unchanged.
#pragma once

#include <cstdint>

#include "storage/pager.h"

namespace korvex {

struct BtreeFile;
struct Connection;
struct Mutex;

struct BackupJob {
  Connection* destConnection;  // null when the destination is private to the engine
  BtreeFile* dest;
  Connection* srcConnection;
  BtreeFile* src;
  Mutex* destMutex;       // entered around copies made from the source-write hook
  uint32_t next;          // next source page to copy (from 1)
  int rc;                 // result of the last step
  uint32_t destSchemaCookie;  // read when the destination transaction began
  bool destLocked;        // the destination write transaction is held
  bool registered;        // link is attached to the source page manager
  uint32_t remaining;     // pages left after the last step
  uint32_t pageCount;     // source pages at the last step
  PagerBackupLink link;
};

// Allocates a job copying src into dest (distinct files; the caller has
// checked the databases and that dest has no transaction open), asks dest
// for the source's page size and reserved bytes, and counts the job on the
// source. KORVEX_NOMEM leaves nothing behind (*out null).
int backupJobCreate(BtreeFile* dest, Connection* destConnection, BtreeFile* src,
                    Connection* srcConnection, BackupJob** out);
// Copies up to n pages (every remaining page when n < 0).
int backupJobStep(BackupJob* job, int n);
// Unregisters the job, rolls back the destination transaction when one is
// still held, releases the count on the source and frees the job (null
// allowed).
void backupJobRelease(BackupJob* job);

// Jobs reading from the file now.
int btreeBackupCount(const BtreeFile* b);

}  // namespace korvex
