// vornserve's command-line options: the nine options, each filling one setting.
#pragma once

#include "option_parser.h"
#include "process/settings.h"

namespace vorn {

// Registers the options in their table order, setting each setting to its default.
void registerOptions(OptionParser &parser, Settings &settings);

}  // namespace vorn
