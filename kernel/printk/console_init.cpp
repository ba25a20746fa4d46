// Console initcalls: console drivers register before the ordinary initcall
// levels run.

#include <kovra/init.h>

extern "C" const initcall_entry_t __con_initcall_start[], __con_initcall_end[];

void console_init()
{
    for (const initcall_entry_t *ce = __con_initcall_start; ce < __con_initcall_end; ce++)
        initcall_from_entry(ce)();
}
