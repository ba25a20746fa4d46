// The GICv3 interrupt controller: the root interrupt handler every hardware
// interrupt passes through, the interrupt chip and domain, and the start-up
// of distributor, redistributors and CPU interface.

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/cpu.h>
#include <kovra/interrupt.h>
#include <kovra/irqdesc.h>
#include <kovra/irqdomain.h>
#include <kovra/kernel.h>
#include <kovra/mmzone.h>
#include <kovra/of_fdt.h>
#include <kovra/percpu.h>
#include <kovra/printk.h>
#include <kovra/ratelimit.h>
#include <kovra/slab.h>
#include <asm/arch_gicv3.h>
#include <asm/boot.h>
#include <asm/exception.h>
#include <asm/io.h>
#include <asm/setup.h>

#include "irq-gic-common.h"
#include "irqchip.h"

void set_smp_ipi_range(int ipi_base, int n);

namespace {

// Distributor registers.
constexpr unsigned long GICD_CTLR = 0x0000;
constexpr unsigned long GICD_TYPER = 0x0004;
constexpr unsigned long GICD_IIDR = 0x0008;
constexpr unsigned long GICD_TYPER2 = 0x000c;
constexpr unsigned long GICD_IGROUPR = 0x0080;
constexpr unsigned long GICD_IROUTER = 0x6000;
constexpr unsigned long GICD_IGROUPRnE = 0x1000;
constexpr unsigned long GICD_ISENABLERnE = 0x1200;
constexpr unsigned long GICD_ICENABLERnE = 0x1400;
constexpr unsigned long GICD_ISPENDRnE = 0x1600;
constexpr unsigned long GICD_ICPENDRnE = 0x1800;
constexpr unsigned long GICD_ISACTIVERnE = 0x1a00;
constexpr unsigned long GICD_ICACTIVERnE = 0x1c00;
constexpr unsigned long GICD_IPRIORITYRnE = 0x2000;
constexpr unsigned long GICD_ICFGRnE = 0x3000;
constexpr unsigned long GICD_IROUTERnE = 0x8000;
constexpr unsigned long GICD_PIDR2 = 0xffe8;

constexpr u32 GICD_CTLR_RWP = 1u << 31;
constexpr u32 GICD_CTLR_nASSGIreq = 1u << 8;
constexpr u32 GICD_CTLR_ENABLE_G1 = 1u << 0;
constexpr u32 GICD_CTLR_ENABLE_G1A = 1u << 1;
constexpr u32 GICD_CTLR_ARE_NS = 1u << 4;
constexpr u32 GICD_TYPER_ESPI = 1u << 8;
constexpr u32 GICD_TYPER_MBIS = 1u << 16;
constexpr u32 GICD_TYPER_LPIS = 1u << 17;
constexpr u32 GICD_TYPER_RSS = 1u << 26;
constexpr u32 GICD_TYPER2_nASSGIcap = 1u << 8;

// Redistributor registers.
constexpr unsigned long GICR_CTLR = 0x0000;
constexpr unsigned long GICR_TYPER = 0x0008;
constexpr unsigned long GICR_WAKER = 0x0014;
constexpr unsigned long GICR_PIDR2 = 0xffe8;
constexpr unsigned long GICR_SGI_OFFSET = 0x10000;
constexpr unsigned long GICR_IGROUPR0 = 0x0080;
constexpr unsigned long GICR_VLPI_OFFSET = 0x20000;
constexpr unsigned long GICR_VPROPBASER = 0x70;
constexpr unsigned long GICR_VPENDBASER = 0x78;

constexpr u32 GICR_CTLR_IR = 1u << 2;
constexpr u32 GICR_CTLR_RWP = 1u << 3;
constexpr u64 GICR_TYPER_VLPIS = 1u << 1;
constexpr u64 GICR_TYPER_DIRTY = 1u << 2;
constexpr u64 GICR_TYPER_DirectLPIS = 1u << 3;
constexpr u64 GICR_TYPER_LAST = 1u << 4;
constexpr u64 GICR_TYPER_RVPEID = 1u << 7;
constexpr u32 GICR_WAKER_ProcessorSleep = 1u << 1;
constexpr u32 GICR_WAKER_ChildrenAsleep = 1u << 2;

constexpr u32 GIC_PIDR2_ARCH_MASK = 0xf0;
constexpr u32 GIC_PIDR2_ARCH_GICv3 = 0x30;
constexpr u32 GIC_PIDR2_ARCH_GICv4 = 0x40;

constexpr u32 ICC_SGI1R_TARGET_LIST_SHIFT = 0;
constexpr u32 ICC_SGI1R_AFFINITY_1_SHIFT = 16;
constexpr u32 ICC_SGI1R_SGI_ID_SHIFT = 24;
constexpr u32 ICC_SGI1R_AFFINITY_2_SHIFT = 32;
constexpr u32 ICC_SGI1R_RS_SHIFT = 44;
constexpr u32 ICC_SGI1R_AFFINITY_3_SHIFT = 48;

constexpr u32 DEFAULT_PMR_VALUE = 0xf0;
constexpr u32 GIC_LPI_ID_BASE = 8192;

enum gic_intid_range { SGI_RANGE, PPI_RANGE, SPI_RANGE, EPPI_RANGE, ESPI_RANGE, LPI_RANGE, __INVALID_RANGE__ };

struct gic_redist_region {
    void *redist_base;
    phys_addr_t phys_base;
    bool single_redist;
};

struct rdist_cpu {
    raw_spinlock_t rd_lock;
    void *rd_base;
    void *pend_page;
    phys_addr_t phys_base;
    u64 flags;
};

struct rdist_summary {
    rdist_cpu *rdist; // per-CPU
    phys_addr_t prop_table_pa;
    void *prop_table_va;
    u64 flags;
    u32 gicd_typer;
    u32 gicd_typer2;
    int cpuhp_memreserve_state;
    bool has_vlpis;
    bool has_rvpeid;
    bool has_direct_lpi;
    bool has_vpend_valid_dirty;
};

constexpr u64 FLAGS_WORKAROUND_GICR_WAKER_MSM8996 = 1u << 0;
constexpr u64 FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539 = 1u << 1;
constexpr u64 FLAGS_WORKAROUND_MTK_GICR_SAVE = 1u << 2;

struct gicv3_data {
    fwnode_handle *fwnode;
    phys_addr_t dist_phys_base;
    void *dist_base;
    gic_redist_region *redist_regions;
    rdist_summary rdists;
    irq_domain *domain;
    u64 redist_stride;
    u32 nr_redist_regions;
    u64 flags;
    bool has_rss;
    unsigned int ppi_nr;
    void **ppi_descs;
};

gicv3_data gic_data;
bool supports_deactivate_key = true;
bool gicv3_nolpi;
u8 cpu_has_rss[NR_CPUMASK_BITS];

rdist_cpu *gic_data_rdist() { return this_cpu_ptr(gic_data.rdists.rdist); }
void *gic_data_rdist_rd_base() { return gic_data_rdist()->rd_base; }
void *gic_data_rdist_sgi_base() { return static_cast<char *>(gic_data_rdist_rd_base()) + GICR_SGI_OFFSET; }

void *at(void *base, unsigned long off) { return static_cast<char *>(base) + off; }
u32 rd32(void *base, unsigned long off) { return readl_relaxed(at(base, off)); }
void wr32(void *base, unsigned long off, u32 v) { writel_relaxed(v, at(base, off)); }
u64 rd64(void *base, unsigned long off) { return readq_relaxed(at(base, off)); }
void wr64(void *base, unsigned long off, u64 v) { writeq_relaxed(v, at(base, off)); }

void dsb_sy() { __asm__ volatile("dsb sy" ::: "memory"); }
void isb() { __asm__ volatile("isb" ::: "memory"); }
void cpu_relax() { __asm__ volatile("yield" ::: "memory"); }

// Microsecond delays on the architected counter: the delay loop is not
// calibrated this early.
void udelay_counter(unsigned long usecs)
{
    u64 freq, start, now;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(freq));
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(start)::"memory");
    const u64 ticks = max<u64>(1, freq * usecs / 1000000);
    do {
        __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(now)::"memory");
    } while (now - start < ticks);
}

