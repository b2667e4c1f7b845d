// The RandomSource: one RC4 stream for the whole process.
#include "base/mutex.h"
#include "storage/os.h"
#include "storage/vfs.h"

namespace korvex {
namespace {

RandomSource gRandom = {};

void keyStream(RandomSource* r) {
  unsigned char key[256] = {};
  Vfs* vfs = findVfs(nullptr);
  // Without any Vfs the key stays all zeros: still a stream, not a secret.
  if (vfs) vfs->xRandomness(vfs, int(sizeof key), reinterpret_cast<char*>(key));
  r->i = 0;
  r->j = 0;
  for (int k = 0; k < 256; ++k) r->s[k] = uint8_t(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = uint8_t(j + r->s[k] + key[k]);
    uint8_t t = r->s[j];
    r->s[j] = r->s[k];
    r->s[k] = t;
  }
  r->keyedPid = osProcessId();
  r->initialised = true;
}

}  // namespace

void randomBytes(int count, void* buffer) {
  Mutex* mutex = mutexAlloc(kMutexStaticPrng);
  MutexGuard guard(mutex);
  RandomSource* r = &gRandom;
  if (count <= 0 || !buffer) {
    r->initialised = false;
    return;
  }
  // A child of fork shares the parent's state; it must not repeat the
  // parent's stream (journal nonces, log salts and temporary names would
  // collide), so it re-keys.
  if (!r->initialised || r->keyedPid != osProcessId()) keyStream(r);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint8_t i = r->i, j = r->j;
  for (int n = 0; n < count; ++n) {
    i = uint8_t(i + 1);
    uint8_t t = r->s[i];
    j = uint8_t(j + t);
    r->s[i] = r->s[j];
    r->s[j] = t;
    out[n] = r->s[uint8_t(t + r->s[i])];
  }
  r->i = i;
  r->j = j;
}

}  // namespace korvex
