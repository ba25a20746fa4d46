// The text form of a policy: "mode[=flag][:nodelist]", as mount options
// give it and as policies are shown.

#include "mempolicy_internal.h"

#include <kovra/bitmap.h>
#include <kovra/bug.h>
#include <kovra/ctype.h>
#include <kovra/err.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>

#ifdef KOVRA_HOST
// The kernel's formatter and character classes, not the host's.
using kovra_libc::isdigit;
using kovra_libc::scnprintf;
#endif

const char *const policy_modes[POLICY_MAX] = {
    "default",
    "prefer",
    "bind",
    "interleave",
    "local",
    "prefer (many)",
};

namespace {

bool parse_nodes(const char *text, nodemask_t *nodes)
{
    unsigned long bits = 0;
    if (bitmap_parselist(text, &bits, MAX_NUMNODES))
        return false;
    nodes->bits = bits;
    return true;
}

bool all_digits(const char *s)
{
    while (isdigit(*s))
        s++;
    return *s == '\0';
}

// Everything but the policy record: 0 and the mode, flags and nodes, or 1.
int parse_fields(const char *mode_text, const char *flags, const char *nodelist, int *mode_out,
                 unsigned short *flags_out, nodemask_t *nodes)
{
    *nodes = {};
    if (nodelist) {
        if (!parse_nodes(nodelist, nodes) || !nodes_subset(*nodes, node_states[N_MEMORY]))
            return 1;
    }
    const int mode = match_string(policy_modes, POLICY_MAX, mode_text);
    if (mode < 0)
        return 1;
    switch (mode) {
    case POLICY_PREFERRED:
        // Exactly one node when a list is given.
        if (nodelist && (!all_digits(nodelist) || nodes_empty(*nodes)))
            return 1;
        break;
    case POLICY_INTERLEAVE:
        if (!nodelist)
            *nodes = node_states[N_MEMORY];
        break;
    case POLICY_LOCAL:
        if (nodelist)
            return 1;
        break;
    case POLICY_DEFAULT:
        // No policy; any flag is ignored.
        *mode_out = POLICY_DEFAULT;
        return nodelist ? 1 : 0;
    default:
        if (!nodelist)
            return 1;
        break;
    }
    unsigned short mode_flags = 0;
    if (flags) {
        if (!strcmp(flags, "static"))
            mode_flags |= POLICY_F_STATIC_NODES;
        else if (!strcmp(flags, "relative"))
            mode_flags |= POLICY_F_RELATIVE_NODES;
        else
            return 1;
    }
    *mode_out = mode;
    *flags_out = mode_flags;
    return 0;
}

} // namespace

int mpol_parse_str(char *str, mempolicy **mpol)
{
    char *nodelist = strchr(str, ':');
    char *flags = strchr(str, '=');
    if (nodelist)
        *nodelist++ = '\0';
    if (flags)
        *flags++ = '\0';

    int mode = POLICY_DEFAULT;
    unsigned short mode_flags = 0;
    nodemask_t nodes{};
    mempolicy *fresh = nullptr;
    int err = parse_fields(str, flags, nodelist, &mode, &mode_flags, &nodes);
    if (!err && mode != POLICY_DEFAULT) {
        fresh = mpol_new(static_cast<unsigned short>(mode), mode_flags, &nodes);
        if (IS_ERR(fresh)) {
            fresh = nullptr;
            err = 1;
        } else {
            // Kept for showing the policy; contextualising comes later.
            if (mode != POLICY_PREFERRED)
                fresh->nodes = nodes;
            else if (nodelist)
                fresh->nodes = nodemask_of_node(first_node(nodes));
            else
                fresh->mode = POLICY_LOCAL;
            fresh->w.user_nodemask = nodes;
        }
    }

    if (nodelist)
        *--nodelist = ':';
    if (flags)
        *--flags = '=';
    if (!err)
        *mpol = fresh;
    return err;
}

void mpol_to_str(char *buffer, int maxlen, mempolicy *pol)
{
    if (maxlen <= 0)
        return;
    const size_t size = static_cast<size_t>(maxlen);
    unsigned short mode = POLICY_DEFAULT;
    unsigned short flags = 0;
    if (pol && pol != &system_default_policy &&
        !(pol >= node_default_policies && pol < node_default_policies + MAX_NUMNODES)) {
        mode = pol->mode;
        flags = pol->flags;
    }
    nodemask_t nodes{};
    switch (mode) {
    case POLICY_DEFAULT:
    case POLICY_LOCAL:
        break;
    case POLICY_PREFERRED:
    case POLICY_PREFERRED_MANY:
    case POLICY_BIND:
    case POLICY_INTERLEAVE:
        nodes = pol->nodes;
        break;
    default:
        WARN_ON_ONCE(1);
        scnprintf(buffer, size, "unknown");
        return;
    }

    size_t len = static_cast<size_t>(scnprintf(buffer, size, "%s", policy_modes[mode]));
    if (flags & POLICY_MODE_FLAGS) {
        len += static_cast<size_t>(scnprintf(buffer + len, size - len, "="));
        if (flags & POLICY_F_STATIC_NODES)
            len += static_cast<size_t>(scnprintf(buffer + len, size - len, "static"));
        else if (flags & POLICY_F_RELATIVE_NODES)
            len += static_cast<size_t>(scnprintf(buffer + len, size - len, "relative"));
        if (flags & POLICY_F_BALANCING) {
            if (flags & (POLICY_F_STATIC_NODES | POLICY_F_RELATIVE_NODES))
                len += static_cast<size_t>(scnprintf(buffer + len, size - len, "|"));
            len += static_cast<size_t>(scnprintf(buffer + len, size - len, "balancing"));
        }
    }
    if (!nodes_empty(nodes))
        scnprintf(buffer + len, size - len, ":%*pbl", MAX_NUMNODES, &nodes.bits);
}
