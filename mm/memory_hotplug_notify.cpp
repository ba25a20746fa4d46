// The memory hot-plug notifier chain: subsystems that keep per-node or
// per-range state hear about blocks going online or offline, and may refuse.

#include <kovra/init.h>
#include <kovra/memory.h>
#include <kovra/mman.h>
#include <kovra/rwsem.h>

namespace {

DECLARE_RWSEM(memory_chain_sem);
struct notifier_block *memory_chain KOVRA_GUARDED_BY(memory_chain_sem);

} // namespace

int register_memory_notifier(struct notifier_block *nb)
{
    down_write(&memory_chain_sem);
    struct notifier_block **nl = &memory_chain;
    while (*nl && (*nl)->priority >= nb->priority)
        nl = &(*nl)->next;
    nb->next = *nl;
    *nl = nb;
    up_write(&memory_chain_sem);
    return 0;
}

void unregister_memory_notifier(struct notifier_block *nb)
{
    down_write(&memory_chain_sem);
    for (struct notifier_block **nl = &memory_chain; *nl; nl = &(*nl)->next) {
        if (*nl == nb) {
            *nl = nb->next;
            break;
        }
    }
    up_write(&memory_chain_sem);
}

int memory_notify(unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    down_read(&memory_chain_sem);
    for (struct notifier_block *nb = memory_chain; nb; nb = nb->next) {
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    up_read(&memory_chain_sem);
    return ret;
}

// The committed-memory counter's per-CPU batch follows the amount of RAM.
namespace {

int mm_compute_batch_notifier(struct notifier_block *, unsigned long action, void *)
{
    if (action == MEM_ONLINE || action == MEM_OFFLINE)
        mm_compute_batch(sysctl_overcommit_memory);
    return NOTIFY_OK;
}

struct notifier_block compute_batch_nb = {mm_compute_batch_notifier, nullptr, 10};

} // namespace

extern "C" int mm_compute_batch_init()
{
    mm_compute_batch(sysctl_overcommit_memory);
    return register_memory_notifier(&compute_batch_nb);
}
device_initcall(mm_compute_batch_init);
