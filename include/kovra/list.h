// Intrusive doubly linked lists (list_head) and hash-bucket lists (hlist).
#pragma once

#include <kovra/compiler.h>

struct list_head {
    list_head *next, *prev;
};

struct hlist_node {
    hlist_node *next, **pprev;
};

struct hlist_head {
    hlist_node *first;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)
// Left in a deleted node so that later use is recognisable.
#define LIST_POISON1 ((list_head *)0xDEAD000000000100ULL)
#define LIST_POISON2 ((list_head *)0xDEAD000000000122ULL)

// Out-of-line validators run before every insertion and deletion; a failed
// check reports list corruption and stops (they return only when valid).
bool __list_add_valid(list_head *n, list_head *prev, list_head *next);
bool __list_del_entry_valid(list_head *entry);

static inline void INIT_LIST_HEAD(list_head *list)
{
    WRITE_ONCE(list->next, list);
    WRITE_ONCE(list->prev, list);
}

static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
    if (!__list_add_valid(n, prev, next))
        return;
    next->prev = n;
    n->next = next;
    n->prev = prev;
    WRITE_ONCE(prev->next, n);
}

static inline void list_add(list_head *n, list_head *head)
{
    __list_add(n, head, head->next);
}

static inline void list_add_tail(list_head *n, list_head *head)
{
    __list_add(n, head->prev, head);
}

static inline void __list_del(list_head *prev, list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(list_head *entry)
{
    if (!__list_del_entry_valid(entry))
        return;
    __list_del(entry->prev, entry->next);
}

static inline void list_del(list_head *entry)
{
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

static inline void list_del_init(list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

static inline void list_move(list_head *list, list_head *head)
{
    __list_del_entry(list);
    list_add(list, head);
}

static inline void list_move_tail(list_head *list, list_head *head)
{
    __list_del_entry(list);
    list_add_tail(list, head);
}

static inline bool list_empty(const list_head *head)
{
    return READ_ONCE(head->next) == head;
}

static inline bool list_is_last(const list_head *list, const list_head *head)
{
    return list->next == head;
}

static inline void list_splice_init_tail(list_head *list, list_head *head)
{
    if (list_empty(list))
        return;
    list_head *first = list->next, *last = list->prev, *at = head->prev;
    first->prev = at;
    at->next = first;
    last->next = head;
    head->prev = last;
    INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, &type::member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head)                                                     \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// Range over the records of a list: for (T &x : list_entries(&head, &T::link)).
template <typename T>
class list_entries {
public:
    list_entries(list_head *head, list_head T::*member) : head_(head), member_(member) {}

    class iterator {
    public:
        iterator(list_head *pos, list_head T::*member) : pos_(pos), next_(pos->next), member_(member) {}
        T &operator*() const { return *container_of(pos_, member_); }
        iterator &operator++()
        {
            // Taken ahead so the body may unlink the current entry.
            pos_ = next_;
            next_ = pos_->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        list_head *pos_, *next_;
        list_head T::*member_;
    };

    iterator begin() const { return iterator(head_->next, member_); }
    iterator end() const { return iterator(head_, member_); }

private:
    list_head *head_;
    list_head T::*member_;
};

#define HLIST_HEAD_INIT {nullptr}

static inline void INIT_HLIST_NODE(hlist_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}

static inline bool hlist_unhashed(const hlist_node *h)
{
    return !h->pprev;
}

static inline bool hlist_empty(const hlist_head *h)
{
    return !READ_ONCE(h->first);
}

static inline void __hlist_del(hlist_node *n)
{
    hlist_node *next = n->next;
    hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        WRITE_ONCE(next->pprev, pprev);
}

static inline void hlist_del_init(hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

static inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
    hlist_node *first = h->first;
    WRITE_ONCE(n->next, first);
    if (first)
        WRITE_ONCE(first->pprev, &n->next);
    WRITE_ONCE(h->first, n);
    WRITE_ONCE(n->pprev, &h->first);
}
