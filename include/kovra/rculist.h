// Lists that readers walk under RCU while one writer at a time changes them.
#pragma once

#include <kovra/list.h>

// The new entry is complete before readers can reach it.
static inline void list_add_tail_rcu(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    if (!__list_add_valid(n, prev, head))
        return;
    n->next = head;
    n->prev = prev;
    __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    head->prev = n;
}

// Readers may still be on the entry: its next link stays valid until a
// grace period has passed.
static inline void list_del_rcu(list_head *entry)
{
    if (!__list_del_entry_valid(entry))
        return;
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
    entry->prev = LIST_POISON2;
}

// Range over the records of a list under the RCU read lock.
template <typename T>
class list_entries_rcu {
public:
    list_entries_rcu(list_head *head, list_head T::*member) : head_(head), member_(member) {}

    class iterator {
    public:
        iterator(list_head *pos, list_head T::*member) : pos_(pos), member_(member) {}
        T &operator*() const { return *container_of(pos_, member_); }
        iterator &operator++()
        {
            pos_ = __atomic_load_n(&pos_->next, __ATOMIC_ACQUIRE);
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        list_head *pos_;
        list_head T::*member_;
    };

    iterator begin() const { return iterator(__atomic_load_n(&head_->next, __ATOMIC_ACQUIRE), member_); }
    iterator end() const { return iterator(head_, member_); }

private:
    list_head *head_;
    list_head T::*member_;
};
