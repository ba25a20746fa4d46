// PLDM firmware package parsing and the update sequence. Packages are
// untrusted files: every read is checked against the file size first, and
// nothing reaches the device unless the whole header parses and its CRC
// matches.

#include <kovra/bitmap.h>
#include <kovra/bitops.h>
#include <kovra/crc32.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/pldmfw.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>

// The messages are the device's debug messages.
#define pldm_dbg(fmt, ...) printk(KERN_DEBUG "pldmfw: " fmt, ##__VA_ARGS__)

namespace {

constexpr u8 pldm_firmware_header_id[16] = {0xf0, 0x18, 0x87, 0x8c, 0xcb, 0x7d, 0x49, 0x43,
                                            0x98, 0x00, 0xa0, 0x2f, 0x05, 0x9a, 0xca, 0x02};
constexpr u8 PACKAGE_HEADER_FORMAT_REVISION = 1;

// Fixed part sizes of the package's structures.
constexpr size_t PLDM_HEADER_SIZE = 36;
constexpr size_t PLDM_RECORD_INFO_SIZE = 11;
constexpr size_t PLDM_DESC_TLV_SIZE = 4;
constexpr size_t PLDM_COMPONENT_INFO_SIZE = 22;
constexpr size_t PLDM_HEADER_CRC_SIZE = 4;

u16 get_le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 get_le32(const u8 *p) { return get_le16(p) | static_cast<u32>(get_le16(p + 2)) << 16; }

struct pldmfw_priv {
    pldmfw *context;
    const pldmfw_image *fw;
    size_t offset;  // current read position

    u16 total_header_size;
    u16 component_bitmap_len;
    u16 bitmap_size;  // bytes
    u16 component_count;

