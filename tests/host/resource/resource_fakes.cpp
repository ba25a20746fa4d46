// Single-threaded stand-ins for the sleeping reader/writer lock and the wait
// queue the resource trees use.

#include <kovra/dump_stack.h>
#include <kovra/sched.h>
#include <kovra/spinlock.h>
#include <kovra/wait.h>

void rt_read_lock(rwlock_t *) KOVRA_NO_TSA {}
void rt_read_unlock(rwlock_t *) KOVRA_NO_TSA {}
void rt_write_lock(rwlock_t *) KOVRA_NO_TSA {}
void rt_write_unlock(rwlock_t *) KOVRA_NO_TSA {}
void __init_waitqueue_head(waitqueue_head *, const char *, void *) {}
void prepare_to_wait(waitqueue_head *, wait_entry *, int) {}
void finish_wait(waitqueue_head *, wait_entry *) {}
int __wake_up(waitqueue_head *, unsigned int, int, void *) { return 0; }
extern "C" void schedule() {}
task_struct *get_current() { return nullptr; }
bool slab_is_available() { return true; }
