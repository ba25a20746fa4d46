// The caller's credentials as the file layer sees them, until tasks carry
// their own: every caller is root with every capability.

#include "cred_view.h"

kuid_t caller_fsuid() { return 0; }
kgid_t caller_fsgid() { return 0; }
kuid_t caller_uid() { return 0; }
kgid_t caller_gid() { return 0; }
bool caller_in_group(kgid_t gid) { return gid == 0; }
bool caller_capable(int) { return true; }