DEFINE_RATELIMIT_STATE(rwp_ratelimit, 5 * 250, 10);
DEFINE_RATELIMIT_STATE(waker_ratelimit, 5 * 250, 10);

void gic_do_wait_for_rwp(void *base, u32 bit)
{
    for (u32 count = 1000000; rd32(base, GICD_CTLR) & bit;) {
        if (!--count) {
            if (___ratelimit(&rwp_ratelimit, "gic_do_wait_for_rwp"))
                pr_err("GICv3: RWP timeout, gone fishing\n");
            return;
        }
        cpu_relax();
        udelay_counter(1);
    }
}

void gic_dist_wait_for_rwp() { gic_do_wait_for_rwp(gic_data.dist_base, GICD_CTLR_RWP); }
void gic_redist_wait_for_rwp() { gic_do_wait_for_rwp(gic_data_rdist_rd_base(), GICR_CTLR_RWP); }

bool gic_dist_supports_lpis()
{
    return (gic_data.rdists.gicd_typer & GICD_TYPER_LPIS) && !gicv3_nolpi;
}

unsigned int gic_irq(const irq_data *d) { return static_cast<unsigned int>(d->hwirq); }

gic_intid_range __get_intid_range(unsigned long hwirq)
{
    if (hwirq < 16)
        return SGI_RANGE;
    if (hwirq < 32)
        return PPI_RANGE;
    if (hwirq < 1020)
        return SPI_RANGE;
    if (hwirq >= 1056 && hwirq < 1120)
        return EPPI_RANGE;
    if (hwirq >= 4096 && hwirq < 5120)
        return ESPI_RANGE;
    if (hwirq >= GIC_LPI_ID_BASE && hwirq < (1UL << 24))
        return LPI_RANGE;
    return __INVALID_RANGE__;
}

gic_intid_range get_intid_range(const irq_data *d) { return __get_intid_range(d->hwirq); }

bool gic_irq_in_rdist(const irq_data *d)
{
    const gic_intid_range r = get_intid_range(d);
    return r == SGI_RANGE || r == PPI_RANGE || r == EPPI_RANGE;
}

void *gic_dist_base(const irq_data *d)
{
    switch (get_intid_range(d)) {
    case SGI_RANGE:
    case PPI_RANGE:
    case EPPI_RANGE:
        return gic_data_rdist_sgi_base();
    case SPI_RANGE:
    case ESPI_RANGE:
        return gic_data.dist_base;
    default:
        return nullptr;
    }
}

unsigned long convert_offset_index(const irq_data *d, unsigned long offset, u32 *index)
{
    switch (get_intid_range(d)) {
    case SGI_RANGE:
    case PPI_RANGE:
    case SPI_RANGE:
        *index = static_cast<u32>(d->hwirq);
        return offset;
    case EPPI_RANGE:
        *index = static_cast<u32>(d->hwirq - 1024);
        return offset;
    case ESPI_RANGE:
        *index = static_cast<u32>(d->hwirq - 4096);
        switch (offset) {
        case GIC_DIST_ENABLE_SET: return GICD_ISENABLERnE;
        case GIC_DIST_ENABLE_CLEAR: return GICD_ICENABLERnE;
        case GIC_DIST_PENDING_SET: return GICD_ISPENDRnE;
        case GIC_DIST_PENDING_CLEAR: return GICD_ICPENDRnE;
        case GIC_DIST_ACTIVE_SET: return GICD_ISACTIVERnE;
        case GIC_DIST_ACTIVE_CLEAR: return GICD_ICACTIVERnE;
        case GIC_DIST_PRI: return GICD_IPRIORITYRnE;
        case GIC_DIST_CONFIG: return GICD_ICFGRnE;
        case GICD_IROUTER: return GICD_IROUTERnE;
        default: break;
        }
        break;
    default:
        break;
    }
    WARN_ON(1);
    *index = static_cast<u32>(d->hwirq);
    return offset;
}

