// Process-wide configuration. Settings are made before the library is
// initialised (before the first connection opens) and read afterwards.
#pragma once

#include <cstdint>

namespace korvex {

struct GlobalConfig {
  bool memoryStatistics = true;
  bool coreMutexes = true;
  // Connections are serialized (own a recursive mutex) unless OpenNoMutex.
  bool serializedConnections = true;
  // URI file names are accepted even without the OpenUri flag.
  bool uriNames = false;
  bool coveringIndexScans = true;
  int lookasideSlotSize = 128;
  int lookasideSlotCount = 500;
  int64_t defaultMmapSize = 0;
  int64_t maxMmapSize = 0x7FFF0000;
  bool sharedCacheDefault = false;
  int sorterRunPages = 250;
  // The global log callback: argument, result code, message.
  void (*logCallback)(void* arg, int code, const char* message) = nullptr;
  void* logArg = nullptr;
};

// The one configuration record. Written only before initialisation.
GlobalConfig& globalConfig();

}  // namespace korvex
