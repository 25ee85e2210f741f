/*
 * Writes the document by hand in a fixed key order, with json::newline placing each line and
 * json::appendString escaping each value.
 */
#include "system/system_ini.h"

#include "system/json.h"

namespace vorn {

std::string encodeIndent(const SystemIni &doc) {
  std::string out;
  // A rough guess to spare reallocations; longer values still fit because the string grows.
  out.reserve(64 + doc.Interfaces.size() * 128);
  out.push_back('{');
  json::newline(out, 1);
  out.append("\"interfaces\": [");
  // An empty list closes on the same line, giving "interfaces": [] with nothing between the
  // brackets.
  if (doc.Interfaces.empty()) {
    out.push_back(']');
  } else {
    bool first = true;
    for (const SystemInterface &i : doc.Interfaces) {
      // The comma goes before every element but the first, so none trails the last.
      if (!first) out.push_back(',');
      first = false;
      json::newline(out, 2);
      out.push_back('{');
      json::newline(out, 3);
      out.append("\"name\": ");
      json::appendString(out, i.Name);
      out.push_back(',');
      json::newline(out, 3);
      out.append("\"v4address\": ");
      json::appendString(out, i.V4address);
      out.push_back(',');
      json::newline(out, 3);
      out.append("\"v6address\": ");
      json::appendString(out, i.V6address);
      json::newline(out, 2);
      out.push_back('}');
    }
    json::newline(out, 1);
    out.push_back(']');
  }
  json::newline(out, 0);
  out.push_back('}');
  return out;
}

}  // namespace vorn