int gic_peek_irq(irq_data *d, unsigned long offset)
{
    u32 index;
    offset = convert_offset_index(d, offset, &index);
    const u32 mask = 1u << (index % 32);
    return !!(rd32(gic_dist_base(d), offset + (index / 32) * 4) & mask);
}

void gic_poke_irq(irq_data *d, unsigned long offset)
{
    u32 index;
    offset = convert_offset_index(d, offset, &index);
    wr32(gic_dist_base(d), offset + (index / 32) * 4, 1u << (index % 32));
}

void gic_mask_irq(irq_data *d)
{
    gic_poke_irq(d, GIC_DIST_ENABLE_CLEAR);
    if (gic_irq_in_rdist(d))
        gic_redist_wait_for_rwp();
    else
        gic_dist_wait_for_rwp();
}

// Interrupts forwarded to a vCPU carry a non-null chip-private mark.
bool gic_irq_is_forwarded(const irq_data *d)
{
    return d->chip_data != &gic_data;
}

void gic_eoimode1_mask_irq(irq_data *d)
{
    gic_mask_irq(d);
    if (gic_irq_is_forwarded(d))
        gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
}

void gic_unmask_irq(irq_data *d)
{
    gic_poke_irq(d, GIC_DIST_ENABLE_SET);
}

void gic_eoi_irq(irq_data *d)
{
    gic_write_eoir(gic_irq(d));
}

void gic_eoimode1_eoi_irq(irq_data *d)
{
    if (gic_irq(d) >= GIC_LPI_ID_BASE || gic_irq_is_forwarded(d))
        return;
    gic_write_dir(gic_irq(d));
}

int gic_irq_set_irqchip_state(irq_data *d, irqchip_irq_state which, bool val)
{
    if (d->hwirq >= GIC_LPI_ID_BASE)
        return -EINVAL;
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        gic_poke_irq(d, val ? GIC_DIST_PENDING_SET : GIC_DIST_PENDING_CLEAR);
        return 0;
    case IRQCHIP_STATE_ACTIVE:
        gic_poke_irq(d, val ? GIC_DIST_ACTIVE_SET : GIC_DIST_ACTIVE_CLEAR);
        if (val)
            (void)gic_peek_irq(d, GIC_DIST_ACTIVE_SET);
        return 0;
    case IRQCHIP_STATE_MASKED:
        if (val)
            gic_mask_irq(d);
        else
            gic_poke_irq(d, GIC_DIST_ENABLE_SET);
        return 0;
    default:
        return -EINVAL;
    }
}

int gic_irq_get_irqchip_state(irq_data *d, irqchip_irq_state which, bool *val)
{
    if (d->hwirq >= GIC_LPI_ID_BASE)
        return -EINVAL;
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        *val = gic_peek_irq(d, GIC_DIST_PENDING_SET);
        return 0;
    case IRQCHIP_STATE_ACTIVE:
        *val = gic_peek_irq(d, GIC_DIST_ACTIVE_SET);
        return 0;
    case IRQCHIP_STATE_MASKED:
        *val = !gic_peek_irq(d, GIC_DIST_ENABLE_SET);
        return 0;
    default:
        return -EINVAL;
    }
}

int gic_retrigger(irq_data *d)
{
    return !gic_irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true);
}

int gic_set_type(irq_data *d, unsigned int type)
{
    const gic_intid_range range = get_intid_range(d);
    const unsigned int irq = gic_irq(d);
    if (range == SGI_RANGE)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    if ((range == SPI_RANGE || range == ESPI_RANGE) && type != IRQ_TYPE_LEVEL_HIGH &&
        type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;
    u32 index;
    const unsigned long offset = convert_offset_index(d, GIC_DIST_CONFIG, &index);
    const int ret = gic_configure_irq(index, type, at(gic_dist_base(d), offset), nullptr);
    if (ret && (range == PPI_RANGE || range == EPPI_RANGE)) {
        pr_warn("GICv3: GIC: PPI INTID%d is secure or misconfigured\n", irq);
        return 0;
    }
    return ret;
}

u64 gic_cpu_to_affinity(unsigned int cpu)
{
    const u64 mpidr = __cpu_logical_map[cpu];
    return (MPIDR_AFFINITY_LEVEL(mpidr, 3) << 32) | (MPIDR_AFFINITY_LEVEL(mpidr, 2) << 16) |
           (MPIDR_AFFINITY_LEVEL(mpidr, 1) << 8) | MPIDR_AFFINITY_LEVEL(mpidr, 0);
}

int gic_set_affinity(irq_data *d, const cpumask *mask_val, bool force)
{
    const unsigned int cpu = force ? cpumask_first(mask_val) : cpumask_any_and_distribute(mask_val, cpu_online_mask);
    if (cpu >= nr_cpu_ids)
        return -EINVAL;
    if (gic_irq_in_rdist(d))
        return -EINVAL;
    const bool enabled = gic_peek_irq(d, GIC_DIST_ENABLE_SET);
    if (enabled)
        gic_mask_irq(d);
    u32 index;
    const unsigned long offset = convert_offset_index(d, GICD_IROUTER, &index);
    wr64(gic_data.dist_base, offset + index * 8, gic_cpu_to_affinity(cpu));
    if (enabled)
        gic_unmask_irq(d);
    cpumask single{};
    cpumask_set_cpu(cpu, &single);
    irq_data_update_effective_affinity(d, &single);
    return IRQ_SET_MASK_OK_DONE;
}

int gic_irq_set_vcpu_affinity(irq_data *d, void *vcpu)
{
    if (get_intid_range(d) == SGI_RANGE)
        return -EINVAL;
    d->chip_data = vcpu ? vcpu : &gic_data;
    return 0;
}

int gic_irq_nmi_setup(irq_data *)
{
    return -EINVAL;
}

void gic_irq_nmi_teardown(irq_data *)
{
    WARN_ON(1);
}

u16 gic_compute_target_list(unsigned int *base_cpu, const cpumask *mask, u64 cluster_id)
{
    unsigned int cpu = *base_cpu;
    u64 mpidr = __cpu_logical_map[cpu];
    u16 tlist = 0;
    while (cpu < nr_cpu_ids) {
        tlist |= static_cast<u16>(1u << (mpidr & 0xf));
        const unsigned int next = cpumask_next(static_cast<int>(cpu), mask);
        if (next >= nr_cpu_ids)
            break;
        cpu = next;
        mpidr = __cpu_logical_map[cpu];
        if (cluster_id != (mpidr & ~0xfUL)) {
            cpu--;
            break;
        }
    }
    *base_cpu = cpu;
    return tlist;
}

void gic_send_sgi(u64 cluster_id, u16 tlist, unsigned int irq)
{
    const u64 val = (MPIDR_AFFINITY_LEVEL(cluster_id, 3) << ICC_SGI1R_AFFINITY_3_SHIFT) |
                    (MPIDR_AFFINITY_LEVEL(cluster_id, 2) << ICC_SGI1R_AFFINITY_2_SHIFT) |
                    (static_cast<u64>(irq) << ICC_SGI1R_SGI_ID_SHIFT) |
                    (MPIDR_AFFINITY_LEVEL(cluster_id, 1) << ICC_SGI1R_AFFINITY_1_SHIFT) |
                    (((cluster_id & 0xff) >> 4) << ICC_SGI1R_RS_SHIFT) |
                    (static_cast<u64>(tlist) << ICC_SGI1R_TARGET_LIST_SHIFT);
    gic_write_sgi1r(val);
}

void gic_ipi_send_mask(irq_data *d, const cpumask *mask)
{
    if (WARN_ON(d->hwirq >= 16))
        return;
    // Memory written before the IPI must be visible to its targets.
    __asm__ volatile("dsb ishst" ::: "memory");
    for (unsigned int cpu = cpumask_first(mask); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), mask)) {
        const u64 cluster_id = __cpu_logical_map[cpu] & ~0xfUL;
        const u16 tlist = gic_compute_target_list(&cpu, mask, cluster_id);
        gic_send_sgi(cluster_id, tlist, static_cast<unsigned int>(d->hwirq));
    }
    isb();
}

