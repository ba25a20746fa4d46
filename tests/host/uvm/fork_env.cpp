// Stand-ins for what the address-space lifecycle code links against but
// the fork tests never reach: the task list, exit notifications, deferred
// work and file references.

#include <kovra/completion.h>
#include <kovra/fs.h>
#include <kovra/futex.h>
#include <kovra/panic.h>
#include <kovra/pid.h>
#include <kovra/sched.h>
#include <kovra/uaccess.h>
#include <kovra/workqueue.h>

task_struct init_task;
DEFINE_RWLOCK(tasklist_lock);

void rt_read_lock(rwlock_t *) KOVRA_NO_TSA {}
void rt_read_unlock(rwlock_t *) KOVRA_NO_TSA {}
void complete(completion *) {}
void fput(file *) {}
bool schedule_work(work_item *) { return false; }
unsigned long copy_to_user(void __user *, const void *, unsigned long n) { return n; }
bool __fatal_signal_pending(task_struct *) { return false; }
void add_taint(unsigned int, lockdep_ok) {}
int futex_wake(u32 __user *, unsigned int, int, u32) { return 0; }