    list_head records;
    list_head components;
    pldm_record *matching_record;
};

const u8 *fw_at(const pldmfw_priv *data, size_t offset)
{
    return data->fw->data + offset;
}

// Written so that no sum can wrap: offset and length both come from the file.
int pldm_check_fw_space(const pldmfw_priv *data, size_t offset, size_t length)
{
    if (length > data->fw->size || offset > data->fw->size - length) {
        pldm_dbg("Firmware file size smaller than expected. Got %zu bytes, needed %zu bytes\n",
                 data->fw->size, offset + length);
        return -EFAULT;
    }
    return 0;
}

int pldm_move_fw_offset(pldmfw_priv *data, size_t bytes_to_move)
{
    const int err = pldm_check_fw_space(data, data->offset, bytes_to_move);
    if (err)
        return err;
    data->offset += bytes_to_move;
    return 0;
}

int pldm_parse_header(pldmfw_priv *data)
{
    const u8 *header = fw_at(data, data->offset);
    int err = pldm_move_fw_offset(data, PLDM_HEADER_SIZE);
    if (err)
        return err;

    if (memcmp(header, pldm_firmware_header_id, sizeof(pldm_firmware_header_id)) != 0) {
        pldm_dbg("Invalid package header identifier. Expected UUID %pUB, but got %pUB\n",
                 pldm_firmware_header_id, header);
        return -EINVAL;
    }
    if (header[16] != PACKAGE_HEADER_FORMAT_REVISION) {
        pldm_dbg("Invalid package header revision. Expected revision %u but got %u\n",
                 PACKAGE_HEADER_FORMAT_REVISION, header[16]);
        return -EOPNOTSUPP;
    }

    // A declared size below the fixed header is caught by the final size
    // check; it must not wrap here.
    data->total_header_size = get_le16(header + 17);
    const size_t rest = data->total_header_size > PLDM_HEADER_SIZE
                            ? data->total_header_size - PLDM_HEADER_SIZE
                            : 0;
    err = pldm_check_fw_space(data, data->offset, rest);
    if (err)
        return err;

    data->component_bitmap_len = get_le16(header + 32);
    if (data->component_bitmap_len % 8 != 0) {
        pldm_dbg("Invalid component bitmap length. The length is %u, which is not a multiple of 8\n",
                 data->component_bitmap_len);
        return -EINVAL;
    }
    data->bitmap_size = data->component_bitmap_len / 8;

    // The package version string is not used.
    return pldm_move_fw_offset(data, header[35]);
}

// Data lengths of the known descriptor types; 0 for unknown types and for the
// vendor-defined type, which may have any length.
u16 pldm_desc_tlv_expected_len(u16 type, bool *known)
{
    *known = true;
    switch (type) {
    case PLDM_DESC_ID_PCI_VENDOR_ID:
    case PLDM_DESC_ID_PCI_DEVICE_ID:
    case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
    case PLDM_DESC_ID_PCI_SUBDEV_ID:
        return 2;
    case PLDM_DESC_ID_PCI_REVISION_ID:
        return 1;
    case PLDM_DESC_ID_PNP_VENDOR_ID:
        return 3;
    case PLDM_DESC_ID_IANA_ENTERPRISE_ID:
    case PLDM_DESC_ID_ACPI_VENDOR_ID:
    case PLDM_DESC_ID_PNP_PRODUCT_ID:
    case PLDM_DESC_ID_ACPI_PRODUCT_ID:
        return 4;
    case PLDM_DESC_ID_UUID:
        return 16;
    case PLDM_DESC_ID_VENDOR_DEFINED:
        return 0;
    default:
        *known = false;
        return 0;
    }
}

int pldm_check_desc_tlv_len(u16 type, u16 size)
{
    bool known;
    const u16 expected = pldm_desc_tlv_expected_len(type, &known);
    if (!known) {
        pldm_dbg("Found unrecognized TLV type 0x%04x\n", type);
        return 0;
    }
    if (expected && size != expected) {
        pldm_dbg("Found TLV type 0x%04x with unexpected length. Got %u bytes, but expected %u bytes\n",
                 type, size, expected);
        return -EINVAL;
    }
    return 0;
}

int pldm_parse_desc_tlvs(pldmfw_priv *data, pldm_record *record, u8 desc_count)
{
    for (unsigned int i = 0; i < desc_count; i++) {
        const u8 *tlv = fw_at(data, data->offset);
        int err = pldm_move_fw_offset(data, PLDM_DESC_TLV_SIZE);
        if (err)
            return err;
        const u16 type = get_le16(tlv);
        const u16 size = get_le16(tlv + 2);

        err = pldm_check_desc_tlv_len(type, size);
        if (err)
            return err;
        err = pldm_move_fw_offset(data, size);
        if (err)
            return err;

        auto *desc = static_cast<pldm_descriptor *>(kzalloc(sizeof(pldm_descriptor), GFP_KERNEL));
        if (!desc)
            return -ENOMEM;
        desc->type = type;
        desc->size = size;
        desc->data = tlv + PLDM_DESC_TLV_SIZE;
        list_add_tail(&desc->entry, &record->descs);
    }
    return 0;
}

int pldm_parse_one_record(pldmfw_priv *data)
{
    const size_t record_start = data->offset;
    const u8 *info = fw_at(data, record_start);

    auto *record = static_cast<pldm_record *>(kzalloc(sizeof(pldm_record), GFP_KERNEL));
    if (!record)
        return -ENOMEM;
    INIT_LIST_HEAD(&record->descs);
    list_add_tail(&record->entry, &data->records);

    int err = pldm_move_fw_offset(data, PLDM_RECORD_INFO_SIZE);
    if (err)
        return err;
    const u16 record_len = get_le16(info);
    const u8 descriptor_count = info[2];
    record->version_type = info[7];
    record->version_len = info[8];
    record->package_data_len = get_le16(info + 9);

    const u8 *bitmap_ptr = fw_at(data, data->offset);
    err = pldm_move_fw_offset(data, data->bitmap_size);
    if (err)
        return err;
    record->component_bitmap_len = data->component_bitmap_len;
    record->component_bitmap = bitmap_zalloc(max(record->component_bitmap_len, u16(1)), GFP_KERNEL);
    if (!record->component_bitmap)
        return -ENOMEM;
    for (unsigned int j = 0; j < data->bitmap_size; j++)
        for (unsigned int i = 0; i < 8; i++)
            if (bitmap_ptr[j] & (1u << i))
                __set_bit(8 * j + i, record->component_bitmap);

    record->version_string = fw_at(data, data->offset);
    err = pldm_move_fw_offset(data, record->version_len);
    if (err)
        return err;

    err = pldm_parse_desc_tlvs(data, record, descriptor_count);
    if (err)
        return err;

    record->package_data = fw_at(data, data->offset);
    err = pldm_move_fw_offset(data, record->package_data_len);
    if (err)
        return err;

    const size_t measured_length = data->offset - record_start;
    if (measured_length != record_len) {
        pldm_dbg("Unexpected record length. Measured record length is %zu bytes, expected length is %u bytes\n",
                 measured_length, record_len);
        return -EFAULT;
    }
    return 0;
}

int pldm_parse_records(pldmfw_priv *data)
{
    const u8 *count_ptr = fw_at(data, data->offset);
    int err = pldm_move_fw_offset(data, 1);
    if (err)
        return err;
    for (unsigned int i = 0; i < *count_ptr; i++) {
        err = pldm_parse_one_record(data);
        if (err)
            return err;
    }
    return 0;
}

int pldm_parse_components(pldmfw_priv *data)
{
    const u8 *count_ptr = fw_at(data, data->offset);
    int err = pldm_move_fw_offset(data, 2);
    if (err)
        return err;
    data->component_count = get_le16(count_ptr);

    for (unsigned int i = 0; i < data->component_count; i++) {
        const u8 *info = fw_at(data, data->offset);
        err = pldm_move_fw_offset(data, PLDM_COMPONENT_INFO_SIZE);
        if (err)
            return err;
        const u8 *version_string = fw_at(data, data->offset);
        err = pldm_move_fw_offset(data, info[21]);
        if (err)
            return err;

        const u32 location = get_le32(info + 12);
        const u32 size = get_le32(info + 16);
        err = pldm_check_fw_space(data, location, size);
        if (err)
            return err;

        auto *component = static_cast<pldm_component *>(kzalloc(sizeof(pldm_component), GFP_KERNEL));
        if (!component)
            return -ENOMEM;
        component->classification = get_le16(info);
        component->identifier = get_le16(info + 2);
        component->comparison_stamp = get_le32(info + 4);
        component->options = get_le16(info + 8);
        component->activation_method = get_le16(info + 10);
        component->component_size = size;
        component->component_data = fw_at(data, location);
        component->version_type = info[20];
        component->version_len = info[21];
        component->version_string = version_string;
        component->index = static_cast<u16>(i);
        list_add_tail(&component->entry, &data->components);
    }
    return 0;
}

int pldm_verify_header_crc(pldmfw_priv *data)
{
    const u8 *crc_ptr = fw_at(data, data->offset);
    int err = pldm_move_fw_offset(data, PLDM_HEADER_CRC_SIZE);
    if (err)
        return err;

    if (data->total_header_size != data->offset) {
        pldm_dbg("Invalid firmware header size. Expected %u but got %zu\n",
                 data->total_header_size, data->offset);
        return -EFAULT;
    }

    const u32 header_crc = get_le32(crc_ptr);
    const u32 calculated_crc =
        crc32_le(~0u, data->fw->data, data->offset - PLDM_HEADER_CRC_SIZE) ^ ~0u;
    if (calculated_crc != header_crc) {
        pldm_dbg("Invalid CRC in firmware header. Got 0x%08x but expected 0x%08x\n",
                 calculated_crc, header_crc);
        return -EBADMSG;
    }
    return 0;
}

void pldmfw_free_priv(pldmfw_priv *data)
{
    for (pldm_component &component : list_entries(&data->components, &pldm_component::entry)) {
        list_del(&component.entry);
        kfree(&component);
    }
    for (pldm_record &record : list_entries(&data->records, &pldm_record::entry)) {
        for (pldm_descriptor &desc : list_entries(&record.descs, &pldm_descriptor::entry)) {
            list_del(&desc.entry);
            kfree(&desc);
        }
        bitmap_free(record.component_bitmap);
        list_del(&record.entry);
        kfree(&record);
    }
}

int pldm_parse_image(pldmfw_priv *data)
{
    int err = pldm_parse_header(data);
    if (!err)
        err = pldm_parse_records(data);
    if (!err)
        err = pldm_parse_components(data);
    if (!err)
        err = pldm_verify_header_crc(data);
    return err;
}

int pldm_find_matching_record(pldmfw_priv *data)
{
    for (pldm_record &record : list_entries(&data->records, &pldm_record::entry)) {
        if (data->context->ops->match_record(data->context, &record)) {
            data->matching_record = &record;
            return 0;
        }
    }
    return -ENOENT;
}

bool component_selected(const pldm_record *record, const pldm_component *component)
{
    return component->index < record->component_bitmap_len &&
           test_bit(component->index, record->component_bitmap);
}

// Announces every selected component. START and END go to the first and last
// components that will really be sent, so the device always sees a closed
// sequence even when the bitmap names components the package lacks.
int pldm_send_component_tables(pldmfw_priv *data)
{
    const pldm_record *record = data->matching_record;
    pldm_component *first = nullptr, *last = nullptr;

    for (pldm_component &component : list_entries(&data->components, &pldm_component::entry)) {
        if (!component_selected(record, &component))
            continue;
        if (!first)
            first = &component;
        last = &component;
    }

    for (pldm_component &component : list_entries(&data->components, &pldm_component::entry)) {
        if (!component_selected(record, &component))
            continue;
        u8 flag = 0;
        if (&component == first)
            flag |= PLDM_TRANSFER_FLAG_START;
        if (&component == last)
            flag |= PLDM_TRANSFER_FLAG_END;
        if (!flag)
            flag = PLDM_TRANSFER_FLAG_MIDDLE;
        const int err = data->context->ops->send_component_info(data->context, &component, flag);
        if (err)
            return err;
    }
    return 0;
}

int pldm_flash_components(pldmfw_priv *data)
{
    for (pldm_component &component : list_entries(&data->components, &pldm_component::entry)) {
        if (!component_selected(data->matching_record, &component))
            continue;
        const int err = data->context->ops->flash_component(data->context, &component);
        if (err)
            return err;
    }
    return 0;
}

int pldm_update(pldmfw_priv *data)
{
    const pldmfw_callbacks *ops = data->context->ops;
    const pldm_record *record = data->matching_record;

    int err = ops->send_package(data->context, record->package_data, record->package_data_len);
    if (!err)
        err = pldm_send_component_tables(data);
    if (!err)
        err = pldm_flash_components(data);
    if (!err && ops->finish_update)
        err = ops->finish_update(data->context);
    return err;
}

} // namespace

