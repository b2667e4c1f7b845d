// The record codec and value moves: building and decoding records of 10
// mixed columns, comparing records with keys, and moving values between
// registers, each against a plain memory copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/db_alloc.h"
#include "storage/payload_source.h"
#include "vm/column_cache.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/value.h"

using namespace korvex;

namespace {

constexpr int kColumns = 10;

// A typical row: small and large integers, reals, short and medium text, a
// NULL, a zero (no body) and a small blob.
struct Row {
  Value registers[kColumns];
  std::string shortText = "short text";
  std::string longText = "a somewhat longer text value, forty bytes";
  std::string blob = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  Row() {
    for (Value& v : registers) v.init(nullptr);
    registers[0].setInt64(42);
    registers[1].setInt64(1234567890123LL);
    registers[2].setReal(3.25);
    registers[3].setText(shortText.data(), int64_t(shortText.size()), ENC_UTF8, VALUE_STATIC);
    registers[4].setText(longText.data(), int64_t(longText.size()), ENC_UTF8, VALUE_STATIC);
    registers[5].setNull();
    registers[6].setInt64(0);
    registers[7].setText(blob.data(), int64_t(blob.size()), 0, VALUE_STATIC);
    registers[8].setReal(-0.001);
    registers[9].setInt64(-7000);
  }
  ~Row() {
    for (Value& v : registers) v.releaseFull();
  }
};

std::vector<uint8_t> buildRow() {
  Row row;
  Value out;
  out.init(nullptr);
  buildRecord(row.registers, kColumns, nullptr, 4, ENC_UTF8, &out);
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(out.z),
                             reinterpret_cast<uint8_t*>(out.z) + out.n);
  out.releaseFull();
  return bytes;
}

void BM_BuildRecord(benchmark::State& state) {
  Row row;
  Value out;
  out.init(nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    buildRecord(row.registers, kColumns, nullptr, 4, ENC_UTF8, &out);
    benchmark::DoNotOptimize(out.z);
    bytes += out.n;
  }
  state.SetBytesProcessed(bytes);
  out.releaseFull();
}
BENCHMARK(BM_BuildRecord);

void BM_BuildRecordWithAffinity(benchmark::State& state) {
  Row row;
  Value out;
  out.init(nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    buildRecord(row.registers, kColumns, "DDEBBADADD", 4, ENC_UTF8, &out);
    benchmark::DoNotOptimize(out.z);
    bytes += out.n;
  }
  state.SetBytesProcessed(bytes);
  out.releaseFull();
}
BENCHMARK(BM_BuildRecordWithAffinity);

