// Credential records: copy, edit, commit. A committed record is shared and
// never changes again; the last reference frees it after a grace period so
// that RCU readers of another task's ids never see it go.

#include <kovra/cred.h>

#include <kovra/binfmts.h>
#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/pid.h>
#include <kovra/sched.h>
#include <kovra/sched_task.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>

group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

cred init_cred = {
    .usage = {4},
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = 0,
    .cap_permitted = CAP_VALID_MASK,
    .cap_effective = CAP_VALID_MASK,
    .cap_bset = CAP_VALID_MASK,
    .cap_ambient = 0,
    .group_info = &init_groups,
    .non_rcu = 0,
    .rcu = {},
};

namespace {

kmem_cache *cred_jar;
DEFINE_MUTEX(cred_jar_mutex);

kmem_cache *jar()
{
    kmem_cache *c = __atomic_load_n(&cred_jar, __ATOMIC_ACQUIRE);
    if (likely(c))
        return c;
    mutex_guard g(&cred_jar_mutex);
    if (!cred_jar)
        __atomic_store_n(&cred_jar,
                         kmem_cache_create("cred_jar", sizeof(cred), 0,
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr),
                         __ATOMIC_RELEASE);
    return cred_jar;
}

// A task whose pointers were never set runs with the initial credentials,
// which nobody holds a counted reference to.
const cred *objective_of(const task_struct *t)
{
    const cred *c = rcu_dereference(t->real_cred);
    return c ? c : &init_cred;
}

void put_cred_rcu(rcu_callback *rcu)
{
    cred *c = container_of(rcu, &cred::rcu);
    if (atomic_long_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", c, atomic_long_read(&c->usage));
    if (c->group_info)
        put_group_info(c->group_info);
    kmem_cache_free(jar(), c);
}

void put_counted(const cred *c)
{
    if (c)
        put_cred(c);
}

// A task record copied without taking credential references still points
// at the copied task's records; those pointers hold no count.
bool holds_references(const task_struct *t)
{
    return t->cred_refs_owner == t;
}

// Whether some task uses c through pointers that hold no count: its owner
// must then keep its own references alive for it.
bool borrowed_elsewhere(const cred *c)
{
    rcu_read_guard rcu;
    read_lock(&tasklist_lock);
    bool found = false;
    task_struct *p;
    for_each_process(p) {
        for (task_struct &t : list_entries(&p->signal->thread_head, &task_struct::thread_node)) {
            if (!holds_references(&t) && (t.real_cred == c || t.cred == c)) {
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    read_unlock(&tasklist_lock);
    return found;
}

bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
    return !(a & ~set);
}

} // namespace

void cred_init()
{
    jar();
}

const cred *current_cred()
{
    const cred *c = current->cred;
    return c ? c : &init_cred;
}

void __put_cred(cred *c)
{
    BUG_ON(atomic_long_read(&c->usage) != 0);
    BUG_ON(c == &init_cred);
    BUG_ON(c == current->cred || c == current->real_cred);
    if (c->non_rcu)
        put_cred_rcu(&c->rcu);
    else
        call_rcu(&c->rcu, put_cred_rcu);
}

cred *prepare_creds()
{
    cred *nw = static_cast<cred *>(kmem_cache_alloc(jar(), GFP_KERNEL));
    if (!nw)
        return nullptr;
    memcpy(nw, current_cred(), sizeof(*nw));
    nw->non_rcu = 0;
    atomic_long_set(&nw->usage, 1);
    get_group_info(nw->group_info);
    return nw;
}

// An executed program keeps no saved or file-system ids of its own: they
// follow the effective ones.
cred *prepare_exec_creds()
{
    cred *nw = prepare_creds();
    if (!nw)
        return nullptr;
    nw->suid = nw->fsuid = nw->euid;
    nw->sgid = nw->fsgid = nw->egid;
    return nw;
}

void abort_creds(cred *nw)
{
    BUG_ON(atomic_long_read(&nw->usage) < 1);
    put_cred(nw);
}

const cred *get_task_cred(task_struct *task)
{
    rcu_read_guard rcu;
    for (;;) {
        const cred *c = objective_of(task);
        long n = atomic_long_read(&c->usage);
        // A record whose count already reached zero is on its way out: the
        // task has published a newer one, read again.
        while (n > 0) {
            if (atomic_long_try_cmpxchg(&const_cast<cred *>(c)->usage, &n, n + 1))
                return c;
        }
    }
}

int commit_creds(cred *nw)
{
    task_struct *task = current;
    const cred *old_real = task->real_cred;
    const cred *old = current_cred();

    BUG_ON(task->cred != old_real);
    BUG_ON(atomic_long_read(&nw->usage) < 1);

    nw->non_rcu = 0;
    get_new_cred(nw);

    if (old->euid != nw->euid || old->egid != nw->egid || old->fsuid != nw->fsuid ||
        old->fsgid != nw->fsgid || !cap_issubset(nw->cap_permitted, old->cap_permitted)) {
        // A core dump or a parent-death signal could leak what the new
        // identity may see to whoever watched the old one.
        if (task->mm)
            set_dumpable(task->mm, suid_dumpable);
        task->user_dumpable = suid_dumpable == 1;
        task->parent_death_signal = 0;
        smp_wmb();
    }

    const bool counted = holds_references(task);
    __atomic_store_n(&task->real_cred, nw, __ATOMIC_RELEASE);
    __atomic_store_n(&task->cred, nw, __ATOMIC_RELEASE);
    task->cred_refs_owner = task;

    // References we never took are not ours to drop; ours stay while a
    // copied task still borrows the record.
    if (counted && old_real && !borrowed_elsewhere(old_real)) {
        put_cred(old_real);
        put_cred(old_real);
    }
    return 0;
}

int copy_creds(task_struct *p, u64 clone_flags)
{
    // The child still carries the parent's pointers, without references.
    p->real_cred = nullptr;
    p->cred = nullptr;
    p->cred_refs_owner = p;
    const cred *parent = current_cred();
    if (clone_flags & CLONE_THREAD) {
        if (parent != &init_cred) {
            get_cred(parent);
            get_cred(parent);
            p->real_cred = p->cred = parent;
        }
        return 0;
    }
    if (parent == &init_cred)
        return 0;
    cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    get_new_cred(nw);
    p->real_cred = p->cred = nw;
    return 0;
}

void exit_creds(task_struct *tsk)
{
    const cred *real = tsk->real_cred;
    const cred *subj = tsk->cred;
    const bool counted = holds_references(tsk);
    tsk->real_cred = nullptr;
    tsk->cred = nullptr;
    if (counted && !(real && borrowed_elsewhere(real))) {
        put_counted(real);
        put_counted(subj);
    }
}

int cred_fscmp(const cred *a, const cred *b)
{
    if (a == b)
        return 0;
    if (a->fsuid != b->fsuid)
        return a->fsuid < b->fsuid ? -1 : 1;
    if (a->fsgid != b->fsgid)
        return a->fsgid < b->fsgid ? -1 : 1;
    const group_info *ga = a->group_info, *gb = b->group_info;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups != gb->ngroups)
        return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++)
        if (ga->gid[i] != gb->gid[i])
            return ga->gid[i] < gb->gid[i] ? -1 : 1;
    return 0;
}
