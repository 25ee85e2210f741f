#include "system_handler.h"

namespace vorn {

// Answers an empty 200 until the endpoint reads the configuration service.
void system(ResponseWriter &, Request &) {}

}  // namespace vorn
