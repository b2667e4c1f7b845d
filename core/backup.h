// Online backup between two connections: the public face of a BackupJob
// (storage/backup.h).
//
// backupInit names a destination database of one connection and a source
// database of another; backupStep copies pages; backupFinish ends the job.
// Every call holds both connections' mutexes (source first). Errors are
// left on the destination connection. While a job exists neither
// connection can be closed (each counts it in backupsInProgress), so the
// job never outlives the B-trees it holds.
#pragma once

namespace korvex {

struct BackupJob;
struct Connection;

// The job, or null with the destination's error set: "source and
// destination must be distinct", "unknown database %s", "unable to open a
// temporary database file for storing temporary tables", "destination
// database is in use" (all KORVEX_ERROR), or KORVEX_NOMEM.
BackupJob* backupInit(Connection* dest, const char* destName, Connection* src, const char* srcName);
// Copies up to n pages (all when n < 0): KORVEX_OK while pages remain,
// KORVEX_DONE when the copy is committed (the destination's schemas are
// then discarded), KORVEX_BUSY / KORVEX_LOCKED (retry later), or a sticky
// error.
int backupStep(BackupJob* job, int n);
// KORVEX_OK when the last step returned KORVEX_DONE, else that result (also
// set as the destination's error); frees the job (null allowed).
int backupFinish(BackupJob* job);
// Pages still to copy and the source's page count, as of the last step.
int backupRemaining(BackupJob* job);
int backupPageCount(BackupJob* job);

}  // namespace korvex
