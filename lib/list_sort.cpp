// Bottom-up merge sort for lists. Pending sublists are kept as powers of two,
// at most two of each size, and two of size 2^k are merged as soon as 2^k
// further elements follow them, so no merge is ever worse than 2:1 and the
// whole sort needs no stack beyond a few pointers.

#include <kovra/list_sort.h>

namespace {

// Merges two null-terminated lists; a is first among equals (stability).
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
    list_head *head = nullptr, **tail = &head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge: rebuilds the circular doubly linked list on head.
void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
    list_head *tail = head;
    u8 count = 0;

    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // Splice the rest and restore its back links. The comparison every 256
    // elements gives a cmp that yields the CPU a chance to do so on a long,
    // already sorted tail.
    tail->next = b;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);

    tail->next = head;
    head->prev = tail;
}

} // namespace

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
    list_head *list = head->next, *pending = nullptr;
    size_t count = 0;

    if (list == head->prev)
        return;

    head->prev->next = nullptr;

    do {
        size_t bits;
        list_head **tail = &pending;

        for (bits = count; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (likely(bits)) {
            list_head *a = *tail, *b = a->prev;
            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }

        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head *next = pending->prev;
        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}
