// Stable merge sort of a list_head list, without allocation.
#pragma once

#include <kovra/list.h>

typedef int (*list_cmp_func_t)(void *priv, const list_head *a, const list_head *b);

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
