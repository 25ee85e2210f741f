// The system endpoint's document: the appliance's network interfaces.
#pragma once

#include <string>
#include <vector>

namespace vorn {

struct SystemInterface {
  std::string Name;
  std::string V4address;
  std::string V6address;
};

struct SystemIni {
  std::vector<SystemInterface> Interfaces;
};

// Indented JSON: four spaces a level, "interfaces" always present ("[]" when empty), all
// three keys of each interface always written, no line feed at the end.
std::string encodeIndent(const SystemIni &doc);

}  // namespace vorn
