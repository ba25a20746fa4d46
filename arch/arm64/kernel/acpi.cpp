// ACPI on arm64: the boot-time choice between ACPI tables and the device
// tree. Only device-tree machines are supported so far, so ACPI stays off.

#include <kovra/of_fdt.h>
#include <kovra/serial_core.h>
#include <asm/acpi.h>

bool acpi_disabled = true;

void acpi_boot_table_init()
{
    // The early console follows the tree's stdout-path when "earlycon" came
    // without a value.
    if (acpi_disabled && of_earlycon_requested)
        early_init_dt_scan_chosen_stdout();
}
