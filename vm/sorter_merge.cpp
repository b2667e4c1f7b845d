// Merging sorted runs: tournament trees of at most 16 readers, trees of
// trees for more runs (inner trees drain into background mergers), and the
// threaded topology (one tree per task, merged again by a final merger).
#include <cstring>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "vm/key.h"
#include "vm/sorter_internal.h"
#include "base/varint.h"

namespace korvex {

namespace {

MergeTree* newMergeTree(SorterTask* task, int inputs) {
  int count = 2;
  while (count < inputs) count *= 2;
  const int64_t bytes = int64_t(sizeof(MergeTree)) + int64_t(sizeof(RunReader)) * count +
                        int64_t(sizeof(int)) * count;
  auto* t = static_cast<MergeTree*>(memAllocZero(bytes));
  if (!t) return nullptr;
  t->task = task;
  t->count = count;
  t->readers = reinterpret_cast<RunReader*>(t + 1);
  t->tree = reinterpret_cast<int*>(t->readers + count);
  return t;
}

BackgroundMerger* newMerger(SorterTask* task, MergeTree* tree) {
  auto* m = static_cast<BackgroundMerger*>(memAllocZero(sizeof(BackgroundMerger)));
  if (!m) return nullptr;
  const Sorter* s = task->sorter;
  m->task = task;
  m->tree = tree;
  m->maxSize = s->maxRunSize / 2;
  if (m->maxSize < s->largestRecord + 9) m->maxSize = s->largestRecord + 9;
  // Each merger owns two regions of its task's buffer file.
  m->start = task->buffer.end;
  task->buffer.end += 2 * m->maxSize;
  return m;
}

// The reader that wins between readers a < b of tree t (a reader at end of
// data loses; on a tie the lower-numbered, older one wins). *cached is the
// reader whose record the task's key holds decoded, or -1.
int winnerOf(MergeTree* t, int a, int b, int* cached) {
  const RunReader* ra = &t->readers[a];
  const RunReader* rb = &t->readers[b];
  if (!ra->record) return b;
  if (!rb->record) return a;
  if (a > b) {
    const int other = a;
    a = b;
    b = other;
    ra = &t->readers[a];
    rb = &t->readers[b];
  }
  bool decoded;
  int res;
  if (*cached == a) {
    decoded = true;
    res = -compareRecords(t->task, &decoded, rb->record, rb->recordSize, ra->record, ra->recordSize);
  } else {
    decoded = *cached == b;
    res = compareRecords(t->task, &decoded, ra->record, ra->recordSize, rb->record, rb->recordSize);
    if (decoded) *cached = b;
  }
  return res <= 0 ? a : b;
}

// Recomputes tree entry i from its two children (node numbers >= count
// stand for readers).
void computeNode(MergeTree* t, int i, int* cached) {
  const int left = 2 * i;
  const int a = left >= t->count ? left - t->count : t->tree[left];
  const int b = left + 1 >= t->count ? left + 1 - t->count : t->tree[left + 1];
  t->tree[i] = winnerOf(t, a, b, cached);
}

int openMergerReader(RunReader* r, BackgroundMerger* m) {
  r->task = m->task;
  r->merger = m;
  r->offset = 0;
  r->end = 0;
  if (!r->buffer) {
    r->buffer = static_cast<uint8_t*>(memAlloc(m->task->sorter->pageSize));
    if (!r->buffer) return KORVEX_NOMEM;
    r->bufferSize = m->task->sorter->pageSize;
  }
  return mergerNextRegion(r);
}

// Gives every reader its first record and computes the tree. Readers fed
// by mergers start here (their trees start inside their first fill).
int startTree(MergeTree* t) {
  for (int i = 0; i < t->count; i++) {
    RunReader* r = &t->readers[i];
    if (r->merger && !r->file) {
      const int rc = openMergerReader(r, r->merger);
      if (rc != KORVEX_OK) return rc;
    }
  }
  int rc = taskUnpackedKey(t->task);
  if (rc != KORVEX_OK) return rc;
  t->task->unpacked->errorCode = 0;
  int cached = -1;
  for (int i = t->count - 1; i > 0; i--) computeNode(t, i, &cached);
  return t->task->unpacked->errorCode;
}

// Fills region m->fillRegion from the merger's tree.
int fillRegion(BackgroundMerger* m) {
  Sorter* s = m->task->sorter;
  const int region = m->fillRegion;
  m->filled[region] = 0;
  int rc = openSorterFile(m->task, &m->task->buffer);
  if (rc == KORVEX_OK && !m->treeStarted) {
    m->treeStarted = true;
    rc = startTree(m->tree);
  }
  if (rc != KORVEX_OK) return rc;
  RunWriter w;
  const int64_t start = m->start + region * m->maxSize;
  openRunWriter(&w, m->task->buffer.file, start, s->pageSize);
  int64_t written = 0;
  while (!m->eof && w.rc == KORVEX_OK) {
    const RunReader* winner = mergeTreeWinner(m->tree);
    if (!winner->record) {
      m->eof = true;
      break;
    }
    const int64_t need = varintSize(uint64_t(winner->recordSize)) + winner->recordSize;
    if (written + need > m->maxSize) break;
    writeVarintTo(&w, uint64_t(winner->recordSize));
    writeBytesTo(&w, winner->record, winner->recordSize);
    written += need;
    bool atEnd;
    rc = mergeTreeNext(m->tree, &atEnd);
    if (rc != KORVEX_OK) break;
    if (atEnd) m->eof = true;
  }
  const int closeRc = closeRunWriter(&w, nullptr);
  if (rc == KORVEX_OK) rc = closeRc;
  m->filled[region] = written;
  return rc;
}

int fillWork(void* arg) { return fillRegion(static_cast<BackgroundMerger*>(arg)); }

// Where the next run of each task starts in its file while the runs are
// opened in the order they were made.
struct RunCursor {
  int next;                          // index into Sorter::runTasks
  int64_t offset[kMaxWorkers + 1];  // per task
};

// A level-0 tree over the next `runs` runs, driven by `task`.
MergeTree* buildLevel0(SorterTask* task, RunCursor* cursor, int runs, int* rc) {
  Sorter* s = task->sorter;
  MergeTree* t = newMergeTree(task, runs);
  if (!t) {
    *rc = KORVEX_NOMEM;
    return nullptr;
  }
  for (int i = 0; i < runs; i++) {
    RunReader* r = &t->readers[i];
    const int owner = s->runTasks[cursor->next++];
    SorterFile* f = &s->tasks[owner].runs;
    *rc = openRunReader(r, task, f->file, cursor->offset[owner], f->end, true, true);
    if (*rc != KORVEX_OK) {
      freeMergeTree(t);
      return nullptr;
    }
    cursor->offset[owner] = r->end;
  }
  return t;
}

int addToTree(SorterTask* task, int depth, int sequence, MergeTree* root, MergeTree* leaf) {
  MergeTree* p = root;
  int divisor = 1;
  for (int level = 1; level < depth; level++) divisor *= kMergeFanIn;
  for (int level = 1; level < depth; level++) {
    RunReader* r = &p->readers[(sequence / divisor) % kMergeFanIn];
    if (!r->merger) {
      MergeTree* inner = newMergeTree(task, kMergeFanIn);
      if (!inner) return KORVEX_NOMEM;
      r->merger = newMerger(task, inner);
      if (!r->merger) {
        freeMergeTree(inner);
        return KORVEX_NOMEM;
      }
    }
    p = r->merger->tree;
    divisor /= kMergeFanIn;
  }
  RunReader* r = &p->readers[sequence % kMergeFanIn];
  r->merger = newMerger(task, leaf);
  return r->merger ? KORVEX_OK : KORVEX_NOMEM;
}

// The tree over the next `runs` runs: one level-0 tree for up to 16, else
// level-0 trees of 16 runs each as the leaves of a tree of depth d whose
// inner leaves read through background mergers.
MergeTree* buildRunTree(SorterTask* task, RunCursor* cursor, int runs, int* depthOut, int* rc) {
  int depth = 0;
  for (int64_t reach = kMergeFanIn; reach < runs; reach *= kMergeFanIn) depth++;
  *depthOut = depth;
  if (depth == 0) return buildLevel0(task, cursor, runs, rc);
  MergeTree* root = newMergeTree(task, kMergeFanIn);
  if (!root) {
    *rc = KORVEX_NOMEM;
    return nullptr;
  }
  for (int i = 0, sequence = 0; i < runs; i += kMergeFanIn, sequence++) {
    const int group = runs - i < kMergeFanIn ? runs - i : kMergeFanIn;
    MergeTree* leaf = buildLevel0(task, cursor, group, rc);
    if (leaf) {
      *rc = addToTree(task, depth, sequence, root, leaf);
      if (*rc != KORVEX_OK) freeMergeTree(leaf);
    }
    if (*rc != KORVEX_OK) {
      freeMergeTree(root);
      return nullptr;
    }
  }
  return root;
}

}  // namespace

const RunReader* mergeTreeWinner(const MergeTree* t) { return &t->readers[t->tree[1]]; }

int mergeTreeNext(MergeTree* t, bool* atEnd) {
  const int winner = t->tree[1];
  int rc = advanceRunReader(&t->readers[winner]);
  if (rc != KORVEX_OK) return rc;
  // Replay the matches on the path from the winner's leaf to the root.
  int cached = -1;
  int candidate = winner;
  for (int node = t->count + winner; node > 1; node /= 2) {
    const int sibling = node ^ 1;
    const int other = sibling >= t->count ? sibling - t->count : t->tree[sibling];
    candidate = winnerOf(t, candidate, other, &cached);
    t->tree[node / 2] = candidate;
  }
  *atEnd = t->readers[t->tree[1]].record == nullptr;
  return t->task->unpacked->errorCode;
}

void freeMergeTree(MergeTree* t) {
  if (!t) return;
  for (int i = 0; i < t->count; i++) freeRunReader(&t->readers[i]);
  memFree(t);
}

void freeBackgroundMerger(BackgroundMerger* m) {
  if (!m) return;
  if (m->useThread) workerJoin(&m->task->thread);
  freeMergeTree(m->tree);
  memFree(m);
}

int mergerNextRegion(RunReader* r) {
  BackgroundMerger* m = r->merger;
  int region;
  if (m->useThread) {
    r->record = nullptr;
    r->recordSize = 0;
    // No fill outstanding: the last region has been read.
    if (!workerOutstanding(&m->task->thread)) return KORVEX_OK;
    const int rc = workerJoin(&m->task->thread);
    if (rc != KORVEX_OK) return rc;
    region = m->fillRegion;
    if (m->filled[region] > 0 && !m->eof) {
      // Fill the other region while this one is read.
      m->fillRegion = 1 - region;
      workerStart(&m->task->thread, fillWork, m);
    }
  } else {
    region = 0;
    m->fillRegion = 0;
    m->filled[0] = 0;
    if (!m->eof) {
      const int rc = fillRegion(m);
      if (rc != KORVEX_OK) return rc;
    }
  }
  r->record = nullptr;
  r->recordSize = 0;
  if (m->filled[region] == 0) return KORVEX_OK;  // end of data
  r->file = m->task->buffer.file;
  r->offset = m->start + region * m->maxSize;
  r->end = r->offset + m->filled[region];
  r->bufferFill = 0;
  return advanceRunReader(r);
}

int buildMerge(Sorter* s) {
  int rc = KORVEX_OK;
  RunCursor cursor{};
  if (s->taskCount == 1) {
    int depth;
    MergeTree* t = buildRunTree(&s->tasks[0], &cursor, s->runTotal, &depth, &rc);
    if (!t) return rc;
    s->mergeDepth = depth;
    rc = startTree(t);
    if (rc != KORVEX_OK) {
      freeMergeTree(t);
      return rc;
    }
    s->mergeTree = t;
    return KORVEX_OK;
  }

  // The runs, in the order they were made, are cut into one group per
  // task. Task k merges group k (in its thread, except the last task's
  // group), a top tree merges the groups in order in the last task's
  // thread, and the caller reads that final merger's regions. Whichever
  // task wrote a run, older runs are in lower groups and win ties.
  SorterTask* last = &s->tasks[s->taskCount - 1];
  MergeTree* top = newMergeTree(last, s->taskCount);
  if (!top) return KORVEX_NOMEM;
  for (int k = 0; k < s->taskCount && rc == KORVEX_OK; k++) {
    SorterTask* task = &s->tasks[k];
    const int first = int(int64_t(s->runTotal) * k / s->taskCount);
    const int end = int(int64_t(s->runTotal) * (k + 1) / s->taskCount);
    if (end == first) continue;
    int depth;
    MergeTree* t = buildRunTree(task, &cursor, end - first, &depth, &rc);
    if (!t) break;
    if (depth > s->mergeDepth) s->mergeDepth = depth;
    BackgroundMerger* m = newMerger(task, t);
    if (!m) {
      freeMergeTree(t);
      rc = KORVEX_NOMEM;
      break;
    }
    m->useThread = task != last;
    top->readers[k].merger = m;
  }
  BackgroundMerger* final = rc == KORVEX_OK ? newMerger(last, top) : nullptr;
  auto* reader = final ? static_cast<RunReader*>(memAllocZero(sizeof(RunReader))) : nullptr;
  if (!reader) {
    if (final) {
      final->tree = nullptr;
      freeBackgroundMerger(final);
    }
    freeMergeTree(top);
    return rc != KORVEX_OK ? rc : KORVEX_NOMEM;
  }
  final->useThread = true;
  for (int k = 0; k < s->taskCount; k++) {
    BackgroundMerger* m = top->readers[k].merger;
    if (m && m->useThread) workerStart(&m->task->thread, fillWork, m);
  }
  workerStart(&last->thread, fillWork, final);
  s->finalReader = reader;
  return openMergerReader(reader, final);
}

}  // namespace korvex
