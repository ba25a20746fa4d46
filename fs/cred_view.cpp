// The caller's credentials as the file layer sees them: the current task's
// file-system ids, groups and capabilities.

#include "cred_view.h"

#include <kovra/cred.h>

kuid_t caller_fsuid() { return current_fsuid(); }
kgid_t caller_fsgid() { return current_fsgid(); }
kuid_t caller_uid() { return current_uid(); }
kgid_t caller_gid() { return current_gid(); }
bool caller_in_group(kgid_t gid) { return in_group_p(gid); }
bool caller_capable(int cap) { return capable(cap); }
