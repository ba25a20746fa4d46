// Stand-ins for the services the log, console, panic and parameter code
// call: a current task and interrupt mask per host thread, spinning locks,
// a settable clock, malloc-backed allocation.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "printk_env.h"
#include <kovra/list.h>
#include <kovra/ratelimit.h>
#include <kovra/reboot.h>
#include <kovra/sched.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <asm/irqflags.h>

namespace {

thread_local task_struct host_task{};
thread_local unsigned long host_daif;
std::atomic<u64> host_clock_ns;

void spin_wait(u32 *word)
{
    u32 expected = 0;
    while (!__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
        expected = 0;
        std::this_thread::yield();
    }
}

bool spin_try(u32 *word)
{
    u32 expected = 0;
    return __atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void spin_release(u32 *word)
{
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

} // namespace

task_struct *get_current()
{
    return &host_task;
}

unsigned long arch_local_save_flags()
{
    return host_daif;
}
void arch_local_irq_restore(unsigned long flags)
{
    host_daif = flags;
}
void arch_local_irq_enable()
{
    host_daif &= ~0x80UL;
}
void arch_local_irq_disable()
{
    host_daif |= 0x80UL;
}

unsigned int raw_smp_processor_id()
{
    return host_task.thread_info.cpu;
}

void test_set_task(int pid, unsigned int cpu)
{
    host_task.pid = pid;
    host_task.thread_info.cpu = cpu;
}

void test_set_clock(u64 ns)
{
    host_clock_ns = ns;
}

u64 sched_clock()
{
    return host_clock_ns.load();
}

void raw_spin_lock_init(raw_spinlock_t *lock) { lock->val = 0; }
void raw_spin_lock(raw_spinlock_t *lock) KOVRA_NO_TSA { spin_wait(&lock->val); }
bool raw_spin_trylock(raw_spinlock_t *lock) KOVRA_NO_TSA { return spin_try(&lock->val); }
void raw_spin_unlock(raw_spinlock_t *lock) KOVRA_NO_TSA { spin_release(&lock->val); }
unsigned long raw_spin_lock_irqsave(raw_spinlock_t *lock) KOVRA_NO_TSA
{
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(lock);
    return flags;
}
void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) KOVRA_NO_TSA
{
    raw_spin_unlock(lock);
    arch_local_irq_restore(flags);
}
void spin_lock_init(spinlock_t *lock) { lock->wait_lock.val = 0; }
void spin_lock(spinlock_t *lock) KOVRA_NO_TSA { spin_wait(&lock->wait_lock.val); }
void spin_unlock(spinlock_t *lock) KOVRA_NO_TSA { spin_release(&lock->wait_lock.val); }
void mutex_init(struct mutex *lock) { lock->wait_lock.val = 0; }
void mutex_lock(struct mutex *lock) KOVRA_NO_TSA { spin_wait(&lock->wait_lock.val); }
bool mutex_trylock(struct mutex *lock) KOVRA_NO_TSA { return spin_try(&lock->wait_lock.val); }
void mutex_unlock(struct mutex *lock) KOVRA_NO_TSA { spin_release(&lock->wait_lock.val); }

extern "C" void preempt_schedule() {}

volatile unsigned long jiffies;
unsigned long __msecs_to_jiffies(unsigned int m)
{
    return m / 4;
}
int ___ratelimit(ratelimit_window *, const char *)
{
    return 1;
}

bool slab_is_available()
{
    return true;
}
void *kmalloc(size_t size, gfp_t)
{
    return std::malloc(size);
}
void kfree(const void *p)
{
    std::free(const_cast<void *>(p));
}

bool __list_add_valid(list_head *, list_head *, list_head *)
{
    return true;
}
bool __list_del_entry_valid(list_head *)
{
    return true;
}

int system_state;
reboot_mode reboot_mode_setting;
int dump_stack_calls;

void dump_stack()
{
    dump_stack_calls++;
}
void __show_regs(pt_regs *) {}
// One CPU on the host: nothing to stop.
void smp_send_stop() {}

void machine_restart(const char *)
{
    static const char msg[] = "[machine restart]\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(0);
}

// The log device's readers are not sleeping in these tests; a caller may
// grant or refuse the syslog capabilities.
void wake_up_log_readers() {}
bool test_capable = true;
bool capable(int) { return test_capable; }
