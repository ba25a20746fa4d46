// Wait queues and wake functions.

#include <kovra/wait.h>

#include <kovra/atomic.h>
#include <kovra/bug.h>

void __init_waitqueue_head(waitqueue_head *wq_head, const char *, void *)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

// Ordinary entries go in front of all others, but behind the priority ones.
static void __add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry) KOVRA_REQUIRES(wq_head->lock)
{
    list_head *head = &wq_head->head;
    for (list_head *pos = wq_head->head.next; pos != &wq_head->head; pos = pos->next) {
        if (!(list_entry(pos, wait_entry, entry)->flags & WQ_FLAG_PRIORITY))
            break;
        head = pos;
    }
    list_add(&wq_entry->entry, head);
}

static void __add_wait_queue_entry_tail(waitqueue_head *wq_head, wait_entry *wq_entry)
    KOVRA_REQUIRES(wq_head->lock)
{
    list_add_tail(&wq_entry->entry, &wq_head->head);
}

void add_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_guard g(&wq_head->lock);
    __add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_guard g(&wq_head->lock);
    __add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(waitqueue_head *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    spin_guard g(&wq_head->lock);
    __add_wait_queue(wq_head, wq_entry);
}

void remove_wait_queue(waitqueue_head *wq_head, wait_entry *wq_entry)
{
    spin_guard g(&wq_head->lock);
    list_del(&wq_entry->entry);
}

// The walk. Returns what is left of the exclusive budget; a bookmark lets a
// long walk hand the lock back and resume where it stopped.
static int __wake_up_common(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                            void *key, wait_entry *bookmark) KOVRA_REQUIRES(wq_head->lock)
{
    wait_entry *curr;
    int cnt = 0;

    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        curr = list_entry(bookmark->entry.next, wait_entry, entry);
        list_del(&bookmark->entry);
        bookmark->flags = 0;
    } else {
        curr = list_first_entry(&wq_head->head, wait_entry, entry);
    }

    while (&curr->entry != &wq_head->head) {
        wait_entry *next = list_entry(curr->entry.next, wait_entry, entry);
        const unsigned int flags = curr->flags;
        if (flags & WQ_FLAG_BOOKMARK) {
            curr = next;
            continue;
        }
        const int ret = curr->func(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && &next->entry != &wq_head->head) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            list_add_tail(&bookmark->entry, &next->entry);
            break;
        }
        curr = next;
    }
    return nr_exclusive;
}

static int __wake_up_common_lock(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                                 void *key)
{
    wait_entry bookmark;
    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    INIT_LIST_HEAD(&bookmark.entry);

    const int nr = nr_exclusive;
    int remaining;
    {
        spin_guard g(&wq_head->lock);
        remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key, &bookmark);
    }
    while (bookmark.flags & WQ_FLAG_BOOKMARK) {
        spin_guard g(&wq_head->lock);
        remaining = __wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
    }
    return nr - remaining;
}

