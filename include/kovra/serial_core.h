// UART ports as the serial core and the early consoles see them.
#pragma once

#include <kovra/compiler.h>
#include <kovra/console.h>
#include <kovra/types.h>

enum : unsigned char {
    UPIO_PORT = 0,
    UPIO_HUB6 = 1,
    UPIO_MEM = 2,
    UPIO_MEM32 = 3,
    UPIO_AU = 4,
    UPIO_TSI = 5,
    UPIO_MEM32BE = 6,
    UPIO_MEM16 = 7,
};

struct uart_port {
    unsigned long iobase;
    unsigned char *membase;
    unsigned int uartclk;
    unsigned char iotype;
    unsigned char regshift;
    phys_addr_t mapbase;
    void *private_data;
};

struct earlycon_device {
    console *con;
    uart_port port;
    char options[16];
    unsigned int baud;
};

struct earlycon_id {
    char name[16];
    char compatible[128];
    int (*setup)(earlycon_device *, const char *options);
};
static_assert(sizeof(earlycon_id) == 152);

extern const earlycon_id __earlycon_table[], __earlycon_table_end[];

// Records are collected by the linker in link order; the driver files are
// linked in the order the table is meant to have.
#define EARLYCON_ID_VAR2(a, b) __earlycon_##a##_##b
#define EARLYCON_ID_VAR(a, b) EARLYCON_ID_VAR2(a, b)
#define EARLYCON_DECLARE_ID(_name, _compat, fn)                                              \
    static const earlycon_id EARLYCON_ID_VAR(_name, __LINE__) __used                          \
        __section("__earlycon_table") __aligned(8) = {#_name, _compat, fn}

#define OF_EARLYCON_DECLARE(_name, compat, fn) EARLYCON_DECLARE_ID(_name, compat, fn)
#define EARLYCON_DECLARE(_name, fn) EARLYCON_DECLARE_ID(_name, "", fn)

int setup_earlycon(char *buf);
int of_setup_earlycon(const earlycon_id *match, unsigned long node, const char *options);
int uart_parse_earlycon(char *p, unsigned char *iotype, phys_addr_t *addr, char **options);
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
extern bool earlycon_acpi_spcr_enable;
extern bool of_earlycon_requested;
