// The system interfaces endpoint on "/vorn/latest/system/".
#pragma once

#include "http/handler.h"

namespace vorn {

// Blocks on the configuration service: the front runs it off the event loop.
void system(ResponseWriter &w, Request &r);

}  // namespace vorn
