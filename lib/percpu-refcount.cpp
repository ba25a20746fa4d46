// Mode switches of per-CPU reference counts. Going atomic waits one RCU
// grace period so that no CPU can still be using its per-CPU counter when
// the counters are summed into the atomic count.

#include <kovra/percpu-refcount.h>
#include <kovra/errno.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>

#include <kovra/bug.h>
#include <kovra/printk.h>

#define PERCPU_REF_PREFIX "percpu_refcount"

static DEFINE_SPINLOCK(pref_mode_lock);
static atomic_t underflows;

static unsigned long *percpu_count_ptr(percpu_ref *ref)
{
    return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
    auto *percpu = static_cast<unsigned long *>(__alloc_percpu_gfp(sizeof(unsigned long), alignof(unsigned long), gfp));
    if (!percpu) {
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    auto *data = static_cast<percpu_ref_state *>(kzalloc(sizeof(percpu_ref_state), gfp));
    if (!data) {
        free_percpu(percpu);
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }
    ref->percpu_count_ptr = reinterpret_cast<unsigned long>(percpu);
    data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

    unsigned long start_count = 0;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        data->allow_reinit = true;
    } else {
        start_count += PERCPU_COUNT_BIAS;
    }
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++;

    atomic_long_set(&data->count, static_cast<long>(start_count));
    data->release = release;
    data->confirm_switch = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

static void __percpu_ref_exit(percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    if (percpu_count) {
        // Freeing the counters under a switch in progress would pull them
        // from under the grace-period callback.
        WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
        free_percpu(percpu_count);
        WRITE_ONCE(ref->percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
    }
}

void percpu_ref_exit(percpu_ref *ref)
{
    __percpu_ref_exit(ref);
    percpu_ref_state *data = ref->data;
    if (!data)
        return;
    {
        spin_guard g(&pref_mode_lock);
        ref->percpu_count_ptr |= static_cast<unsigned long>(atomic_long_read(&data->count))
                                 << __PERCPU_REF_FLAG_BITS;
        ref->data = nullptr;
    }
    kfree(data);
}

static void percpu_ref_noop_confirm_switch(percpu_ref *) {}

static void percpu_ref_switch_to_atomic_rcu(rcu_callback *rcu)
{
    percpu_ref_state *data = container_of(rcu, &percpu_ref_state::rcu);
    percpu_ref *ref = data->ref;
    unsigned long *percpu_count = percpu_count_ptr(ref);
    unsigned long count = 0;
    int cpu;

    for_each_possible_cpu(cpu)
        count += __atomic_load_n(per_cpu_ptr(percpu_count, cpu), __ATOMIC_RELAXED);

    // Summing first and adding (sum - bias) in one step keeps the atomic
    // count from touching zero while the per-CPU references move over.
    const long result = atomic_long_add_return(static_cast<long>(count - PERCPU_COUNT_BIAS), &data->count);
    if (WARN_ONCE(result <= 0, "percpu ref (%p) <= 0 (%ld) after switching to atomic",
                  reinterpret_cast<void *>(data->release), result)) {
        if (atomic_inc_return(&underflows) <= 3) {
            printk(KERN_ERR "%s: %s(): percpu_ref underflow", PERCPU_REF_PREFIX,
                   "percpu_ref_switch_to_atomic_rcu");
            printk(KERN_ERR "percpu_ref_state %p: count %ld release %p confirm %p\n",
                   static_cast<void *>(data), atomic_long_read(&data->count),
                   reinterpret_cast<void *>(data->release),
                   reinterpret_cast<void *>(data->confirm_switch));
        }
    }

    data->confirm_switch(ref);
    // Waiters poll for the end of the switch; publish it after the confirm.
    __atomic_store_n(&data->confirm_switch, nullptr, __ATOMIC_RELEASE);
    if (!data->allow_reinit)
        __percpu_ref_exit(ref);
    percpu_ref_put(ref);
}

static void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }
    WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_ATOMIC);
    // A non-null callback is what marks a switch as in progress.
    ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
    percpu_ref_get(ref);
    call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    int cpu;

    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    // Checked before the storage: a ref not allowed back to per-CPU mode
    // has freed its counters, and asking is a warning, not a crash.
    if (WARN_ON_ONCE(!ref->data->allow_reinit))
        return;
    BUG_ON(!percpu_count);

    atomic_long_add(static_cast<long>(PERCPU_COUNT_BIAS), &ref->data->count);
    for_each_possible_cpu(cpu)
        __atomic_store_n(per_cpu_ptr(percpu_count, cpu), 0ul, __ATOMIC_RELAXED);
    // The zeroed counters must be seen before the mode that uses them.
    smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Without a wait queue yet, a caller that finds a switch in progress drops
// the lock and polls for its end.
static void wait_for_switch_end(percpu_ref *ref) KOVRA_REQUIRES(pref_mode_lock)
{
    while (__atomic_load_n(&ref->data->confirm_switch, __ATOMIC_ACQUIRE)) {
        spin_unlock(&pref_mode_lock);
        while (__atomic_load_n(&ref->data->confirm_switch, __ATOMIC_ACQUIRE))
            barrier();
        spin_lock(&pref_mode_lock);
    }
}

static void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t *confirm_switch)
    KOVRA_REQUIRES(pref_mode_lock)
{
    wait_for_switch_end(ref);
    if (ref->data->force_atomic || percpu_ref_is_dying(ref))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    spin_guard g(&pref_mode_lock);
    ref->data->force_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    while (__atomic_load_n(&ref->data->confirm_switch, __ATOMIC_ACQUIRE))
        barrier();
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
    spin_guard g(&pref_mode_lock);
    ref->data->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    {
        spin_guard g(&pref_mode_lock);
        WARN(percpu_ref_is_dying(ref), "%s called more than once on %p!", "percpu_ref_kill_and_confirm",
             reinterpret_cast<void *>(ref->data->release));
        WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_DEAD);
        __percpu_ref_switch_mode(ref, confirm_kill);
    }
    // The initial reference goes only after the lock: it may be the last.
    percpu_ref_put(ref);
}

bool percpu_ref_is_zero(percpu_ref *ref)
{
    unsigned long *percpu_count;
    if (__ref_is_percpu(ref, &percpu_count))
        return false;
    spin_guard g(&pref_mode_lock);
    long count;
    if (ref->data)
        count = atomic_long_read(&ref->data->count);
    else
        count = static_cast<long>(ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS);
    return count == 0;
}

void percpu_ref_resurrect(percpu_ref *ref)
{
    unsigned long *percpu_count;
    spin_guard g(&pref_mode_lock);
    WARN_ON_ONCE(!percpu_ref_is_dying(ref));
    WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
    WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~static_cast<unsigned long>(__PERCPU_REF_DEAD));
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr);
}

void percpu_ref_reinit(percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}
