// List integrity checks. A corrupted neighbour, a double insertion or the
// use of a deleted node is fatal data corruption: report it and stop before
// the list operation can spread the damage.

#include <kovra/bug.h>
#include <kovra/list.h>
#include <kovra/printk.h>

#define CHECK_DATA_CORRUPTION(condition, fmt, ...)                                           \
    ({                                                                                        \
        const bool __corrupt = !!(condition);                                                 \
        if (unlikely(__corrupt)) {                                                            \
            pr_err(fmt, ##__VA_ARGS__);                                                       \
            BUG();                                                                            \
        }                                                                                     \
        __corrupt;                                                                            \
    })

bool __list_add_valid(list_head *n, list_head *prev, list_head *next)
{
    if (CHECK_DATA_CORRUPTION(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
        CHECK_DATA_CORRUPTION(next == nullptr, "list_add corruption. next is NULL.\n") ||
        CHECK_DATA_CORRUPTION(next->prev != prev,
                              "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
                              prev, next->prev, next) ||
        CHECK_DATA_CORRUPTION(prev->next != next,
                              "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
                              next, prev->next, prev) ||
        CHECK_DATA_CORRUPTION(n == prev || n == next,
                              "list_add double add: new=%px, prev=%px, next=%px.\n", n, prev, next))
        return false;
    return true;
}

bool __list_del_entry_valid(list_head *entry)
{
    list_head *prev = entry->prev;
    list_head *next = entry->next;

    if (CHECK_DATA_CORRUPTION(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
        CHECK_DATA_CORRUPTION(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
        CHECK_DATA_CORRUPTION(next == LIST_POISON1, "list_del corruption, %px->next is LIST_POISON1 (%px)\n",
                              entry, LIST_POISON1) ||
        CHECK_DATA_CORRUPTION(prev == LIST_POISON2, "list_del corruption, %px->prev is LIST_POISON2 (%px)\n",
                              entry, LIST_POISON2) ||
        CHECK_DATA_CORRUPTION(prev->next != entry,
                              "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
                              entry, prev->next, prev) ||
        CHECK_DATA_CORRUPTION(next->prev != entry,
                              "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
                              entry, next->prev, next))
        return false;
    return true;
}
