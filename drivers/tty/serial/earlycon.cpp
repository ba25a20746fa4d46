// Early consoles: a UART chosen by the "earlycon" boot option or by the
// device tree's stdout-path prints kernel messages before any driver probes.

#define pr_fmt(fmt) "earlycon: " fmt

#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/kernel.h>
#include <kovra/of_fdt.h>
#include <kovra/printk.h>
#include <kovra/serial_core.h>
#include <kovra/string.h>
#include <kovra/vsprintf.h>
#include <asm/fixmap.h>


bool of_earlycon_requested;

namespace {

console early_con = {
    .name = "uart",
    .flags = CONF_REPLAY | CONF_BOOT,
    .index = 0,
};

earlycon_device early_console_dev = {
    .con = &early_con,
};

bool early_console_enabled()
{
    return early_con.flags & CONF_ENABLED;
}

void *earlycon_map(phys_addr_t paddr)
{
    return set_fixmap_offset_io(FIX_EARLYCON_MEM_BASE, paddr);
}

// Digits at the end of the entry name become the console index.
void earlycon_init(earlycon_device *device, const char *name)
{
    console *con = device->con;
    size_t len = strlen(name);
    const char *s = name + len;
    while (s > name && isdigit(s[-1]))
        s--;
    if (*s) {
        int idx = 0;
        for (const char *d = s; *d; d++)
            idx = idx * 10 + (*d - '0');
        con->index = static_cast<short>(idx);
        len = s - name;
    }
    strscpy(con->name, name, min(len + 1, sizeof(con->name)));
    con->data = device;
}

void earlycon_print_info(earlycon_device *device)
{
    console *con = device->con;
    uart_port *port = &device->port;
    if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM16 || port->iotype == UPIO_MEM32 ||
        port->iotype == UPIO_MEM32BE) {
        const char *width = port->iotype == UPIO_MEM16   ? "16"
                            : port->iotype == UPIO_MEM32 ? "32"
                            : port->iotype == UPIO_MEM32BE ? "32be"
                                                          : "";
        pr_info("%s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, width,
                &port->mapbase, device->options);
    } else {
        pr_info("%s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index, port->iobase,
                device->options);
    }
}

// Start of the option text: the baud rate in prefix notation.
unsigned int parse_baud(const char *options)
{
    return static_cast<unsigned int>(strtoul(options, nullptr, 0));
}

void copy_options(earlycon_device *device, const char *options)
{
    const size_t len = min(strcspn(options, " "), sizeof(device->options) - 1);
    memcpy(device->options, options, len);
    device->options[len] = '\0';
}

int parse_options(earlycon_device *device, char *options)
{
    uart_port *port = &device->port;
    unsigned char iotype;
    phys_addr_t addr;
    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -EINVAL;

    switch (port->iotype = iotype) {
    case UPIO_MEM:
        port->mapbase = addr;
        break;
    case UPIO_MEM16:
        port->regshift = 1;
        port->mapbase = addr;
        break;
    case UPIO_MEM32:
    case UPIO_MEM32BE:
        port->regshift = 2;
        port->mapbase = addr;
        break;
    case UPIO_PORT:
        port->iobase = static_cast<unsigned long>(addr);
        break;
    default:
        return -EINVAL;
    }

    if (options) {
        device->baud = parse_baud(options);
        copy_options(device, options);
    }
    return 0;
}

// Names the console, runs the driver's set-up and registers the console when
// the driver installed a write routine. The information line is printed
// whatever the set-up's result.
int earlycon_start(const earlycon_id *match, const char *options)
{
    earlycon_init(&early_console_dev, match->name);
    const int err = match->setup(&early_console_dev, options);
    earlycon_print_info(&early_console_dev);
    if (err < 0)
        return err;
    if (!early_console_dev.con->write)
        return -ENODEV;
    register_console(early_console_dev.con);
    return 0;
}

int register_earlycon(char *buf, const earlycon_id *match)
{
    uart_port *port = &early_console_dev.port;

    // An address we could parse replaces the option text for the set-up.
    if (buf && !parse_options(&early_console_dev, buf))
        buf = nullptr;

    port->uartclk = 1843200;
    if (port->mapbase)
        port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase));

    return earlycon_start(match, buf);
}

