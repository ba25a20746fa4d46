#pragma once

extern bool acpi_disabled;
void acpi_boot_table_init();
