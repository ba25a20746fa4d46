// Priority-sorted lists. Besides the list of all nodes, the first node of
// each priority is on a second list, so insertion steps once per priority.
#pragma once

#include <kovra/list.h>

struct plist_entry {
    int prio;
    list_head prio_list;
    list_head node_list;
};

struct plist_list {
    list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}

static inline void plist_head_init(plist_list *head)
{
    INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(plist_entry *node, int prio)
{
    node->prio = prio;
    INIT_LIST_HEAD(&node->prio_list);
    INIT_LIST_HEAD(&node->node_list);
}

static inline bool plist_head_empty(const plist_list *head)
{
    return list_empty(&head->node_list);
}

static inline bool plist_node_empty(const plist_entry *node)
{
    return list_empty(&node->node_list);
}

static inline plist_entry *plist_first(const plist_list *head)
{
    return container_of(head->node_list.next, &plist_entry::node_list);
}

static inline plist_entry *plist_last(const plist_list *head)
{
    return container_of(head->node_list.prev, &plist_entry::node_list);
}

void plist_add(plist_entry *node, plist_list *head);
void plist_del(plist_entry *node, plist_list *head);
void plist_requeue(plist_entry *node, plist_list *head);
