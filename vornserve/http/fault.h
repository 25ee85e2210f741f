// A place where tests make a connection's or a stream's task fail as an unexpected exception
// (out of memory, a bug) would, outside any handler: the server must log it, end just that
// task and go on serving. Unset in the program, where it costs one load per exchange.
#pragma once

#include <atomic>

#include "http/handler.h"

namespace vorn::fault {

enum class Point {
  exchange,  // a request has been read and its target parsed, before it is dispatched
};

using Hook = void (*)(Point, const Request &);
inline std::atomic<Hook> hook{nullptr};

inline void at(Point p, const Request &r) {
  if (Hook h = hook.load(std::memory_order_relaxed)) h(p, r);
}

}  // namespace vorn::fault
