// Journal header and master-record coding; master-journal names.
#include "storage/journal_format.h"

#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "storage/os.h"

namespace korvex {

// Encodes and decodes the byte layouts of a rollback journal: its header, the page checksum and
// the closing record that names a master journal. encodeMasterRecord writes that record, and
// readMasterJournalName finds it again from the end of the file, accepting the name only if
// masterNameChecksum agrees. formatMasterJournalName builds names with the suffix that
// hasMasterJournalForm tests for. No state is kept between calls; results go into the caller's
// buffers.
uint32_t journalChecksum(uint32_t nonce, const uint8_t* page, int pageSize) {
  uint32_t sum = nonce;
  // Samples one byte in every 200, counting back from the end: a 1024-byte page adds offsets 824,
  // 624, 424, 224 and 24. Offset 0 is never read.
  for (int i = pageSize - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

void encodeJournalHeader(uint8_t* out, int blockBytes, const JournalHeader& h, bool finalForm) {
  std::memset(out, 0, size_t(blockBytes));
  // Until the final form is asked for, the magic and record count stay zero from the memset.
  if (finalForm) {
    std::memcpy(out, kJournalMagic, 8);
    put32(out + 8, h.recordCount);
  }
  put32(out + 12, h.nonce);
  put32(out + 16, h.databaseSize);
  put32(out + 20, h.sectorSize);
  put32(out + 24, h.pageSize);
}

uint32_t masterNameChecksum(const char* name, int length) {
  uint32_t sum = 0;
  // The int8_t cast gives bytes above 127 the same negative value whether or not the platform's
  // char is signed.
  for (int i = 0; i < length; ++i) sum += uint32_t(int32_t(int8_t(name[i])));
  return sum;
}

// A missing or malformed record yields KORVEX_OK with an empty name; other failures to read return
// their code.
int readMasterJournalName(OsFile* journal, char* out, int outSize, int maxLength) {
  out[0] = 0;
  int64_t size = 0;
  int rc = osFileSize(journal, &size);
  if (rc != KORVEX_OK) return rc;
  if (size < kMasterRecordTrailer + 4) return KORVEX_OK;
  uint8_t trailer[kMasterRecordTrailer];
  rc = osRead(journal, trailer, kMasterRecordTrailer, size - kMasterRecordTrailer);
  if (rc == KORVEX_IOERR_SHORT_READ) return KORVEX_OK;
  if (rc != KORVEX_OK) return rc;
  if (std::memcmp(trailer + 8, kJournalMagic, 8) != 0) return KORVEX_OK;
  uint32_t length = get32(trailer);
  uint32_t checksum = get32(trailer + 4);
  // The whole record (marker, name, trailer) must lie inside the journal,
  // so a hostile length can never point before its start.
  if (length == 0 || length > uint32_t(maxLength) || int64_t(length) >= outSize ||
      int64_t(length) > size - kMasterRecordTrailer - 4) {
    return KORVEX_OK;
  }
  rc = osRead(journal, out, int(length), size - kMasterRecordTrailer - length);
  if (rc == KORVEX_IOERR_SHORT_READ) {
    out[0] = 0;
    return KORVEX_OK;
  }
  if (rc != KORVEX_OK) {
    out[0] = 0;
    return rc;
  }
  // An embedded zero would end the C string before the recorded length.
  if (checksum - masterNameChecksum(out, int(length)) != 0 || std::memchr(out, 0, length)) {
    out[0] = 0;
    return KORVEX_OK;
  }
  out[length] = 0;
  return KORVEX_OK;
}

// The caller's buffer must hold length + 20 bytes, so 30 for a ten-byte name.
int encodeMasterRecord(uint8_t* out, const char* name, int length, uint32_t lockPage) {
  put32(out, lockPage);
  std::memcpy(out + 4, name, size_t(length));
  put32(out + 4 + length, uint32_t(length));
  put32(out + 8 + length, masterNameChecksum(name, length));
  std::memcpy(out + 12 + length, kJournalMagic, 8);
  return length + 20;
}

// For example, random 0x12ABCD34 gives the suffix -mj12ABCD934. A name cut short by outSize
// returns false.
bool formatMasterJournalName(char* out, int outSize, const char* mainName, uint32_t random) {
  int n = std::snprintf(out, size_t(outSize), "%s-mj%06X9%02X", mainName, unsigned(random >> 8),
                        unsigned(random & 0xFF));
  return n > 0 && n < outSize;
}

namespace {
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Path separators of the platform's full path names (Windows takes both).
#ifdef _WIN32
bool isSeparator(char c) { return c == '/' || c == '\\'; }
#else
bool isSeparator(char c) { return c == '/'; }
#endif
}  // namespace

bool isAbsolutePath(const char* name) {
  if (isSeparator(name[0])) return true;
#ifdef _WIN32
  const char c = name[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && name[1] == ':' &&
         isSeparator(name[2]);
#else
  return false;
#endif
}

bool hasMasterJournalForm(const char* name) {
  size_t n = std::strlen(name);
  // A name must be longer than the suffix, which also keeps s[-1] below inside the string.
  if (n <= size_t(kMasterSuffixLength)) return false;
  const char* s = name + n - kMasterSuffixLength;
  if (s[0] != '-' || s[1] != 'm' || s[2] != 'j' || s[9] != '9') return false;
  for (int i = 3; i < 9; ++i) {
    if (!isUpperHex(s[i])) return false;
  }
  if (!isUpperHex(s[10]) || !isUpperHex(s[11])) return false;
  // The stem must be a file name, not just a directory.
  return !isSeparator(s[-1]);
}

}  // namespace korvex