int __wake_up(waitqueue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(waitqueue_head *wq_head, unsigned int mode, int nr)
{
    __wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_locked_key_bookmark(waitqueue_head *wq_head, unsigned int mode, void *key, wait_entry *bookmark)
{
    __wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_sync_key(waitqueue_head *wq_head, unsigned int mode, void *key)
{
    if (unlikely(!wq_head))
        return;
    __wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(waitqueue_head *wq_head, unsigned int mode)
{
    __wake_up_sync_key(wq_head, mode, nullptr);
}

void __wake_up_pollfree(waitqueue_head *wq_head)
{
    __wake_up(wq_head, TASK_NORMAL, 0, reinterpret_cast<void *>(static_cast<unsigned long>(POLLFREE_KEY)));
    WARN_ON_ONCE(waitqueue_active(wq_head));
}

// ---- Sleeping ----

void init_wait_entry(wait_entry *wq_entry, int flags)
{
    wq_entry->flags = flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

void prepare_to_wait(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_guard g(&wq_head->lock);
    if (list_empty(&wq_entry->entry))
        __add_wait_queue(wq_head, wq_entry);
    set_current_state(state);
}

bool prepare_to_wait_exclusive(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
    bool was_empty = false;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_guard g(&wq_head->lock);
    if (list_empty(&wq_entry->entry)) {
        was_empty = list_empty(&wq_head->head);
        __add_wait_queue_entry_tail(wq_head, wq_entry);
    }
    set_current_state(state);
    return was_empty;
}

long prepare_to_wait_event(waitqueue_head *wq_head, wait_entry *wq_entry, int state)
{
    spin_guard g(&wq_head->lock);
    if (signal_pending_state(state, current)) {
        // The waker may have dequeued us already and counted us as woken
        // (exclusive): leave the entry unlinked either way.
        list_del_init(&wq_entry->entry);
        return -ERESTARTSYS;
    }
    if (list_empty(&wq_entry->entry)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            __add_wait_queue_entry_tail(wq_head, wq_entry);
        else
            __add_wait_queue(wq_head, wq_entry);
    }
    set_current_state(state);
    return 0;
}

// Empty by a test that cannot see a half-reinitialised link: next (read
// with acquire) pairs with autoremove_wake_function's release store.
static bool list_empty_careful(const list_head *head)
{
    list_head *next = smp_load_acquire(const_cast<list_head **>(&head->next));
    return next == head && next == head->prev;
}

void finish_wait(waitqueue_head *wq_head, wait_entry *wq_entry)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty_careful(&wq_entry->entry)) {
        spin_guard g(&wq_head->lock);
        list_del_init(&wq_entry->entry);
    }
}

int do_wait_intr(waitqueue_head *wq_head, wait_entry *wait)
{
    if (list_empty(&wait->entry))
        __add_wait_queue_entry_tail(wq_head, wait);
    set_current_state(TASK_INTERRUPTIBLE);
    if (READ_ONCE(current->thread_info.flags) & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL)))
        return -ERESTARTSYS;
    spin_unlock(&wq_head->lock);
    schedule();
    spin_lock(&wq_head->lock);
    return 0;
}

int do_wait_intr_irq(waitqueue_head *wq_head, wait_entry *wait)
{
    return do_wait_intr(wq_head, wait);
}

// ---- Wake functions ----

int default_wake_function(wait_entry *curr, unsigned int mode, int wake_flags, void *)
{
    WARN_ON_ONCE(wake_flags & ~WF_SYNC);
    return try_to_wake_up(static_cast<task_struct *>(curr->private_), mode, wake_flags);
}

int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
    const int ret = default_wake_function(wq_entry, mode, sync, key);
    if (ret) {
        list_del(&wq_entry->entry);
        wq_entry->entry.prev = &wq_entry->entry;
        smp_store_release(&wq_entry->entry.next, &wq_entry->entry);
    }
    return ret;
}

bool kthread_should_stop();

static bool is_kthread_should_stop()
{
    return (current->flags & PF_KTHREAD) && kthread_should_stop();
}

long wait_woken(wait_entry *wq_entry, unsigned int mode, long timeout)
{
    set_current_state(mode);
    if (!(wq_entry->flags & WQ_FLAG_WOKEN) && !is_kthread_should_stop())
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // Pairs with the barrier in woken_wake_function: a wake-up between the
    // caller's condition test and this sleep is never lost.
    __atomic_fetch_and(&wq_entry->flags, ~static_cast<unsigned int>(WQ_FLAG_WOKEN), __ATOMIC_SEQ_CST);
    return timeout;
}

int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
    smp_mb();
    __atomic_fetch_or(&wq_entry->flags, static_cast<unsigned int>(WQ_FLAG_WOKEN), __ATOMIC_SEQ_CST);
    return default_wake_function(wq_entry, mode, sync, key);
}
