// "kovra_ptdump": the kernel table dump on the console once the final
// permissions are in place, for inspecting the layout without a debug
// file system.

#include <kovra/init.h>
#include <kovra/mm_types.h>
#include <kovra/printk.h>
#include <kovra/seq_buf.h>
#include <kovra/string.h>
#include <kovra/vmalloc.h>
#include <asm/memory.h>
#include <asm/ptdump.h>

namespace {

bool ptdump_on_boot;

int __init ptdump_setup(char *)
{
    ptdump_on_boot = true;
    return 1;
}

constexpr unsigned long dump_size = 1UL << 20;

} // namespace

__setup("kovra_ptdump", ptdump_setup);

void ptdump_boot_show()
{
    if (!ptdump_on_boot)
        return;
    char *buf = static_cast<char *>(vmalloc(dump_size));
    if (!buf) {
        pr_err("ptdump: no memory for the dump\n");
        return;
    }
    seq_buf s;
    seq_buf_init(&s, buf, dump_size);
    const ptdump_info info{&init_mm, kernel_address_markers, PAGE_OFFSET};
    ptdump_walk(&s, &info);
    const size_t len = seq_buf_used(&s);
    for (size_t pos = 0; pos < len;) {
        char *line = buf + pos;
        char *nl = static_cast<char *>(memchr(line, '\n', len - pos));
        const size_t n = nl ? static_cast<size_t>(nl - line) : len - pos;
        line[n] = '\0';
        pr_info("%s\n", line);
        pos += n + 1;
    }
    if (seq_buf_has_overflowed(&s))
        pr_warn("ptdump: output truncated\n");
    vfree(buf);
}
