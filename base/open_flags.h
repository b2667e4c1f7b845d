// Open flags: what openConnection is asked for (read-only, read-write,
// create, URI names, mutex mode, cache mode) and what kind of file each
// open of the OS layer makes (main database, journal, log, ...). The
// connection passes the file-kind bits down to the pager and the Vfs, so
// every layer reads them from here.
#pragma once

namespace korvex {

constexpr int OpenReadOnly = 0x00000001;
constexpr int OpenReadWrite = 0x00000002;
constexpr int OpenCreate = 0x00000004;
constexpr int OpenDeleteOnClose = 0x00000008;
constexpr int OpenExclusive = 0x00000010;
constexpr int OpenAutoProxy = 0x00000020;
constexpr int OpenUri = 0x00000040;
constexpr int OpenMemory = 0x00000080;
constexpr int OpenMainDb = 0x00000100;
constexpr int OpenTempDb = 0x00000200;
constexpr int OpenTransientDb = 0x00000400;
constexpr int OpenMainJournal = 0x00000800;
constexpr int OpenTempJournal = 0x00001000;
constexpr int OpenSubJournal = 0x00002000;
constexpr int OpenMasterJournal = 0x00004000;
constexpr int OpenNoMutex = 0x00008000;
constexpr int OpenFullMutex = 0x00010000;
constexpr int OpenSharedCache = 0x00020000;
constexpr int OpenPrivateCache = 0x00040000;
constexpr int OpenWal = 0x00080000;

}  // namespace korvex