irq_chip gic_chip = {
    .name = "GICv3",
    .mask = gic_mask_irq,
    .unmask = gic_unmask_irq,
    .eoi = gic_eoi_irq,
    .set_affinity = gic_set_affinity,
    .retrigger = gic_retrigger,
    .set_type = gic_set_type,
    .get_irqchip_state = gic_irq_get_irqchip_state,
    .set_irqchip_state = gic_irq_set_irqchip_state,
    .ipi_send_mask = gic_ipi_send_mask,
    .nmi_setup = gic_irq_nmi_setup,
    .nmi_teardown = gic_irq_nmi_teardown,
    .flags = IRQCHIP_FLAG_SET_TYPE_MASKED | IRQCHIP_FLAG_SKIP_SET_WAKE | IRQCHIP_FLAG_MASK_ON_SUSPEND,
};

irq_chip gic_eoimode1_chip = {
    .name = "GICv3",
    .mask = gic_eoimode1_mask_irq,
    .unmask = gic_unmask_irq,
    .eoi = gic_eoimode1_eoi_irq,
    .set_affinity = gic_set_affinity,
    .retrigger = gic_retrigger,
    .set_type = gic_set_type,
    .get_irqchip_state = gic_irq_get_irqchip_state,
    .set_irqchip_state = gic_irq_set_irqchip_state,
    .set_vcpu_affinity = gic_irq_set_vcpu_affinity,
    .ipi_send_mask = gic_ipi_send_mask,
    .nmi_setup = gic_irq_nmi_setup,
    .nmi_teardown = gic_irq_nmi_teardown,
    .flags = IRQCHIP_FLAG_SET_TYPE_MASKED | IRQCHIP_FLAG_SKIP_SET_WAKE | IRQCHIP_FLAG_MASK_ON_SUSPEND,
};

void gic_handle_irq(pt_regs *)
{
    const u32 irqnr = gic_read_iar();
    dsb_sy();
    if (irqnr >= 1020 && irqnr <= 1023)
        return;
    if (supports_deactivate_key)
        gic_write_eoir(irqnr);
    else
        isb();
    if (generic_handle_domain_irq(gic_data.domain, irqnr)) {
        WARN_ONCE(true, "Unexpected interrupt (irqnr %u)\n", irqnr);
        if (supports_deactivate_key) {
            if (irqnr < GIC_LPI_ID_BASE)
                gic_write_dir(irqnr);
        } else {
            gic_write_eoir(irqnr);
        }
    }
}

int gic_irq_domain_translate(irq_domain *, irq_firmware_spec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    if (fwspec->cell_count == 1 && fwspec->cells[0] < 16) {
        *hwirq = fwspec->cells[0];
        *type = IRQ_TYPE_EDGE_RISING;
        return 0;
    }
    if (is_of_node(fwspec->fwnode)) {
        if (fwspec->cell_count < 3)
            return -EINVAL;
        switch (fwspec->cells[0]) {
        case 0: *hwirq = fwspec->cells[1] + 32; break;
        case 1: *hwirq = fwspec->cells[1] + 16; break;
        case 2: *hwirq = fwspec->cells[1] + 4096; break;
        case 3: *hwirq = fwspec->cells[1] + 1056; break;
        case 0xa110c8ed: *hwirq = fwspec->cells[1]; break;
        case 0xa110c8ee:
            *hwirq = fwspec->cells[1] > 15 ? fwspec->cells[1] + 1040 : fwspec->cells[1] + 16;
            break;
        default: return -EINVAL;
        }
        *type = fwspec->cells[2] & IRQ_TYPE_SENSE_MASK;
        WARN_ON(*type == IRQ_TYPE_NONE && fwspec->cells[0] != 0xa110c8ee);
        return 0;
    }
    if (fwspec->fwnode && !is_of_node(fwspec->fwnode) && fwspec->cell_count == 2) {
        if (fwspec->cells[0] < 16) {
            pr_err("GICv3: [Firmware Bug]: Illegal GSI%d translation request\n", fwspec->cells[0]);
            return -EINVAL;
        }
        *hwirq = fwspec->cells[0];
        *type = fwspec->cells[1];
        WARN_ON(*type == IRQ_TYPE_NONE);
        return 0;
    }
    return -EINVAL;
}

