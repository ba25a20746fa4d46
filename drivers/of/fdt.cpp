// Reading the flattened device tree at boot, before any allocator exists:
// root cell sizes, /chosen and the early console's standard output.

#define pr_fmt(fmt) "OF: fdt: " fmt

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/memblock.h>
#include <asm/pgtable-hwdef.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/random.h>
#include <kovra/serial_core.h>
#include <kovra/string.h>

extern "C" {
#include <libfdt.h>
}


void *of_boot_blob;
int of_chosen_offset = -1;
int dt_root_addr_cells = 1;
int dt_root_size_cells = 1;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

namespace {

int find_chosen()
{
    int offset = fdt_path_offset(of_boot_blob, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(of_boot_blob, "/chosen@0");
    return offset;
}

u64 read_cells_prop(const __be32 *prop, int len)
{
    return of_read_number(prop, len / 4);
}

void scan_initrd(int node)
{
    int len;
    const void *prop = fdt_getprop(of_boot_blob, node, "kovra,initrd-start", &len);
    if (!prop)
        return;
    const u64 start = read_cells_prop(static_cast<const __be32 *>(prop), len);
    prop = fdt_getprop(of_boot_blob, node, "kovra,initrd-end", &len);
    if (!prop)
        return;
    const u64 end = read_cells_prop(static_cast<const __be32 *>(prop), len);
    if (start > end)
        return;
    phys_initrd_start = start;
    phys_initrd_size = end - start;
}

const char *strchrnul_bounded(const char *s, char c, int len)
{
    const char *end = s + strnlen(s, static_cast<size_t>(len));
    const char *p = static_cast<const char *>(memchr(s, c, end - s));
    return p ? p : end;
}

int strcasecmp_ascii(const char *a, const char *b)
{
    for (;; a++, b++) {
        const int x = tolower(static_cast<unsigned char>(*a));
        const int y = tolower(static_cast<unsigned char>(*b));
        if (x != y || !x)
            return x - y;
    }
}

// The boot loader's seed feeds the random pool and must not stay readable
// in the tree.
void wipe_rng_seed(int node)
{
    int len;
    const void *seed = fdt_getprop(of_boot_blob, node, "rng-seed", &len);
    if (seed && len > 0) {
        add_bootloader_randomness(seed, static_cast<size_t>(len));
        fdt_nop_property(of_boot_blob, node, "rng-seed");
    }
}

} // namespace

bool early_init_dt_verify(void *params)
{
    if (!params || fdt_check_header(params))
        return false;
    of_boot_blob = params;
    return true;
}

int early_init_dt_scan_root()
{
    dt_root_addr_cells = OF_ROOT_NODE_SIZE_CELLS_DEFAULT;
    dt_root_size_cells = OF_ROOT_NODE_SIZE_CELLS_DEFAULT;
    const int node = fdt_path_offset(of_boot_blob, "/");
    if (node < 0)
        return -ENODEV;
    int len;
    if (const auto *p = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "#size-cells", &len)))
        dt_root_size_cells = static_cast<int>(be32_to_cpup(p));
    if (const auto *p = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "#address-cells", &len)))
        dt_root_addr_cells = static_cast<int>(be32_to_cpup(p));
    return 0;
}

int early_init_dt_scan_chosen(char *cmdline)
{
    const int node = find_chosen();
    if (node >= 0) {
        of_chosen_offset = node;
        scan_initrd(node);
        wipe_rng_seed(node);
        int len;
        const char *p = static_cast<const char *>(fdt_getprop(of_boot_blob, node, "bootargs", &len));
        if (p && len > 0)
            strlcpy(cmdline, p, min(static_cast<size_t>(len), static_cast<size_t>(COMMAND_LINE_SIZE)));
    }
    // The built-in command line is empty, so an empty buffer stays empty.
    return 0;
}

void early_init_dt_add_memory_arch(u64 base, u64 size)
{
    const u64 to_page = PAGE_SIZE - (base & ~PAGE_MASK);
    if (size < to_page) {
        pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", base, base + size);
        return;
    }
    if (base & ~PAGE_MASK) {
        size -= to_page;
        base = ALIGN_UP(base, PAGE_SIZE);
    }
    size &= PAGE_MASK;
    memblock_add(base, size);
}

