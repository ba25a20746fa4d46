// Firmware packages in the PLDM for Firmware Update format (header format
// revision 1): parsing, record matching and the driver callbacks that carry
// the update to the device.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

struct device;

// A firmware file as loaded for a driver; it outlives the update.
struct pldmfw_image {
    const u8 *data;
    size_t size;
};

struct pldm_descriptor {
    list_head entry;
    u16 type;
    u16 size;
    const u8 *data;
};

// Descriptor types and their data lengths.
#define PLDM_DESC_ID_PCI_VENDOR_ID 0x0000
#define PLDM_DESC_ID_IANA_ENTERPRISE_ID 0x0001
#define PLDM_DESC_ID_UUID 0x0002
#define PLDM_DESC_ID_PNP_VENDOR_ID 0x0003
#define PLDM_DESC_ID_ACPI_VENDOR_ID 0x0004
#define PLDM_DESC_ID_PCI_DEVICE_ID 0x0100
#define PLDM_DESC_ID_PCI_SUBVENDOR_ID 0x0101
#define PLDM_DESC_ID_PCI_SUBDEV_ID 0x0102
#define PLDM_DESC_ID_PCI_REVISION_ID 0x0103
#define PLDM_DESC_ID_PNP_PRODUCT_ID 0x0104
#define PLDM_DESC_ID_ACPI_PRODUCT_ID 0x0105
#define PLDM_DESC_ID_VENDOR_DEFINED 0xffff

struct pldm_record {
    list_head entry;
    list_head descs;
    u8 version_type;
    u8 version_len;
    const u8 *version_string;
    u16 package_data_len;
    const u8 *package_data;
    unsigned long *component_bitmap;
    u16 component_bitmap_len;
};

struct pldm_component {
    list_head entry;
    u16 classification;
    u16 identifier;
    u16 options;
    u16 activation_method;
    u32 comparison_stamp;
    u32 component_size;
    const u8 *component_data;
    u8 version_type;
    u8 version_len;
    const u8 *version_string;
    // Position in the package; 16 bits so that every component a bitmap can
    // address has its own.
    u16 index;
};

// Transfer flags of the component table (DSP0267 values).
#define PLDM_TRANSFER_FLAG_START 1
#define PLDM_TRANSFER_FLAG_MIDDLE 2
#define PLDM_TRANSFER_FLAG_END 4

struct pldmfw;

struct pldmfw_callbacks {
    bool (*match_record)(pldmfw *context, pldm_record *record);
    int (*send_package)(pldmfw *context, const u8 *data, u16 length);
    int (*send_component_info)(pldmfw *context, pldm_component *component, u8 transfer_flag);
    int (*flash_component)(pldmfw *context, pldm_component *component);
    int (*finish_update)(pldmfw *context);  // optional
};

struct pldmfw {
    const pldmfw_callbacks *ops;
    device *dev;
};

int pldmfw_flash_image(pldmfw *context, const pldmfw_image *fw);

// The PCI identifiers a record's descriptors are compared with.
struct pldmfw_pci_ids {
    u16 vendor;
    u16 device;
    u16 subsystem_vendor;
    u16 subsystem_device;
};

bool pldmfw_pci_ids_match(const pldm_record *record, const pldmfw_pci_ids *ids);