int gic_irq_domain_map(irq_domain *d, unsigned int irq, unsigned long hw)
{
    irq_chip *chip = supports_deactivate_key ? &gic_eoimode1_chip : &gic_chip;
    irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));
    switch (__get_intid_range(hw)) {
    case SGI_RANGE:
    case PPI_RANGE:
    case EPPI_RANGE:
        irq_set_percpu_devid(irq);
        irq_domain_set_info(d, irq, hw, chip, d->controller_data, handle_percpu_devid_irq, nullptr, nullptr);
        break;
    case SPI_RANGE:
    case ESPI_RANGE:
        irq_domain_set_info(d, irq, hw, chip, d->controller_data, handle_fasteoi_irq, nullptr, nullptr);
        irq_clear_status_flags(irq, IRQ_NOPROBE);
        irqd_set(irqd, IRQ_STATE_SINGLE_TARGET);
        break;
    case LPI_RANGE:
        if (!gic_dist_supports_lpis())
            return -EPERM;
        irq_domain_set_info(d, irq, hw, chip, d->controller_data, handle_fasteoi_irq, nullptr, nullptr);
        break;
    default:
        return -EPERM;
    }
    // A software retrigger must not break the acknowledge/EOI order.
    irqd_set(irqd, IRQ_STATE_ENFORCE_IRQ_CONTEXT);
    return 0;
}

int gic_irq_domain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    auto *fwspec = static_cast<irq_firmware_spec *>(arg);
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    int ret = gic_irq_domain_translate(domain, fwspec, &hwirq, &type);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < nr_irqs; i++) {
        ret = gic_irq_domain_map(domain, virq + i, hwirq + i);
        if (ret)
            return ret;
    }
    return 0;
}

void gic_irq_domain_free(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_domain_get_irq_data(domain, virq + i);
        irq_set_handler(virq + i, nullptr);
        if (d)
            irq_domain_reset_irq_data(d);
    }
}

int gic_irq_domain_select(irq_domain *d, irq_firmware_spec *fwspec, irq_domain_bus_token)
{
    if (fwspec->fwnode != d->fwnode)
        return 0;
    if (!is_of_node(fwspec->fwnode))
        return 1;
    unsigned long hwirq;
    unsigned int type;
    if (WARN_ON_ONCE(gic_irq_domain_translate(d, fwspec, &hwirq, &type)))
        return 0;
    // Per-CPU interrupt partitions arrive with their own driver.
    return d == gic_data.domain;
}

const irq_domain_methods gic_irq_domain_ops = {
    .select = gic_irq_domain_select,
    .alloc = gic_irq_domain_alloc,
    .free = gic_irq_domain_free,
    .translate = gic_irq_domain_translate,
};

void gic_enable_redist(bool enable)
{
    if (gic_data.flags & FLAGS_WORKAROUND_GICR_WAKER_MSM8996)
        return;
    void *rbase = gic_data_rdist_rd_base();
    u32 val = rd32(rbase, GICR_WAKER);
    if (enable)
        val &= ~GICR_WAKER_ProcessorSleep;
    else
        val |= GICR_WAKER_ProcessorSleep;
    wr32(rbase, GICR_WAKER, val);
    if (!enable) {
        val = rd32(rbase, GICR_WAKER);
        if (!(val & GICR_WAKER_ProcessorSleep))
            return;
    }
    for (u32 count = 1000000; --count;) {
        val = rd32(rbase, GICR_WAKER);
        if (enable ^ static_cast<bool>(val & GICR_WAKER_ChildrenAsleep))
            return;
        cpu_relax();
        udelay_counter(1);
    }
    if (___ratelimit(&waker_ratelimit, "gic_enable_redist"))
        pr_err("GICv3: redistributor failed to %s...\n", enable ? "wakeup" : "sleep");
}

int gic_iterate_rdists(int (*fn)(gic_redist_region *, void *))
{
    for (u32 i = 0; i < gic_data.nr_redist_regions; i++) {
        gic_redist_region *region = &gic_data.redist_regions[i];
        void *ptr = region->redist_base;
        const u32 reg = rd32(ptr, GICR_PIDR2) & GIC_PIDR2_ARCH_MASK;
        if (reg != GIC_PIDR2_ARCH_GICv3 && reg != GIC_PIDR2_ARCH_GICv4) {
            pr_warn("GICv3: No redistributor present @%p\n", ptr);
            break;
        }
        u64 typer;
        do {
            typer = rd64(ptr, GICR_TYPER);
            if (!fn(region, ptr))
                return 0;
            if (region->single_redist)
                break;
            if (gic_data.redist_stride) {
                ptr = at(ptr, gic_data.redist_stride);
            } else {
                ptr = at(ptr, 0x20000);
                if (typer & GICR_TYPER_VLPIS)
                    ptr = at(ptr, 0x20000);
            }
        } while (!(typer & GICR_TYPER_LAST));
    }
    return -ENODEV;
}

int __gic_update_rdist_properties(gic_redist_region *, void *ptr)
{
    const u64 typer = rd64(ptr, GICR_TYPER);
    const u32 ctlr = rd32(ptr, GICR_CTLR);
    if ((typer & GICR_TYPER_VLPIS) && (typer & GICR_TYPER_RVPEID)) {
        void *vlpi = at(ptr, GICR_VLPI_OFFSET);
        const u64 vpend = rd64(vlpi, GICR_VPENDBASER);
        if (vpend & (1UL << 63))
            wr64(vlpi, GICR_VPENDBASER, 1UL << 61);
        wr64(vlpi, GICR_VPROPBASER, rd64(vlpi, GICR_VPROPBASER) & ~(1UL << 63));
    }
    rdist_summary &r = gic_data.rdists;
    r.has_vlpis &= !!(typer & GICR_TYPER_VLPIS);
    r.has_rvpeid &= !!(typer & GICR_TYPER_RVPEID);
    r.has_direct_lpi &= !!(typer & GICR_TYPER_DirectLPIS) || (ctlr & GICR_CTLR_IR) || r.has_rvpeid;
    r.has_vpend_valid_dirty &= !!(typer & GICR_TYPER_DIRTY);
    if (WARN_ON_ONCE(r.has_rvpeid && !r.has_vlpis)) {
        r.has_direct_lpi = false;
        r.has_vlpis = false;
        r.has_rvpeid = false;
    }
    const unsigned int ppinum = (typer >> 27) & 0x1f;
    if (ppinum == 1 || ppinum == 2)
        gic_data.ppi_nr = min(gic_data.ppi_nr, 16 + 32 * ppinum);
    else
        gic_data.ppi_nr = min(gic_data.ppi_nr, 16u);
    return 1;
}

