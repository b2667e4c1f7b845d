// Result codes shared by every layer of the engine.
//
// Every operation that can fail returns one of these. The primary code is the
// low 8 bits; an extended code adds a detail number above them
// (extended = primary + 256 * detail).
#pragma once

namespace korvex {

// Codes 0 to 26 index the message table of resultCodeText, so renumbering one of them means moving
// its message too.
constexpr int KORVEX_OK = 0;
constexpr int KORVEX_ERROR = 1;
// Its table entry is null, so resultCodeText answers "unknown error" for it.
constexpr int KORVEX_INTERNAL = 2;
constexpr int KORVEX_PERM = 3;
constexpr int KORVEX_ABORT = 4;
constexpr int KORVEX_BUSY = 5;
constexpr int KORVEX_LOCKED = 6;
constexpr int KORVEX_NOMEM = 7;
constexpr int KORVEX_READONLY = 8;
constexpr int KORVEX_INTERRUPT = 9;
constexpr int KORVEX_IOERR = 10;
constexpr int KORVEX_CORRUPT = 11;
constexpr int KORVEX_NOTFOUND = 12;
constexpr int KORVEX_FULL = 13;
constexpr int KORVEX_CANTOPEN = 14;
constexpr int KORVEX_PROTOCOL = 15;
constexpr int KORVEX_EMPTY = 16;
constexpr int KORVEX_SCHEMA = 17;
constexpr int KORVEX_TOOBIG = 18;
constexpr int KORVEX_CONSTRAINT = 19;
constexpr int KORVEX_MISMATCH = 20;
constexpr int KORVEX_MISUSE = 21;
constexpr int KORVEX_NOLFS = 22;
constexpr int KORVEX_AUTH = 23;
constexpr int KORVEX_FORMAT = 24;
constexpr int KORVEX_RANGE = 25;
constexpr int KORVEX_NOTADB = 26;
// From here on the primary codes lie past the last message (26), so resultCodeText falls through
// to "unknown error" for them.
constexpr int KORVEX_NOTICE = 27;
constexpr int KORVEX_WARNING = 28;
constexpr int KORVEX_ROW = 100;
// Not a failure, although it differs from KORVEX_OK: the backup benchmark loops while backupStep
// returns KORVEX_OK and expects this code at the end.
constexpr int KORVEX_DONE = 101;

// The OR equals an addition only while primary stays within 0 to 255. For example extendedCode(10,
// 2) is 10 | 512 = 522, and 522 & 0xff gives 10 back. Being constexpr, the results can serve as
// case labels.
constexpr int extendedCode(int primary, int detail) { return primary | (detail << 8); }

// I/O details.
constexpr int KORVEX_IOERR_READ = extendedCode(KORVEX_IOERR, 1);
constexpr int KORVEX_IOERR_SHORT_READ = extendedCode(KORVEX_IOERR, 2);
constexpr int KORVEX_IOERR_WRITE = extendedCode(KORVEX_IOERR, 3);
constexpr int KORVEX_IOERR_FSYNC = extendedCode(KORVEX_IOERR, 4);
constexpr int KORVEX_IOERR_DIR_FSYNC = extendedCode(KORVEX_IOERR, 5);
constexpr int KORVEX_IOERR_TRUNCATE = extendedCode(KORVEX_IOERR, 6);
constexpr int KORVEX_IOERR_FSTAT = extendedCode(KORVEX_IOERR, 7);
constexpr int KORVEX_IOERR_UNLOCK = extendedCode(KORVEX_IOERR, 8);
constexpr int KORVEX_IOERR_RDLOCK = extendedCode(KORVEX_IOERR, 9);
constexpr int KORVEX_IOERR_DELETE = extendedCode(KORVEX_IOERR, 10);
constexpr int KORVEX_IOERR_BLOCKED = extendedCode(KORVEX_IOERR, 11);
// The low byte is 10, not 7, so a test for KORVEX_NOMEM does not catch this code and its message
// is the disk I/O one.
constexpr int KORVEX_IOERR_NOMEM = extendedCode(KORVEX_IOERR, 12);  // 3082
constexpr int KORVEX_IOERR_ACCESS = extendedCode(KORVEX_IOERR, 13);
constexpr int KORVEX_IOERR_CHECKRESERVEDLOCK = extendedCode(KORVEX_IOERR, 14);
constexpr int KORVEX_IOERR_LOCK = extendedCode(KORVEX_IOERR, 15);
constexpr int KORVEX_IOERR_CLOSE = extendedCode(KORVEX_IOERR, 16);
constexpr int KORVEX_IOERR_DIR_CLOSE = extendedCode(KORVEX_IOERR, 17);
constexpr int KORVEX_IOERR_SHMOPEN = extendedCode(KORVEX_IOERR, 18);
constexpr int KORVEX_IOERR_SHMSIZE = extendedCode(KORVEX_IOERR, 19);
constexpr int KORVEX_IOERR_SHMLOCK = extendedCode(KORVEX_IOERR, 20);
constexpr int KORVEX_IOERR_SHMMAP = extendedCode(KORVEX_IOERR, 21);
constexpr int KORVEX_IOERR_SEEK = extendedCode(KORVEX_IOERR, 22);
// Has its own detail number (10 + 23 * 256 = 5898), so comparing with KORVEX_IOERR_DELETE (2570)
// does not match it; only the masked primary code is common to both.
constexpr int KORVEX_IOERR_DELETE_NOENT = extendedCode(KORVEX_IOERR, 23);
constexpr int KORVEX_IOERR_MMAP = extendedCode(KORVEX_IOERR, 24);
constexpr int KORVEX_IOERR_GETTEMPPATH = extendedCode(KORVEX_IOERR, 25);
constexpr int KORVEX_IOERR_CONVPATH = extendedCode(KORVEX_IOERR, 26);

// Detail numbers start again at 1 for each primary code, so a detail means nothing without its low
// byte: this is 6 + 256 = 262, while KORVEX_BUSY_RECOVERY is 5 + 256 = 261.
constexpr int KORVEX_LOCKED_SHAREDCACHE = extendedCode(KORVEX_LOCKED, 1);
constexpr int KORVEX_BUSY_RECOVERY = extendedCode(KORVEX_BUSY, 1);
constexpr int KORVEX_BUSY_SNAPSHOT = extendedCode(KORVEX_BUSY, 2);
constexpr int KORVEX_CANTOPEN_NOTEMPDIR = extendedCode(KORVEX_CANTOPEN, 1);
constexpr int KORVEX_CANTOPEN_ISDIR = extendedCode(KORVEX_CANTOPEN, 2);
constexpr int KORVEX_CANTOPEN_FULLPATH = extendedCode(KORVEX_CANTOPEN, 3);
constexpr int KORVEX_CANTOPEN_CONVPATH = extendedCode(KORVEX_CANTOPEN, 4);
constexpr int KORVEX_CORRUPT_VTAB = extendedCode(KORVEX_CORRUPT, 1);
constexpr int KORVEX_READONLY_RECOVERY = extendedCode(KORVEX_READONLY, 1);
constexpr int KORVEX_READONLY_CANTLOCK = extendedCode(KORVEX_READONLY, 2);
constexpr int KORVEX_READONLY_ROLLBACK = extendedCode(KORVEX_READONLY, 3);
constexpr int KORVEX_READONLY_DBMOVED = extendedCode(KORVEX_READONLY, 4);
// resultCodeText compares against this full value before masking, which gives it a message apart
// from plain KORVEX_ABORT.
constexpr int KORVEX_ABORT_ROLLBACK = extendedCode(KORVEX_ABORT, 2);  // 516

// The constraint codes all reduce to 19 and share the text "constraint failed". Code that must
// know which kind of constraint failed has to compare the full value before masking it.
constexpr int KORVEX_CONSTRAINT_CHECK = extendedCode(KORVEX_CONSTRAINT, 1);       // 275
constexpr int KORVEX_CONSTRAINT_COMMITHOOK = extendedCode(KORVEX_CONSTRAINT, 2);  // 531
constexpr int KORVEX_CONSTRAINT_FOREIGNKEY = extendedCode(KORVEX_CONSTRAINT, 3);  // 787
constexpr int KORVEX_CONSTRAINT_FUNCTION = extendedCode(KORVEX_CONSTRAINT, 4);    // 1043
constexpr int KORVEX_CONSTRAINT_NOTNULL = extendedCode(KORVEX_CONSTRAINT, 5);     // 1299
constexpr int KORVEX_CONSTRAINT_PRIMARYKEY = extendedCode(KORVEX_CONSTRAINT, 6);  // 1555
constexpr int KORVEX_CONSTRAINT_TRIGGER = extendedCode(KORVEX_CONSTRAINT, 7);     // 1811
constexpr int KORVEX_CONSTRAINT_UNIQUE = extendedCode(KORVEX_CONSTRAINT, 8);      // 2067
constexpr int KORVEX_CONSTRAINT_VTAB = extendedCode(KORVEX_CONSTRAINT, 9);        // 2323
constexpr int KORVEX_CONSTRAINT_ROWID = extendedCode(KORVEX_CONSTRAINT, 10);      // 2579

// 27 + 256 = 283; its low byte is beyond the message table, as is that of the warning code below.
constexpr int KORVEX_NOTICE_RECOVER_WAL = extendedCode(KORVEX_NOTICE, 1);
constexpr int KORVEX_NOTICE_RECOVER_ROLLBACK = extendedCode(KORVEX_NOTICE, 2);
constexpr int KORVEX_WARNING_AUTOINDEX = extendedCode(KORVEX_WARNING, 1);

// The fixed English message of a result code. Never null; never allocates.
const char* resultCodeText(int code);

}  // namespace korvex
