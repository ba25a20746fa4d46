// Who may become whom: the rules of setuid, setreuid, setresuid and setfsuid
// (and their group twins), and what a change of user ids does to the
// capability sets; kept apart from the credential plumbing.

#include "setid_rules.h"

#include <abi/resource.h>
#include <kovra/cred.h>
#include <kovra/errno.h>

namespace {

bool given(u32 id)
{
    return id != ID_UNCHANGED;
}

bool is_root(kuid_t uid)
{
    return uid == GLOBAL_ROOT_UID;
}

} // namespace

int set_id_rule(const id_quad &old, id_quad &nw, u32 id, int cap, cap_probe probe)
{
    if (probe(cap)) {
        nw.r = nw.s = id;
    } else if (id != old.r && id != old.s) {
        return -EPERM;
    }
    nw.e = nw.fs = id;
    return 0;
}

int set_re_id_rule(const id_quad &old, id_quad &nw, u32 r, u32 e, int cap, cap_probe probe)
{
    if (given(r)) {
        nw.r = r;
        if (old.r != r && old.e != r && !probe(cap))
            return -EPERM;
    }
    if (given(e)) {
        nw.e = e;
        if (old.r != e && old.e != e && old.s != e && !probe(cap))
            return -EPERM;
    }
    // The saved id follows whenever the caller could otherwise keep a way
    // back to an id it just gave up.
    if (given(r) || (given(e) && e != old.r))
        nw.s = nw.e;
    nw.fs = nw.e;
    return 0;
}

bool set_res_id_noop(const id_quad &old, u32 r, u32 e, u32 s)
{
    return (!given(r) || r == old.r) && (!given(e) || (e == old.e && e == old.fs)) &&
           (!given(s) || s == old.s);
}

int set_res_id_rule(const id_quad &old, id_quad &nw, u32 r, u32 e, u32 s, int cap, cap_probe probe)
{
    auto foreign = [&](u32 id) { return given(id) && id != old.r && id != old.e && id != old.s; };
    if ((foreign(r) || foreign(e) || foreign(s)) && !probe(cap))
        return -EPERM;
    if (given(r))
        nw.r = r;
    if (given(e))
        nw.e = e;
    if (given(s))
        nw.s = s;
    nw.fs = nw.e;
    return 0;
}

bool set_fs_id_allowed(const id_quad &old, u32 id, int cap, cap_probe probe)
{
    return id == old.r || id == old.e || id == old.s || id == old.fs || probe(cap);
}

int rlimit_check(unsigned int resource, u64 soft, u64 hard, u64 cur_max, bool may_raise, u64 nr_open)
{
    if (resource >= RLIM_NLIMITS || soft > hard)
        return -EINVAL;
    // More descriptors than a table can ever hold is refused to everyone.
    if (resource == RLIMIT_NOFILE && hard > nr_open)
        return -EPERM;
    if (hard > cur_max && !may_raise)
        return -EPERM;
    return 0;
}

// Leaving root drops the privileges root had by being root; becoming root
// again through the saved id brings the permitted ones back into effect.
int cap_task_fix_setuid(cred *nw, const cred *old, int flags)
{
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (old->securebits & SECBIT_NO_SETUID_FIXUP)
            return 0;
        if ((is_root(old->uid) || is_root(old->euid) || is_root(old->suid)) &&
            !is_root(nw->uid) && !is_root(nw->euid) && !is_root(nw->suid)) {
            if (!(old->securebits & SECBIT_KEEP_CAPS)) {
                nw->cap_permitted = 0;
                nw->cap_effective = 0;
            }
            nw->cap_ambient = 0;
        }
        if (is_root(old->euid) && !is_root(nw->euid))
            nw->cap_effective = 0;
        if (!is_root(old->euid) && is_root(nw->euid))
            nw->cap_effective = nw->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (old->securebits & SECBIT_NO_SETUID_FIXUP)
            return 0;
        if (is_root(old->fsuid) && !is_root(nw->fsuid))
            nw->cap_effective &= ~CAP_FS_MASK;
        if (!is_root(old->fsuid) && is_root(nw->fsuid))
            nw->cap_effective |= CAP_FS_MASK & nw->cap_permitted;
        return 0;
    default:
        return -EINVAL;
    }
}
