// Lists of phandle references: each entry is a phandle followed by as many
// argument cells as the target's cells property says.

#define pr_fmt(fmt) "OF: " fmt

#include <kovra/bug.h>
#include <kovra/of.h>
#include <kovra/printk.h>
#include <kovra/string.h>

#include "of_private.h"

int of_phandle_iterator_init(of_phandle_iterator *it, const device_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    memset(it, 0, sizeof(*it));
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size;
    const auto *list = static_cast<const __be32 *>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + (size > 0 ? size : 0) / static_cast<int>(sizeof(*list));
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

int of_phandle_iterator_next(of_phandle_iterator *it)
{
    u32 count = 0;
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;
    it->cur = it->phandle_end;
    it->phandle = __builtin_bswap32(*it->cur++);
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("%s: could not find phandle %d\n", of_node_full_name(it->parent), it->phandle);
                goto err;
            }
            if (of_property_read_u32(it->node, it->cells_name, &count)) {
                if (it->cell_count < 0) {
                    pr_err("%s: could not get %s for %s\n", of_node_full_name(it->parent), it->cells_name,
                           of_node_full_name(it->node));
                    goto err;
                }
                count = static_cast<u32>(it->cell_count);
            }
        } else {
            count = static_cast<u32>(it->cell_count);
        }
        // Compared as a count so that a huge cell count cannot wrap.
        if (count > static_cast<u32>(it->list_end - it->cur)) {
            if (it->cells_name)
                pr_err("%s: %s = %d found %td\n", of_node_full_name(it->parent), it->cells_name, count,
                       it->list_end - it->cur);
            else
                pr_err("%s: phandle %s needs %d, found %td\n", of_node_full_name(it->parent),
                       of_node_full_name(it->node), count, it->list_end - it->cur);
            goto err;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;

err:
    it->node = nullptr;
    return -EINVAL;
}

int of_phandle_iterator_args(of_phandle_iterator *it, u32 *args, int size)
{
    int count = static_cast<int>(it->cur_count);
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = __builtin_bswap32(it->cur[i]);
    return count;
}

int __of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                 int cell_count, int index, of_phandle_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur_index++ != index)
            continue;
        if (!it.phandle)
            return -ENOENT;
        if (out_args) {
            out_args->args_count = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
            out_args->np = it.node;
        }
        return 0;
    }
    return rc;
}

int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name)
{
    if (!cells_name) {
        int size;
        if (!of_get_property(np, list_name, &size))
            return -ENOENT;
        return size / static_cast<int>(sizeof(__be32));
    }
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    return rc == -ENOENT ? cur_index : rc;
}