void gic_update_rdist_properties()
{
    gic_data.ppi_nr = ~0u;
    gic_iterate_rdists(__gic_update_rdist_properties);
    if (WARN_ON(gic_data.ppi_nr == ~0u))
        gic_data.ppi_nr = 0;
    pr_info("GICv3: GICv3 features: %d PPIs%s%s\n", gic_data.ppi_nr, gic_data.has_rss ? ", RSS" : "",
            gic_data.rdists.has_direct_lpi ? ", DirectLPI" : "");
    if (gic_data.rdists.has_vlpis)
        pr_info("GICv3: GICv4 features: %s%s%s\n", gic_data.rdists.has_direct_lpi ? "DirectLPI " : "",
                gic_data.rdists.has_rvpeid ? "RVPEID " : "",
                gic_data.rdists.has_vpend_valid_dirty ? "Valid+Dirty " : "");
}

u64 this_cpu_mpidr()
{
    return read_mpidr() & MPIDR_HWID_BITMASK;
}

int __gic_populate_rdist(gic_redist_region *region, void *ptr)
{
    const u64 mpidr = this_cpu_mpidr();
    const u32 aff = static_cast<u32>((MPIDR_AFFINITY_LEVEL(mpidr, 3) << 24) | (MPIDR_AFFINITY_LEVEL(mpidr, 2) << 16) |
                                     (MPIDR_AFFINITY_LEVEL(mpidr, 1) << 8) | MPIDR_AFFINITY_LEVEL(mpidr, 0));
    const u64 typer = rd64(ptr, GICR_TYPER);
    if ((typer >> 32) != aff)
        return 1;
    rdist_cpu *rd = gic_data_rdist();
    raw_spin_lock_init(&rd->rd_lock);
    rd->rd_base = ptr;
    rd->phys_base = region->phys_base + (static_cast<char *>(ptr) - static_cast<char *>(region->redist_base));
    const unsigned int i = static_cast<unsigned int>(region - gic_data.redist_regions);
    pr_info("GICv3: CPU%d: found redistributor %lx region %d:%pa\n", smp_processor_id(),
            static_cast<unsigned long>(mpidr), i, &rd->phys_base);
    return 0;
}

int gic_populate_rdist()
{
    if (gic_iterate_rdists(__gic_populate_rdist) == 0)
        return 0;
    WARN(true, "CPU%d: mpidr %lx has no re-distributor!\n", smp_processor_id(),
         static_cast<unsigned long>(this_cpu_mpidr()));
    return -ENODEV;
}

bool gic_has_group0()
{
    const u32 pribits = ((gic_read_ctlr() & ICC_CTLR_EL1_PRI_BITS_MASK) >> ICC_CTLR_EL1_PRI_BITS_SHIFT) + 1;
    const u32 old_pmr = gic_read_pmr();
    gic_write_pmr(1u << (8 - pribits));
    const u32 val = gic_read_pmr();
    gic_write_pmr(old_pmr);
    return val != 0;
}

void gic_cpu_sys_reg_init()
{
    const unsigned int cpu = smp_processor_id();
    if (!(gic_read_sre() & ICC_SRE_EL1_SRE)) {
        gic_write_sre(gic_read_sre() | ICC_SRE_EL1_SRE);
        if (!(gic_read_sre() & ICC_SRE_EL1_SRE))
            pr_err("GICv3: GIC: unable to set SRE (disabled at EL2), panic ahead\n");
    }
    const u32 pribits = ((gic_read_ctlr() & ICC_CTLR_EL1_PRI_BITS_MASK) >> ICC_CTLR_EL1_PRI_BITS_SHIFT) + 1;
    const bool group0 = gic_has_group0();

    gic_write_pmr(DEFAULT_PMR_VALUE);
    gic_write_bpr1(0);
    gic_write_ctlr(supports_deactivate_key ? ICC_CTLR_EL1_EOImode_drop : 0);

    if (group0) {
        if (pribits >= 7) {
            __gic_sysreg_write(ICC_AP0R3_EL1, 0);
            __gic_sysreg_write(ICC_AP0R2_EL1, 0);
        }
        if (pribits >= 6)
            __gic_sysreg_write(ICC_AP0R1_EL1, 0);
        if (pribits >= 4)
            __gic_sysreg_write(ICC_AP0R0_EL1, 0);
        isb();
    }
    if (pribits >= 7) {
        __gic_sysreg_write(ICC_AP1R3_EL1, 0);
        __gic_sysreg_write(ICC_AP1R2_EL1, 0);
    }
    if (pribits >= 6)
        __gic_sysreg_write(ICC_AP1R1_EL1, 0);
    if (pribits >= 4)
        __gic_sysreg_write(ICC_AP1R0_EL1, 0);
    isb();

    gic_write_grpen1(1);
    isb();

    // SGIs reach a CPU whose Aff0 is 16 or more only through range selectors.
    cpu_has_rss[cpu] = !!(gic_read_ctlr() & ICC_CTLR_EL1_RSS);
    const u64 my_rs = (this_cpu_mpidr() & 0xff) >> 4;
    bool need_rss = my_rs != 0;
    unsigned int i;
    for_each_online_cpu(i) {
        const u64 mpidr = __cpu_logical_map[i];
        const u64 rs = (mpidr & 0xff) >> 4;
        need_rss |= rs != 0;
        if (i == cpu || (cpu_has_rss[cpu] && cpu_has_rss[i]))
            continue;
        if (need_rss)
            pr_crit("GICv3: CPU%d (%lx) can't SGI CPU%d (%lx), no RSS\n", cpu,
                    static_cast<unsigned long>(this_cpu_mpidr()), i, static_cast<unsigned long>(mpidr));
    }
    static bool rss_warned;
    if (need_rss && !gic_data.has_rss && !rss_warned) {
        rss_warned = true;
        pr_crit("GICv3: RSS is required but GICD doesn't support it\n");
    }
}