// The name must be followed by the end of the text or a comma.
const char *match_name(const char *buf, const char *name)
{
    const size_t len = strlen(name);
    if (strncmp(buf, name, len))
        return nullptr;
    if (buf[len] && buf[len] != ',')
        return nullptr;
    return buf + len;
}

} // namespace

int uart_parse_earlycon(char *p, unsigned char *iotype, phys_addr_t *addr, char **options)
{
    static constexpr struct {
        const char *prefix;
        unsigned char iotype;
        unsigned char skip;
    } prefixes[] = {
        {"mmio,", UPIO_MEM, 5},         {"mmio16,", UPIO_MEM16, 7},
        {"mmio32,", UPIO_MEM32, 7},     {"mmio32be,", UPIO_MEM32BE, 9},
        {"mmio32native,", UPIO_MEM32, 13}, {"io,", UPIO_PORT, 3},
        {"0x", UPIO_MEM, 0},
    };
    bool found = false;
    for (const auto &pfx : prefixes) {
        if (!strncmp(p, pfx.prefix, strlen(pfx.prefix))) {
            *iotype = pfx.iotype;
            p += pfx.skip;
            found = true;
            break;
        }
    }
    if (!found)
        return -EINVAL;

    *addr = strtoul(p, nullptr, 0);
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_console_enabled())
        return -EALREADY;

    // First the entries that only the option can select, then all of them.
    for (int pass = 0; pass < 2; pass++) {
        for (const earlycon_id *match = __earlycon_table; match < __earlycon_table_end; match++) {
            if (pass == 0 && match->compatible[0])
                continue;
            const char *rest = match_name(buf, match->name);
            if (!rest)
                continue;
            char *options = *rest == ',' ? const_cast<char *>(rest) + 1 : nullptr;
            return register_earlycon(options, match);
        }
    }
    return -ENOENT;
}

// "earlycon" without a value asks for the console the firmware names.
static int __init param_setup_earlycon(char *buf)
{
    if (!buf || !buf[0]) {
        of_earlycon_requested = true;
        return 0;
    }
    const int err = setup_earlycon(buf);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);

static u32 be32_prop(unsigned long node, const char *name, u32 fallback)
{
    int len = 0;
    const void *p = of_get_flat_dt_prop(node, name, &len);
    if (!p || len < 4)
        return fallback;
    return be32_to_cpup(static_cast<const __be32 *>(p));
}

// Called by the device-tree code for the node /chosen's stdout-path names.
int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options)
{
    if (early_console_enabled())
        return -EALREADY;

    uart_port *port = &early_console_dev.port;
    port->iotype = UPIO_MEM;
    const u64 addr = of_flat_dt_translate_address(node);
    if (addr == OF_BAD_ADDR) {
        pr_warn("[%s] bad address\n", match->name);
        return -ENXIO;
    }
    port->mapbase = addr + be32_prop(node, "reg-offset", 0);
    port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase));
    port->regshift = static_cast<unsigned char>(be32_prop(node, "reg-shift", 0));

    if (of_get_flat_dt_prop(node, "reg-io-width", nullptr)) {
        switch (be32_prop(node, "reg-io-width", 0)) {
        case 1:
            port->iotype = UPIO_MEM;
            break;
        case 2:
            port->iotype = UPIO_MEM16;
            break;
        case 4:
            port->iotype = of_get_flat_dt_prop(node, "big-endian", nullptr) ? UPIO_MEM32BE
                                                                            : UPIO_MEM32;
            break;
        default:
            pr_warn("[%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
    }
    if (of_get_flat_dt_prop(node, "current-speed", nullptr))
        early_console_dev.baud = be32_prop(node, "current-speed", 0);
    if (of_get_flat_dt_prop(node, "clock-frequency", nullptr))
        port->uartclk = be32_prop(node, "clock-frequency", 0);

    if (options) {
        early_console_dev.baud = parse_baud(options);
        copy_options(&early_console_dev, options);
    }

    return earlycon_start(match, options);
}

void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, unsigned char))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, static_cast<unsigned char>(*s));
    }
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = static_cast<int>(strtoul(s, nullptr, 10));
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}
