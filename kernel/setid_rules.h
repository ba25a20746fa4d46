// The permission rules of the id-changing calls, on one family of ids (user
// or group) at a time (ids of 0xffffffff mean "leave unchanged"), and of
// resource-limit changes.
#pragma once

#include <kovra/security.h>
#include <kovra/types.h>

struct id_quad {
    u32 r, e, s, fs;
};

// Asked only when a change needs privilege, so an unprivileged success
// leaves no trace of a privilege check.
using cap_probe = bool (*)(int cap);

#define ID_UNCHANGED 0xffffffffu

int set_id_rule(const id_quad &old, id_quad &nw, u32 id, int cap, cap_probe probe);
int set_re_id_rule(const id_quad &old, id_quad &nw, u32 r, u32 e, int cap, cap_probe probe);
// True when setres* would change nothing and may return before any work.
bool set_res_id_noop(const id_quad &old, u32 r, u32 e, u32 s);
int set_res_id_rule(const id_quad &old, id_quad &nw, u32 r, u32 e, u32 s, int cap, cap_probe probe);
// Whether setfs* may install id (it still changes nothing when id is the
// current file-system id).
bool set_fs_id_allowed(const id_quad &old, u32 id, int cap, cap_probe probe);

// Whether a limit pair (soft, hard) may replace one whose hard limit is
// cur_max. may_raise says whether the caller holds the resource capability;
// it only matters for a raise of the hard limit. nr_open is the most
// descriptors a table can ever hold.
int rlimit_check(unsigned int resource, u64 soft, u64 hard, u64 cur_max, bool may_raise, u64 nr_open);
