// Lock-free list operations that are not small enough to inline.

#include <kovra/llist.h>

bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head)
{
    llist_node *first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
    do {
        new_last->next = first;
    } while (!__atomic_compare_exchange_n(&head->first, &first, new_first, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return first == nullptr;
}

// Safe against concurrent pushes but not against a second popper: with two,
// a node popped and pushed back meanwhile could make the swap succeed on a
// stale next pointer.
llist_node *llist_del_first(llist_head *head)
{
    llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
    while (entry) {
        llist_node *next = READ_ONCE(entry->next);
        if (__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    return entry;
}

llist_node *llist_reverse_order(llist_node *head)
{
    llist_node *new_head = nullptr;
    while (head) {
        llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}