unsigned int gic_espi_count()
{
    const u32 typer = gic_data.rdists.gicd_typer;
    return (typer & GICD_TYPER_ESPI) ? 32 * (((typer >> 27) & 0x1f) + 1) : 0;
}

unsigned int gic_spi_limit()
{
    return min(32u * ((gic_data.rdists.gicd_typer & 0x1f) + 1), 1020u);
}

void gic_cpu_init()
{
    if (gic_populate_rdist())
        return;
    gic_enable_redist(true);
    WARN((gic_data.ppi_nr > 16 || gic_espi_count()) && !(gic_read_ctlr() & ICC_CTLR_EL1_ExtRange),
         "Distributor has extended ranges, but CPU%d doesn't\n", smp_processor_id());
    void *rbase = gic_data_rdist_sgi_base();
    for (unsigned int i = 0; i < gic_data.ppi_nr + 16; i += 32)
        wr32(rbase, GICR_IGROUPR0 + i / 8, ~0u);
    gic_cpu_config(rbase, static_cast<int>(gic_data.ppi_nr + 16), gic_redist_wait_for_rwp);
    gic_cpu_sys_reg_init();
}

void gic_dist_init()
{
    void *base = gic_data.dist_base;
    wr32(base, GICD_CTLR, 0);
    gic_dist_wait_for_rwp();

    const unsigned int spis = gic_spi_limit();
    for (unsigned int i = 32; i < spis; i += 32)
        wr32(base, GICD_IGROUPR + i / 8, ~0u);
    const unsigned int espis = gic_espi_count();
    for (unsigned int i = 0; i < espis; i += 32) {
        wr32(base, GICD_ICENABLERnE + i / 8, ~0u);
        wr32(base, GICD_ICACTIVERnE + i / 8, ~0u);
    }
    for (unsigned int i = 0; i < espis; i += 32)
        wr32(base, GICD_IGROUPRnE + i / 8, ~0u);
    for (unsigned int i = 0; i < espis; i += 16)
        wr32(base, GICD_ICFGRnE + i / 4, 0);
    for (unsigned int i = 0; i < espis; i += 4)
        wr32(base, GICD_IPRIORITYRnE + i, GICD_INT_DEF_PRI_X4);

    gic_dist_config(base, static_cast<int>(spis), nullptr);

    u32 val = GICD_CTLR_ARE_NS | GICD_CTLR_ENABLE_G1A | GICD_CTLR_ENABLE_G1;
    if (gic_data.rdists.gicd_typer2 & GICD_TYPER2_nASSGIcap) {
        pr_info("GICv3: Enabling SGIs without active state\n");
        val |= GICD_CTLR_nASSGIreq;
    }
    wr32(base, GICD_CTLR, val);
    gic_dist_wait_for_rwp();

    const u64 affinity = gic_cpu_to_affinity(smp_processor_id());
    for (unsigned int i = 32; i < spis; i++)
        wr64(base, GICD_IROUTER + i * 8, affinity);
    for (unsigned int i = 0; i < espis; i++)
        wr64(base, GICD_IROUTERnE + i * 8, affinity);
}

bool gic_enable_quirk_msm8996(void *data)
{
    static_cast<gicv3_data *>(data)->flags |= FLAGS_WORKAROUND_GICR_WAKER_MSM8996;
    return true;
}

bool gic_enable_quirk_mtk_gicr(void *data)
{
    static_cast<gicv3_data *>(data)->flags |= FLAGS_WORKAROUND_MTK_GICR_SAVE;
    return true;
}

bool gic_enable_quirk_hip06_07(void *data)
{
    auto *d = static_cast<gicv3_data *>(data);
    if (d->rdists.gicd_typer & GICD_TYPER_ESPI) {
        d->rdists.gicd_typer &= ~(3u << 8);
        return true;
    }
    return false;
}

bool gic_enable_quirk_cavium_38539(void *data)
{
    static_cast<gicv3_data *>(data)->flags |= FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539;
    return true;
}

const gic_quirk gic_quirks[] = {
    {"GICv3: Qualcomm MSM8996 broken firmware", "qcom,msm8996-gic-v3", nullptr, gic_enable_quirk_msm8996, 0, 0},
    {"GICv3: Mediatek Chromebook GICR save problem", nullptr, "mediatek,broken-save-restore-fw",
     gic_enable_quirk_mtk_gicr, 0, 0},
    {"GICv3: HIP06 erratum 161010803", nullptr, nullptr, gic_enable_quirk_hip06_07, 0x0204043b, 0xffffffff},
    {"GICv3: HIP07 erratum 161010803", nullptr, nullptr, gic_enable_quirk_hip06_07, 0x00000000, 0xffffffff},
    {"GICv3: Cavium erratum 38539", nullptr, nullptr, gic_enable_quirk_cavium_38539, 0xa000034c, 0xe8f00fff},
    {nullptr, nullptr, nullptr, nullptr, 0, 0},
};