int pldmfw_flash_image(pldmfw *context, const pldmfw_image *fw)
{
    if (!context || !context->dev || !context->ops || !fw || !fw->data || !fw->size) {
        pr_warn("pldmfw: invalid context or firmware file\n");
        return -EINVAL;
    }

    pldmfw_priv data = {};
    data.context = context;
    data.fw = fw;
    INIT_LIST_HEAD(&data.records);
    INIT_LIST_HEAD(&data.components);

    int err = pldm_parse_image(&data);
    if (!err)
        err = pldm_find_matching_record(&data);
    if (!err)
        err = pldm_update(&data);

    pldmfw_free_priv(&data);
    return err;
}

bool pldmfw_pci_ids_match(const pldm_record *record, const pldmfw_pci_ids *ids)
{
    // -1 matches anything; a descriptor holding 0 keeps it that way.
    int vendor = -1, device = -1, subsystem_vendor = -1, subsystem_device = -1;

    for (pldm_descriptor &desc :
         list_entries(const_cast<list_head *>(&record->descs), &pldm_descriptor::entry)) {
        int *field;
        switch (desc.type) {
        case PLDM_DESC_ID_PCI_VENDOR_ID:
            field = &vendor;
            break;
        case PLDM_DESC_ID_PCI_DEVICE_ID:
            field = &device;
            break;
        case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
            field = &subsystem_vendor;
            break;
        case PLDM_DESC_ID_PCI_SUBDEV_ID:
            field = &subsystem_device;
            break;
        default:
            continue;
        }
        const u16 value = get_le16(desc.data);
        *field = value ? value : -1;
    }

    const auto matches = [](int want, u16 have) { return want == -1 || want == have; };
    return matches(vendor, ids->vendor) && matches(device, ids->device) &&
           matches(subsystem_vendor, ids->subsystem_vendor) &&
           matches(subsystem_device, ids->subsystem_device);
}
