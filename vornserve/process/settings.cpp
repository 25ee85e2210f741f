/*
 * Holds the process's one Settings object, built on the first call.
 */
#include "process/settings.h"

namespace vorn {

Settings &mutableSettings() {
  static Settings s;
  return s;
}

}  // namespace vorn