// RAM from the memory nodes below the root; "kovra,usable-memory" wins over
// "reg" where a crash kernel was told what it may use.
bool early_init_dt_scan_memory()
{
    bool found = false;
    int node;
    fdt_for_each_subnode(node, of_boot_blob, 0) {
        int len;
        const char *type = static_cast<const char *>(fdt_getprop(of_boot_blob, node, "device_type", &len));
        if (!type || strcmp(type, "memory") || !of_fdt_device_is_available(of_boot_blob, node))
            continue;
        const auto *reg = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "kovra,usable-memory", &len));
        if (!reg)
            reg = static_cast<const __be32 *>(fdt_getprop(of_boot_blob, node, "reg", &len));
        if (!reg)
            continue;
        const bool hotpluggable = fdt_getprop(of_boot_blob, node, "hotpluggable", nullptr);
        const __be32 *endp = reg + len / 4;
        while (endp - reg >= dt_root_addr_cells + dt_root_size_cells) {
            const u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
            const u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
            if (!size)
                continue;
            early_init_dt_add_memory_arch(base, size);
            found = true;
            if (hotpluggable && memblock_mark_hotplug(base, size))
                pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", base, base + size);
        }
    }
    return found;
}

void early_init_dt_scan_nodes()
{
    early_init_dt_scan_root();
    early_init_dt_scan_chosen(boot_cmdline);
    early_init_dt_scan_memory();
}

bool of_fdt_device_is_available(const void *blob, int node)
{
    int len;
    const char *status = static_cast<const char *>(fdt_getprop(blob, node, "status", &len));
    return !status || !strcmp(status, "ok") || !strcmp(status, "okay");
}

bool early_init_dt_scan(void *params)
{
    if (!early_init_dt_verify(params))
        return false;
    early_init_dt_scan_nodes();
    return true;
}

int early_init_dt_scan_chosen_stdout()
{
    if (!of_boot_blob)
        return -ENOENT;
    const int chosen = find_chosen();
    if (chosen < 0)
        return -ENOENT;
    int len;
    const char *path = static_cast<const char *>(fdt_getprop(of_boot_blob, chosen, "stdout-path", &len));
    if (!path)
        path = static_cast<const char *>(fdt_getprop(of_boot_blob, chosen, "kovra,stdout-path", &len));
    if (!path || len <= 0)
        return -ENOENT;

    const char *q = strchrnul_bounded(path, ':', len);
    const char *options = *q == ':' ? q + 1 : nullptr;
    const int node = fdt_path_offset_namelen(of_boot_blob, path, static_cast<int>(q - path));
    if (node < 0) {
        pr_warn("earlycon: stdout-path %.*s not found\n", static_cast<int>(q - path), path);
        return 0;
    }

    for (const earlycon_id *match = __earlycon_table; match < __earlycon_table_end; match++) {
        if (!match->compatible[0])
            continue;
        if (fdt_node_check_compatible(of_boot_blob, node, match->compatible))
            continue;
        const int err = of_setup_earlycon(match, static_cast<unsigned long>(node), options);
        if (!err || err == -EALREADY)
            return 0;
    }
    return -ENODEV;
}

const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
    return fdt_getprop(of_boot_blob, static_cast<int>(node), name, size);
}

unsigned long of_get_flat_dt_root()
{
    return 0;
}

int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
    return fdt_subnode_offset(of_boot_blob, static_cast<int>(node), uname);
}

int of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
    int len;
    const char *cp = static_cast<const char *>(of_get_flat_dt_prop(node, "compatible", &len));
    if (!cp)
        return 0;
    int score = 0;
    while (len > 0) {
        score++;
        if (!strcasecmp_ascii(cp, compat))
            return score;
        const int l = static_cast<int>(strlen(cp)) + 1;
        cp += l;
        len -= l;
    }
    return 0;
}

u64 dt_mem_next_cell(int s, const __be32 **cellp)
{
    const __be32 *p = *cellp;
    *cellp = p + s;
    return of_read_number(p, s);
}