int gic_init_bases(phys_addr_t dist_phys_base, void *dist_base, gic_redist_region *rdist_regs,
                   u32 nr_redist_regions, u64 redist_stride, fwnode_handle *handle)
{
    if (!is_hyp_mode_available())
        supports_deactivate_key = false;
    if (supports_deactivate_key)
        pr_info("GICv3: GIC: Using split EOI/Deactivate mode\n");

    gic_data.fwnode = handle;
    gic_data.dist_phys_base = dist_phys_base;
    gic_data.dist_base = dist_base;
    gic_data.redist_regions = rdist_regs;
    gic_data.nr_redist_regions = nr_redist_regions;
    gic_data.redist_stride = redist_stride;
    gic_data.rdists.gicd_typer = rd32(dist_base, GICD_TYPER);
    gic_enable_quirks(rd32(dist_base, GICD_IIDR), gic_quirks, &gic_data);

    pr_info("GICv3: %d SPIs implemented\n", gic_spi_limit() - 32);
    pr_info("GICv3: %d Extended SPIs implemented\n", gic_espi_count());
    if (!(gic_data.flags & FLAGS_WORKAROUND_CAVIUM_ERRATUM_38539))
        gic_data.rdists.gicd_typer2 = rd32(dist_base, GICD_TYPER2);

    gic_data.domain = irq_domain_create_tree(handle, &gic_irq_domain_ops, &gic_data);
    gic_data.rdists.rdist = alloc_percpu(rdist_cpu);
    gic_data.rdists.has_rvpeid = true;
    gic_data.rdists.has_vlpis = true;
    gic_data.rdists.has_direct_lpi = true;
    gic_data.rdists.has_vpend_valid_dirty = true;
    if (WARN_ON(!gic_data.domain) || WARN_ON(!gic_data.rdists.rdist)) {
        if (gic_data.domain)
            irq_domain_remove(gic_data.domain);
        free_percpu(gic_data.rdists.rdist);
        gic_data.domain = nullptr;
        return -ENOMEM;
    }
    irq_domain_update_bus_token(gic_data.domain, DOMAIN_BUS_WIRED);

    gic_data.has_rss = gic_data.rdists.gicd_typer & GICD_TYPER_RSS;
    if (gic_data.rdists.gicd_typer & GICD_TYPER_MBIS)
        pr_err("GICv3: Failed to initialize MBIs\n");

    set_handle_irq(gic_handle_irq);
    gic_update_rdist_properties();
    gic_dist_init();
    gic_cpu_init();

    irq_firmware_spec sgi_fwspec{};
    sgi_fwspec.fwnode = gic_data.fwnode;
    sgi_fwspec.cell_count = 1;
    const int base_sgi = __irq_domain_alloc_irqs(gic_data.domain, -1, 8, NUMA_NO_NODE, &sgi_fwspec, false, nullptr);
    if (!WARN_ON(base_sgi <= 0))
        set_smp_ipi_range(base_sgi, 8);
    return 0;
}

} // namespace

// Hot-plug "starting" step: each secondary CPU wakes its own redistributor
// and sets up its CPU interface.
int gic_starting_cpu(unsigned int)
{
    gic_cpu_init();
    return 0;
}

int gic_of_init(flat_of_node *node, flat_of_node *)
{
    phys_addr_t dist_phys;
    u64 size;
    const char *name = fwnode_get_name(of_fwnode_handle(node));
    if (of_flat_reg_range(node->offset, 0, &dist_phys, &size)) {
        pr_err("GICv3: %s: unable to map gic dist registers\n", name);
        return -EINVAL;
    }
    void *dist_base = ioremap(dist_phys, size);
    if (!dist_base) {
        pr_err("GICv3: %s: unable to map gic dist registers\n", name);
        return -ENOMEM;
    }
    const u32 arch = rd32(dist_base, GICD_PIDR2) & GIC_PIDR2_ARCH_MASK;
    if (arch != GIC_PIDR2_ARCH_GICv3 && arch != GIC_PIDR2_ARCH_GICv4) {
        pr_err("GICv3: %s: no distributor detected, giving up\n", name);
        iounmap(dist_base);
        return -ENODEV;
    }

    u32 nr_redist_regions = 1;
    int len;
    if (const auto *p = static_cast<const __be32 *>(
            of_get_flat_dt_prop(static_cast<unsigned long>(node->offset), "#redistributor-regions", &len));
        p && len == 4)
        nr_redist_regions = be32_to_cpup(p);

    auto *rdist_regs = static_cast<gic_redist_region *>(kcalloc(nr_redist_regions, sizeof(gic_redist_region), GFP_KERNEL));
    if (!rdist_regs) {
        iounmap(dist_base);
        return -ENOMEM;
    }
    int err = 0;
    for (u32 i = 0; i < nr_redist_regions; i++) {
        phys_addr_t base;
        u64 rsize;
        void *map = nullptr;
        if (!of_flat_reg_range(node->offset, static_cast<int>(i + 1), &base, &rsize))
            map = ioremap(base, rsize);
        if (!map) {
            pr_err("GICv3: %s: couldn't map region %d\n", name, i);
            err = -ENODEV;
            break;
        }
        rdist_regs[i].redist_base = map;
        rdist_regs[i].phys_base = base;
    }

    u64 redist_stride = 0;
    if (const auto *p = static_cast<const __be32 *>(
            of_get_flat_dt_prop(static_cast<unsigned long>(node->offset), "redistributor-stride", &len));
        p && len == 8)
        redist_stride = of_read_number(p, 2);

    if (!err) {
        gic_enable_of_quirks(node->offset, gic_quirks, &gic_data);
        err = gic_init_bases(dist_phys, dist_base, rdist_regs, nr_redist_regions, redist_stride,
                             of_fwnode_handle(node));
    }
    if (err) {
        for (u32 i = 0; i < nr_redist_regions; i++)
            if (rdist_regs[i].redist_base)
                iounmap(rdist_regs[i].redist_base);
        kfree(rdist_regs);
        iounmap(dist_base);
        return err;
    }
    // The virtualization maintenance interrupt is mapped here; nothing else
    // of this kernel uses it yet.
    if (supports_deactivate_key) {
        int ilen;
        const auto *intr = static_cast<const __be32 *>(
            of_get_flat_dt_prop(static_cast<unsigned long>(node->offset), "interrupts", &ilen));
        if (intr && ilen >= 12) {
            irq_firmware_spec spec{};
            spec.fwnode = of_fwnode_handle(node);
            spec.cell_count = 3;
            for (int c = 0; c < 3; c++)
                spec.cells[c] = be32_to_cpup(intr + c);
            irq_create_fwspec_mapping(&spec);
        }
    }
    return 0;
}
