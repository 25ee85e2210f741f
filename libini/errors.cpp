// Result codes to error values.
#include "libini.h"

namespace libini {

Error setError(unsigned code) {
  // A negative code arrives as a large unsigned one: just another code we do not know.
  switch (code) {
    case 1:
      return Error{"Flush error"};
    case 2:
      return Error{"Connect failed"};
    case 3:
      return Error{"File not found"};
    case 4:
      return Error{"Bad handle"};
    case 5:
      return Error{"Bad param"};
    default:
      throw UnknownErrorType();
  }
}

}  // namespace libini
