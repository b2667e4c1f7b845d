#include "base/config.h"

namespace korvex {

GlobalConfig& globalConfig() {
  static GlobalConfig config;
  return config;
}

}  // namespace korvex
