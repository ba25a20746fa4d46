// Priority lists. Link changes are checked first: a link whose neighbours
// disagree about it is reported and left alone rather than spreading the
// corruption.

#include <kovra/plist.h>

#include "trees_warn.h"

namespace {

bool add_valid(const list_head *n, const list_head *prev, const list_head *next)
{
    return !TREES_WARN_ON(next->prev != prev || prev->next != next || n == prev || n == next,
                          "plist: list_add corruption");
}

bool del_valid(const list_head *e)
{
    return !TREES_WARN_ON(e->prev->next != e || e->next->prev != e, "plist: list_del corruption");
}

void checked_add_tail(list_head *n, list_head *head)
{
    if (add_valid(n, head->prev, head))
        list_add_tail(n, head);
}

void checked_del_init(list_head *e)
{
    if (del_valid(e))
        list_del_init(e);
}

plist_entry *node_of(list_head *l)
{
    return container_of(l, &plist_entry::node_list);
}

plist_entry *prio_of(list_head *l)
{
    return container_of(l, &plist_entry::prio_list);
}

} // namespace

void plist_add(plist_entry *node, plist_list *head)
{
    TREES_WARN_ON(!plist_node_empty(node), "plist_add: node already linked");
    TREES_WARN_ON(!list_empty(&node->prio_list), "plist_add: node already on the priority list");

    list_head *node_next = &head->node_list;
    if (plist_head_empty(head))
        goto ins_node;

    {
        plist_entry *first = plist_first(head), *iter = first, *prev = nullptr;
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = prio_of(iter->prio_list.next);
        } while (iter != first);

        // The first of a new priority joins the priority list too.
        if (!prev || prev->prio != node->prio)
            checked_add_tail(&node->prio_list, &iter->prio_list);
    }
ins_node:
    checked_add_tail(&node->node_list, node_next);
}

void plist_del(plist_entry *node, plist_list *head)
{
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            plist_entry *next = node_of(node->node_list.next);
            // A follower of equal priority takes node's place.
            if (list_empty(&next->prio_list) && add_valid(&next->prio_list, &node->prio_list,
                                                          node->prio_list.next))
                list_add(&next->prio_list, &node->prio_list);
        }
        checked_del_init(&node->prio_list);
    }
    checked_del_init(&node->node_list);
}

void plist_requeue(plist_entry *node, plist_list *head)
{
    TREES_BUG_ON(plist_head_empty(head), "plist_requeue: empty list");
    TREES_BUG_ON(plist_node_empty(node), "plist_requeue: node not linked");

    if (node == plist_last(head))
        return;
    plist_entry *iter = node_of(node->node_list.next);
    if (node->prio != iter->prio)
        return;

    plist_del(node, head);

    // Behind the last node of the same priority.
    list_head *node_next = &head->node_list;
    for (list_head *pos = &iter->node_list; pos != &head->node_list; pos = pos->next) {
        if (node_of(pos)->prio != node->prio) {
            node_next = pos;
            break;
        }
    }
    checked_add_tail(&node->node_list, node_next);
}
