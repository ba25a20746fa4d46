// The address-space accounting stand-ins (see acct_env.h) and the lock and
// cache-maintenance stand-ins the mapping code links against.

#include "acct_env.h"

#include <kovra/cred.h>
#include <kovra/mm.h>
#include <kovra/mman.h>
#include <kovra/moduleparam.h>
#include <kovra/rwsem.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/security.h>

// ---- The mmap lock: a reader-writer spin lock on the readers word ----
// (0 free, n > 0 readers, -1 one writer).

namespace {

bool cas(rwsem *sem, int old, int nv)
{
    return __atomic_compare_exchange_n(&sem->rwbase.readers, &old, nv, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

bool try_read(rwsem *sem)
{
    const int v = __atomic_load_n(&sem->rwbase.readers, __ATOMIC_RELAXED);
    return v >= 0 && cas(sem, v, v + 1);
}

bool try_write(rwsem *sem) { return cas(sem, 0, -1); }

void store(rwsem *sem, int v) { __atomic_store_n(&sem->rwbase.readers, v, __ATOMIC_RELEASE); }

} // namespace

void acct_setup_once();

// Every address space starts here before its first mapping: a good moment
// to set the accounting up (static constructors run in no useful order).
void __init_rwsem(rwsem *sem, const char *, void *)
{
    sem->rwbase.readers = 0;
    acct_setup_once();
}
void down_read(rwsem *sem) KOVRA_NO_TSA
{
    while (!try_read(sem)) {
    }
}
int down_read_killable(rwsem *sem) KOVRA_NO_TSA
{
    down_read(sem);
    return 0;
}
int down_read_trylock(rwsem *sem) KOVRA_NO_TSA { return try_read(sem); }
void up_read(rwsem *sem) KOVRA_NO_TSA { __atomic_fetch_sub(&sem->rwbase.readers, 1, __ATOMIC_RELEASE); }
void down_write(rwsem *sem) KOVRA_NO_TSA
{
    while (!try_write(sem)) {
    }
}
int down_write_killable(rwsem *sem) KOVRA_NO_TSA
{
    down_write(sem);
    return 0;
}
int down_write_trylock(rwsem *sem) KOVRA_NO_TSA { return try_write(sem); }
void up_write(rwsem *sem) KOVRA_NO_TSA { store(sem, 0); }
void downgrade_write(rwsem *sem) KOVRA_NO_TSA { store(sem, 1); }

// ---- Commit charge, limits and capabilities ----

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 0; // every change goes straight to the total
long acct_commit_limit = __LONG_MAX__;
bool acct_capable = true;

namespace {

group_signal_state acct_signal;

bool acct_ready;

} // namespace

void acct_setup_once()
{
    if (acct_ready)
        return;
    acct_ready = true;
    percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
    acct_reset();
}

long acct_committed() { return static_cast<long>(percpu_counter_sum(&vm_committed_as)); }

void acct_set_rlimit(unsigned int resource, unsigned long cur, unsigned long max)
{
    acct_signal.rlim[resource] = {cur, max};
}

void acct_reset()
{
    for (rlimit &r : acct_signal.rlim)
        r = {RLIM_INFINITY, RLIM_INFINITY};
    get_current()->signal = &acct_signal;
    acct_commit_limit = __LONG_MAX__;
    acct_capable = true;
}

int __vm_enough_memory(mm_struct *, long pages, int)
{
    vm_acct_memory(pages);
    if (acct_committed() <= acct_commit_limit)
        return 0;
    vm_unacct_memory(pages);
    return -ENOMEM;
}

bool security_vm_enough_memory_admin(mm_struct *, long) { return true; }
bool capable(int) { return acct_capable; }

// ---- The rest ----

void flush_dcache_page(struct page *) {}

int param_set_bool(const char *, const kernel_param *) { return 0; }
int param_get_bool(char *, const kernel_param *) { return 0; }
const param_ops param_ops_bool = {};
