// Boot-time check of the hardened user copy, run when the command line holds
// "kovra_usercopy_test": a copy from user space that fits an object's
// user-copy window passes the check, and one byte more is refused before any
// user memory is touched, with the report and the fatal assertion.

#include <kovra/init.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/uaccess.h>
#include <kovra/usercopy.h>

namespace {

bool usercopy_test_wanted;

int usercopy_test_setup(char *)
{
    usercopy_test_wanted = true;
    return 1;
}

constexpr unsigned int object_size = 64;

} // namespace

__setup("kovra_usercopy_test", usercopy_test_setup);

extern "C" int usercopy_selftest()
{
    if (!usercopy_test_wanted)
        return 0;
    kmem_cache *s = kmem_cache_create_usercopy("kovra_usercopy_test", object_size, 0, 0, 0,
                                               object_size, nullptr);
    void *p = s ? kmem_cache_alloc(s, GFP_KERNEL) : nullptr;
    if (!p) {
        pr_info("usercopy test: FAIL\n");
        return 0;
    }
    // Lengths the compiler cannot see, as a system call's would be.
    volatile unsigned long n = object_size;
    __check_object_size(p, n, false);
    pr_info("usercopy test: window accepted\n");
    n = object_size + 1;
    copy_from_user(p, reinterpret_cast<const void __user *>(0x1000), n);
    pr_info("usercopy test: FAIL (oversized copy went through)\n");
    return 0;
}
late_initcall(usercopy_selftest);