// Baseline: copying the record's bytes into a reused buffer.
void BM_MemcpyRecordBytes(benchmark::State& state) {
  const std::vector<uint8_t> record = buildRow();
  std::vector<uint8_t> target(record.size());
  int64_t bytes = 0;
  for (auto _ : state) {
    std::memcpy(target.data(), record.data(), record.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    bytes += int64_t(record.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MemcpyRecordBytes);

// Reading all 10 columns of a new row through the column cache, as Column
// instructions do (text and blobs copied into the registers).
void BM_ReadAllColumns(benchmark::State& state) {
  const std::vector<uint8_t> record = buildRow();
  MemoryPayload source(record.data(), uint32_t(record.size()));
  std::vector<uint64_t> storage(size_t(columnCacheStorageSize(kColumns) / 8 + 1));
  ColumnCache cache;
  columnCacheInit(&cache, nullptr, kColumns, storage.data());
  Value registers[kColumns];
  for (Value& v : registers) v.init(nullptr);
  const RowSource row{&source, false, false, nullptr};
  uint32_t counter = 1;
  int64_t bytes = 0;
  for (auto _ : state) {
    counter += 2;
    for (int i = 0; i < kColumns; i++) {
      readColumn(&cache, row, counter, i, 0, nullptr, ENC_UTF8, &registers[i]);
    }
    benchmark::DoNotOptimize(registers);
    bytes += int64_t(record.size());
  }
  state.SetBytesProcessed(bytes);
  for (Value& v : registers) v.releaseFull();
  columnCacheRelease(&cache);
}
BENCHMARK(BM_ReadAllColumns);

// Decoding a whole record into an unpacked key (borrowed bytes).
void BM_DecodeRecordKey(benchmark::State& state) {
  const std::vector<uint8_t> record = buildRow();
  KeyDescription* kd = newKeyDescription(nullptr, kColumns, 0);
  alignas(8) char space[1024];
  void* allocation;
  UnpackedKey* key = newUnpackedKey(kd, space, sizeof space, &allocation);
  int64_t bytes = 0;
  for (auto _ : state) {
    key->fieldCount = kColumns + 1;
    decodeRecordKey(kd, int(record.size()), record.data(), key);
    benchmark::DoNotOptimize(key->values);
    bytes += int64_t(record.size());
  }
  state.SetBytesProcessed(bytes);
  releaseKeyDescription(kd);
}
BENCHMARK(BM_DecodeRecordKey);

// Comparing an index entry (integer, text, row id) with a key: the fast
// comparator chosen for the key against the general one, when the first
// field decides and when it ties and the text decides.
void compareBench(benchmark::State& state, bool chosen, int64_t firstKeyField) {
  Value fields[3];
  for (Value& v : fields) v.init(nullptr);
  fields[0].setInt64(1000);
  fields[1].setText("customer name", 13, ENC_UTF8, VALUE_STATIC);
  fields[2].setInt64(77);
  Value record;
  record.init(nullptr);
  buildRecord(fields, 3, nullptr, 4, ENC_UTF8, &record);
  KeyDescription* kd = newKeyDescription(nullptr, 2, 1);
  alignas(8) char space[512];
  void* allocation;
  UnpackedKey* key = newUnpackedKey(kd, space, sizeof space, &allocation);
  key->values[0].setInt64(firstKeyField);
  key->values[1].setText("customer namf", 13, ENC_UTF8, VALUE_STATIC);
  key->fieldCount = 2;
  RecordComparator compare =
      chosen ? chooseComparator(key) : static_cast<RecordComparator>(compareRecordToKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(compare(record.n, record.z, key));
  }
  record.releaseFull();
  releaseKeyDescription(kd);
}
void BM_CompareFirstDecidesChosen(benchmark::State& state) { compareBench(state, true, 999); }
void BM_CompareFirstDecidesGeneral(benchmark::State& state) { compareBench(state, false, 999); }
void BM_CompareTieChosen(benchmark::State& state) { compareBench(state, true, 1000); }
void BM_CompareTieGeneral(benchmark::State& state) { compareBench(state, false, 1000); }
BENCHMARK(BM_CompareFirstDecidesChosen);
BENCHMARK(BM_CompareFirstDecidesGeneral);
BENCHMARK(BM_CompareTieChosen);
BENCHMARK(BM_CompareTieGeneral);

// Value moves between registers: moving an owned text back and forth,
// copying it into a register that keeps its buffer, borrowing it; against a
// plain copy of the 56-byte cell.
void BM_ValueMove(benchmark::State& state) {
  Value a, b;
  a.init(nullptr);
  b.init(nullptr);
  a.setText("twenty bytes of text", 20, ENC_UTF8, VALUE_TRANSIENT);
  for (auto _ : state) {
    b.moveFrom(a);
    a.moveFrom(b);
    benchmark::DoNotOptimize(a.z);
  }
  a.releaseFull();
  b.releaseFull();
}
BENCHMARK(BM_ValueMove);

void BM_ValueCopyFrom(benchmark::State& state) {
  Value a, b;
  a.init(nullptr);
  b.init(nullptr);
  a.setText("twenty bytes of text", 20, ENC_UTF8, VALUE_TRANSIENT);
  for (auto _ : state) {
    b.copyFrom(a);
    benchmark::DoNotOptimize(b.z);
  }
  a.releaseFull();
  b.releaseFull();
}
BENCHMARK(BM_ValueCopyFrom);

void BM_ValueBorrowCopy(benchmark::State& state) {
  Value a, b;
  a.init(nullptr);
  b.init(nullptr);
  a.setText("twenty bytes of text", 20, ENC_UTF8, VALUE_TRANSIENT);
  for (auto _ : state) {
    b.borrowCopy(a, VAL_BORROWED);
    benchmark::DoNotOptimize(b.z);
  }
  a.releaseFull();
}
BENCHMARK(BM_ValueBorrowCopy);

void BM_ValueSetInt(benchmark::State& state) {
  Value a;
  a.init(nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    a.setInt64(i++);
    benchmark::DoNotOptimize(a.u.i);
  }
}
BENCHMARK(BM_ValueSetInt);

// Baseline: two plain copies of the cell (what a move would cost with no
// ownership rules at all).
void BM_RawCellCopy(benchmark::State& state) {
  Value a, b;
  a.init(nullptr);
  b.init(nullptr);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(&b), &a, sizeof(Value));
    benchmark::ClobberMemory();
    std::memcpy(static_cast<void*>(&a), &b, sizeof(Value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RawCellCopy);

}  // namespace
