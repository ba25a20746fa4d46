// Reference-counted lists. A node's count is one for the list plus one per
// walker standing on it; the node leaves the list when the count reaches
// zero, which for a deleted node under a walker is when the walker moves on.

#include <kovra/klist.h>
#ifndef KOVRA_HOST
#include <kovra/sched.h>
#endif

#include "trees_warn.h"

namespace {

constexpr unsigned long KNODE_DEAD = 1;

struct klist_waiter {
    list_head list;
    klist_node *node;
    void *process;
    int woken;
};

DEFINE_SPINLOCK(klist_remove_lock);
LIST_HEAD(klist_remove_waiters);

unsigned long owner_word(const klist_node *n)
{
    return reinterpret_cast<unsigned long>(n->n_klist);
}

klist *knode_klist(const klist_node *n)
{
    return reinterpret_cast<klist *>(owner_word(n) & ~KNODE_DEAD);
}

bool knode_dead(const klist_node *n)
{
    return owner_word(n) & KNODE_DEAD;
}

void knode_set_klist(klist_node *n, klist *k)
{
    n->n_klist = k;
    // No node starts its life dead.
    TREES_WARN_ON(knode_dead(n), "klist: node starts dead");
}

void knode_kill(klist_node *n)
{
    TREES_WARN_ON(knode_dead(n), "klist: node deleted twice");
    n->n_klist = reinterpret_cast<void *>(owner_word(n) | KNODE_DEAD);
}

klist_node *to_klist_node(list_head *l)
{
    return container_of(l, &klist_node::n_node);
}

bool atomic_inc_not_zero_local(atomic_t *v)
{
    int c = atomic_read(v);
    do {
        if (!c)
            return false;
    } while (!atomic_try_cmpxchg(v, &c, c + 1));
    return true;
}

void knode_get(klist_node *n)
{
    TREES_WARN_ON(atomic_fetch_add(1, &n->n_ref) == 0, "klist: reference taken on a released node");
}

void klist_node_init(klist *k, klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    atomic_set(&n->n_ref, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// Drops one reference under the list lock. On release the node is unlinked
// and its removal waiters are moved to `waiters`, to be woken only once the
// caller is done with the node: a woken waiter may free it at once.
bool klist_dec_and_del(klist_node *n, list_head *waiters)
{
    if (!atomic_dec_and_test(&n->n_ref))
        return false;
    TREES_WARN_ON(!knode_dead(n), "klist: released node was not deleted");
    list_del(&n->n_node);
    {
        spin_guard g(&klist_remove_lock);
        for (klist_waiter &w : list_entries(&klist_remove_waiters, &klist_waiter::list)) {
            if (w.node == n)
                list_move_tail(&w.list, waiters);
        }
    }
    knode_set_klist(n, nullptr);
    return true;
}

void wake_waiters(list_head *waiters)
{
    for (klist_waiter &w : list_entries(waiters, &klist_waiter::list)) {
        // The record lives on the waiter's stack: the store of woken is the
        // last touch.
        __atomic_store_n(&w.woken, 1, __ATOMIC_RELEASE);
    }
}

// Drop a reference, as a deletion (kill) or as a walker stepping off. The
// put callback and the wake-ups run after the lock is released.
void klist_put(klist_node *n, bool kill)
{
    klist *k = knode_klist(n);
    void (*put)(klist_node *) = k->put;
    LIST_HEAD(waiters);
    bool released;
    {
        spin_guard g(&k->k_lock);
        if (kill)
            knode_kill(n);
        released = klist_dec_and_del(n, &waiters);
    }
    if (released) {
        if (put)
            put(n);
        wake_waiters(&waiters);
    }
}

void cpu_relax_local()
{
#if defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#elif defined(__x86_64__)
    __builtin_ia32_pause();
#else
    barrier();
#endif
}

template <bool Forward>
klist_node *klist_step(klist_iter *i)
{
    klist *k = i->i_klist;
    void (*put)(klist_node *) = k->put;
    klist_node *last = i->i_cur, *next;
    LIST_HEAD(waiters);
    bool released = false;
    {
        spin_guard g(&k->k_lock);
        if (last) {
            next = to_klist_node(Forward ? last->n_node.next : last->n_node.prev);
            released = klist_dec_and_del(last, &waiters);
        } else {
            next = to_klist_node(Forward ? k->k_list.next : k->k_list.prev);
        }
        i->i_cur = nullptr;
        while (&next->n_node != &k->k_list) {
            if (likely(!knode_dead(next))) {
                knode_get(next);
                i->i_cur = next;
                break;
            }
            next = to_klist_node(Forward ? next->n_node.next : next->n_node.prev);
        }
    }
    if (released) {
        if (put)
            put(last);
        wake_waiters(&waiters);
    }
    return i->i_cur;
}

} // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(klist_node *n, klist *k)
{
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(klist_node *n, klist_node *pos)
{
    klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(klist_node *n)
{
    klist_put(n, true);
}

// Waits until every walker has stepped off the node. There is no scheduler
// to sleep in yet, so the wait polls the flag the releasing side sets.
void klist_remove(klist_node *n)
{
    klist_waiter waiter;
    waiter.node = n;
#ifndef KOVRA_HOST
    waiter.process = current;
#else
    waiter.process = nullptr;
#endif
    waiter.woken = 0;
    {
        spin_guard g(&klist_remove_lock);
        list_add(&waiter.list, &klist_remove_waiters);
    }
    klist_del(n);
    while (!__atomic_load_n(&waiter.woken, __ATOMIC_ACQUIRE))
        cpu_relax_local();
}

bool klist_node_attached(klist_node *n)
{
    return n->n_klist != nullptr;
}

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (n && atomic_inc_not_zero_local(&n->n_ref))
        i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i)
{
    klist_iter_init_node(k, i, nullptr);
}

void klist_iter_exit(klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

klist_node *klist_next(klist_iter *i)
{
    return klist_step<true>(i);
}

klist_node *klist_prev(klist_iter *i)
{
    return klist_step<false>(i);
}
