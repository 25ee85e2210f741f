// after_fork.cpp - a child forked while other threads were inside the module.
//
// Python programs fork (daemons, worker pools) while other threads may hold a handle for a
// string read or an enumeration, or one of the module's mutexes. The child has none of those
// threads, and its library numbers handles from 1 again, so it gets fresh gates, a fresh
// delivery tally and only its own thread's pending name lists. Every lock is taken before
// the fork, so that none is caught half-way through a change. Callback registrations stay:
// the callables they hold are the child's as much as the parent's.
#include "zintra.h"

#include <mutex>

#include "delivery.h"
#include "handle_gate.h"

namespace {

pthread_mutex_t *const module_mutexes[] = {&monitor_mutex, &section_list_mutex, &entry_list_mutex,
                                           &mdebug_mutex};

void before_fork() {
  for (pthread_mutex_t *m : module_mutexes) pthread_mutex_lock(m);
  zintra::HandleGate::before_fork();
  zintra::deliveries_before_fork();
}

void after_fork_parent() {
  zintra::deliveries_after_fork_parent();
  zintra::HandleGate::after_fork_parent();
  for (pthread_mutex_t *m : module_mutexes) pthread_mutex_unlock(m);
}

void after_fork_child() {
  zintra::deliveries_after_fork_child();
  zintra::HandleGate::after_fork_child();
  keep_own_pending_names();  // the list mutexes are still held
  for (pthread_mutex_t *m : module_mutexes) pthread_mutex_unlock(m);
}

}  // namespace

void watch_forks() {
  static std::once_flag once;  // the handlers stay registered for the life of the process
  std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
}
