// Lock-free singly linked lists: any number of producers push with a
// compare-and-swap; a consumer takes everything at once, or pops the first
// node when it is the only one popping.
#pragma once

#include <kovra/atomic.h>

struct llist_node {
    llist_node *next;
};

struct llist_head {
    llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(llist_head *list)
{
    list->first = nullptr;
}

static inline bool llist_empty(const llist_head *head)
{
    return READ_ONCE(head->first) == nullptr;
}

static inline llist_node *llist_next(const llist_node *node)
{
    return node->next;
}

bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head);
llist_node *llist_del_first(llist_head *head);
llist_node *llist_reverse_order(llist_node *head);

static inline bool llist_add(llist_node *n, llist_head *head)
{
    return llist_add_batch(n, n, head);
}

// Takes the whole list; the nodes come newest first.
static inline llist_node *llist_del_all(llist_head *head)
{
    return xchg(&head->first, static_cast<llist_node *>(nullptr));
}

// for (T &x : llist_entries(chain, &T::node)); the next node is read before
// the body runs, so the body may free or requeue x.
template <typename T>
class llist_entries {
public:
    llist_entries(llist_node *first, llist_node T::*member) : first_(first), member_(member) {}

    class iterator {
    public:
        iterator(llist_node *pos, llist_node T::*member)
            : pos_(pos), next_(pos ? pos->next : nullptr), member_(member)
        {
        }
        T &operator*() const { return *container_of(pos_, member_); }
        iterator &operator++()
        {
            pos_ = next_;
            next_ = pos_ ? pos_->next : nullptr;
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        llist_node *pos_, *next_;
        llist_node T::*member_;
    };

    iterator begin() const { return iterator(first_, member_); }
    iterator end() const { return iterator(nullptr, member_); }

private:
    llist_node *first_;
    llist_node T::*member_;
};
