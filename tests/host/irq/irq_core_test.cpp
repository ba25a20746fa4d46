// The interrupt core on the host: the number space, domains and their
// reverse maps, flow handlers against a recording chip, and requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kovra/errno.h>
#include <kovra/interrupt.h>
#include <kovra/irqdesc.h>
#include <kovra/irqdomain.h>
#include <kovra/sched.h>
#include <asm/irqflags.h>

#include "../../../kernel/irq/internals.h"

#include "irq_env.h"
#include "kernel_env.h"

namespace {

// A chip that records every call.
std::string chip_log;
int set_type_result;

void rec(const char *what, irq_data *) { chip_log += what; chip_log += ' '; }
void f_mask(irq_data *d) { rec("mask", d); }
void f_unmask(irq_data *d) { rec("unmask", d); }
void f_ack(irq_data *d) { rec("ack", d); }
void f_eoi(irq_data *d) { rec("eoi", d); }
int f_set_type(irq_data *d, unsigned int) { rec("type", d); return set_type_result; }

irq_chip fake_chip = {
    .name = "fake",
    .ack = f_ack,
    .mask = f_mask,
    .unmask = f_unmask,
    .eoi = f_eoi,
    .set_type = f_set_type,
};

irq_chip fake_eoi_threaded_chip = {
    .name = "fake-et",
    .mask = f_mask,
    .unmask = f_unmask,
    .eoi = f_eoi,
    .flags = IRQCHIP_FLAG_EOI_THREADED,
};

int map_plain(irq_domain *, unsigned int virq, unsigned long)
{
    irq_set_chip_and_handler(virq, &fake_chip, handle_fasteoi_irq);
    return 0;
}

const irq_domain_methods plain_ops = {
    .map = map_plain,
    .xlate = irq_domain_xlate_onetwocell,
};

int handler_runs;
irqreturn_t count_handler(int, void *) { handler_runs++; return IRQ_HANDLED; }
irqreturn_t none_handler(int, void *) { handler_runs++; return IRQ_NONE; }
irqreturn_t wake_handler(int, void *) { return IRQ_WAKE_THREAD; }

// A line on the fake chip, activated and ready for requests.
unsigned int fresh_line(irq_flow_handler_t flow, irq_chip *chip = &fake_chip)
{
    const int virq = __irq_alloc_descs(-1, 1, 1, 0, nullptr, nullptr);
    EXPECT_GT(virq, 0);
    irq_set_chip_and_handler(static_cast<unsigned int>(virq), chip, flow);
    irq_clear_status_flags(static_cast<unsigned int>(virq), IRQ_NOREQUEST);
    return static_cast<unsigned int>(virq);
}

class IrqCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        chip_log.clear();
        set_type_result = 0;
        handler_runs = 0;
        irq_env_wakeups = 0;
        kovra_take_log();
        local_irq_disable();
    }
};

TEST_F(IrqCore, NumberSpaceRefusals)
{
    EXPECT_EQ(__irq_alloc_descs(-1, 1, 0, 0, nullptr, nullptr), -EINVAL);
    const int v = __irq_alloc_descs(-1, 1, 1, 0, nullptr, nullptr);
    ASSERT_GT(v, 0);
    EXPECT_EQ(__irq_alloc_descs(v, static_cast<unsigned int>(v), 1, 0, nullptr, nullptr), -EEXIST);
    EXPECT_EQ(__irq_alloc_descs(v, static_cast<unsigned int>(v) + 1, 1, 0, nullptr, nullptr), -EINVAL);

    const unsigned int before = nr_irqs;
    EXPECT_EQ(__irq_alloc_descs(-1, 1, VIRQ_BITMAP_BITS, 0, nullptr, nullptr), -ENOMEM);
    EXPECT_EQ(nr_irqs, before);

    // A range running past nr_irqs is ignored as a whole.
    irq_free_descs(static_cast<unsigned int>(v), nr_irqs);
    EXPECT_NE(irq_to_desc(static_cast<unsigned int>(v)), nullptr);
    irq_free_descs(static_cast<unsigned int>(v), 1);
    EXPECT_EQ(irq_to_desc(static_cast<unsigned int>(v)), nullptr);
    EXPECT_EQ(__irq_alloc_descs(v, static_cast<unsigned int>(v), 1, 0, nullptr, nullptr), v);
    irq_free_descs(static_cast<unsigned int>(v), 1);
}

TEST_F(IrqCore, NewDescriptorDefaults)
{
    const int v = __irq_alloc_descs(-1, 1, 3, 0, nullptr, nullptr);
    ASSERT_GT(v, 0);
    for (int i = 0; i < 3; i++) {
        irq_desc *desc = irq_to_desc(static_cast<unsigned int>(v + i));
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->depth, 1u);
        EXPECT_EQ(desc->irq_data.chip, &none_chip);
        EXPECT_EQ(desc->handle_irq, handle_bad_irq);
        EXPECT_EQ(desc->common.state & (IRQ_STATE_DISABLED | IRQ_STATE_MASKED),
                  IRQ_STATE_DISABLED | IRQ_STATE_MASKED);
    }
    EXPECT_EQ(irq_get_next_irq(static_cast<unsigned int>(v)), static_cast<unsigned int>(v));
    irq_free_descs(static_cast<unsigned int>(v), 3);
}

TEST_F(IrqCore, LinearAndTreeMapping)
{
    irq_domain *d = irq_domain_create_linear(nullptr, 8, &plain_ops, nullptr);
    ASSERT_NE(d, nullptr);
    d->hwirq_limit = 1000;

    const unsigned int a = irq_create_mapping(d, 3);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(irq_create_mapping(d, 3), a) << "a second mapping returns the first";
    EXPECT_EQ(irq_find_mapping(d, 3), a);

    // Beyond the linear part, below the limit: the tree holds it.
    const unsigned int b = irq_create_mapping(d, 500);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(irq_find_mapping(d, 500), b);
    EXPECT_EQ(irq_create_mapping(d, 1000), 0u) << "at the limit";
    kovra_take_log();

    // hwirq 0 never gets virq 0.
    const unsigned int z = irq_create_mapping(d, 0);
    EXPECT_GE(z, 1u);
    EXPECT_EQ(d->map_count, 3u);

    EXPECT_EQ(generic_handle_domain_irq(d, 7), -EINVAL) << "unmapped";

    for (unsigned int v : {a, b, z})
        irq_dispose_mapping(v);
    EXPECT_EQ(irq_find_mapping(d, 500), 0u);
    EXPECT_EQ(d->map_count, 0u);
    irq_domain_remove(d);
}

TEST_F(IrqCore, FwspecTypes)
{
    irq_domain *d = irq_domain_create_linear(nullptr, 16, &plain_ops, nullptr);
    irq_set_default_host(d);
    irq_firmware_spec spec{};
    spec.cell_count = 2;
    spec.cells[0] = 5;
    spec.cells[1] = IRQ_TYPE_LEVEL_HIGH;
    const unsigned int v = irq_create_fwspec_mapping(&spec);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), v);

    spec.cells[1] = IRQ_TYPE_EDGE_RISING;
    kovra_take_log();
    EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
    EXPECT_NE(kovra_take_log().find("type mismatch, failed to map hwirq-5"), std::string::npos);

    irq_dispose_mapping(v);
    irq_domain_remove(d);
    EXPECT_EQ(irq_get_default_host(), nullptr) << "removing the default host resets it";
}

// A two-level hierarchy whose outer level cuts itself off.
irq_domain *outer_domain;
int outer_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *)
{
    for (unsigned int i = 0; i < n; i++)
        irq_domain_disconnect_hierarchy(d, virq + i);
    return 0;
}
void outer_free(irq_domain *d, unsigned int virq, unsigned int n) { irq_domain_free_irqs_common(d, virq, n); }
const irq_domain_methods outer_ops = {.alloc = outer_alloc, .free = outer_free};

int inner_alloc(irq_domain *d, unsigned int virq, unsigned int n, void *arg)
{
    const int ret = irq_domain_alloc_irqs_parent(d, virq, n, arg);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < n; i++)
        irq_domain_set_info(d, virq + i, 40 + i, &fake_chip, nullptr, handle_fasteoi_irq, nullptr, nullptr);
    return 0;
}
void inner_free(irq_domain *d, unsigned int virq, unsigned int n) { irq_domain_free_irqs_top(d, virq, n); }
const irq_domain_methods inner_ops = {.alloc = inner_alloc, .free = inner_free};

TEST_F(IrqCore, HierarchyIsTrimmedAtDisconnectedLevel)
{
    outer_domain = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &outer_ops, nullptr);
    irq_domain *inner = irq_domain_create_hierarchy(outer_domain, 0, 0, nullptr, &inner_ops, nullptr);
    ASSERT_TRUE(outer_domain && inner);
    const int v = irq_domain_alloc_irqs(inner, 2, 0, nullptr);
    ASSERT_GT(v, 0);
    const std::string log = kovra_take_log();
    EXPECT_NE(log.find("trimming hierarchy from " + std::string(outer_domain->name)), std::string::npos) << log;
    irq_data *d = irq_get_irq_data(static_cast<unsigned int>(v));
    EXPECT_EQ(d->domain, inner);
    EXPECT_EQ(d->parent, nullptr);
    EXPECT_EQ(irq_find_mapping(inner, 41), static_cast<unsigned int>(v) + 1);

    irq_domain_free_irqs(static_cast<unsigned int>(v), 2);
    EXPECT_EQ(irq_find_mapping(inner, 40), 0u);
    irq_domain_remove(inner);
    irq_domain_remove(outer_domain);
}

TEST_F(IrqCore, FasteoiRunsHandlersAndEois)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    irq_handler_record a{}, b{};
    a.handler = none_handler;
    b.handler = count_handler;
    a.next = &b;
    irq_desc *desc = irq_to_desc(v);
    desc->action = &a;
    irq_desc *d = desc;
    d->common.state &= ~(IRQ_STATE_DISABLED | IRQ_STATE_MASKED);

    chip_log.clear();
    generic_handle_irq(v);
    EXPECT_EQ(handler_runs, 2) << "both shared handlers run";
    EXPECT_EQ(chip_log, "eoi ");
    EXPECT_EQ(kstat_irqs_usr(v), 1u);

    // Disabled: held pending, masked, still EOIed.
    d->common.state |= IRQ_STATE_DISABLED;
    chip_log.clear();
    generic_handle_irq(v);
    EXPECT_EQ(chip_log, "mask eoi ");
    EXPECT_TRUE(d->core_state & IRQS_PENDING);
    EXPECT_EQ(handler_runs, 2);
    desc->action = nullptr;
    irq_free_desc(v);
}

TEST_F(IrqCore, OneshotLinesStayMaskedWhileThreadsRun)
{
    struct Case {
        irq_flow_handler_t flow;
        irq_chip *chip;
        const char *expected;
    };
    for (const Case &c : {Case{handle_level_irq, &fake_chip, "mask ack "},
                          Case{handle_fasteoi_irq, &fake_chip, "mask eoi "},
                          Case{handle_fasteoi_irq, &fake_eoi_threaded_chip, "mask "}}) {
        const unsigned int v = fresh_line(c.flow, c.chip);
        irq_desc *desc = irq_to_desc(v);
        irq_handler_record r{};
        task_struct thread{};
        r.handler = wake_handler;
        r.thread_handler = count_handler;
        r.thread = &thread;
        r.oneshot_bit = 1;
        desc->action = &r;
        desc->core_state |= IRQS_ONESHOT_MODE;
        desc->common.state &= ~(IRQ_STATE_DISABLED | IRQ_STATE_MASKED);

        chip_log.clear();
        generic_handle_irq(v);
        EXPECT_EQ(chip_log, c.expected) << c.chip->name;
        EXPECT_EQ(desc->oneshot_pending, 1ul);
        EXPECT_EQ(irq_env_wakeups, 1);
        EXPECT_EQ(atomic_read(&desc->active_threads), 1);

        // A second wake before the thread ran is absorbed.
        __irq_wake_thread(desc, &r);
        EXPECT_EQ(irq_env_wakeups, 1);
        EXPECT_EQ(atomic_read(&desc->active_threads), 1);
        irq_env_wakeups = 0;
        desc->action = nullptr;
        irq_free_desc(v);
    }
}

TEST_F(IrqCore, EdgeArrivingWhileInProgressIsReplayed)
{
    const unsigned int v = fresh_line(handle_edge_irq);
    irq_desc *desc = irq_to_desc(v);
    irq_handler_record r{};
    r.handler = count_handler;
    desc->action = &r;
    desc->common.state &= ~(IRQ_STATE_DISABLED | IRQ_STATE_MASKED);

    // The second CPU's view: the line is in progress elsewhere.
    desc->common.state |= IRQ_STATE_IN_PROGRESS;
    generic_handle_irq(v);
    EXPECT_TRUE(desc->core_state & IRQS_PENDING);
    EXPECT_TRUE(desc->common.state & IRQ_STATE_MASKED);
    EXPECT_EQ(handler_runs, 0);

    // The first CPU's loop then unmasks and runs the handlers again.
    desc->common.state &= ~IRQ_STATE_IN_PROGRESS;
    chip_log.clear();
    generic_handle_irq(v);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_EQ(chip_log, "ack unmask ");
    EXPECT_FALSE(desc->core_state & IRQS_PENDING);
    desc->action = nullptr;
    irq_free_desc(v);
}

TEST_F(IrqCore, SetTriggerResults)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    irq_desc *desc = irq_to_desc(v);
    EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_LEVEL_HIGH), 0);
    EXPECT_TRUE(desc->status & IRQ_LEVEL);
    EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), IRQ_TYPE_LEVEL_HIGH);

    // The chip keeps its own trigger bits but the level flags follow.
    set_type_result = IRQ_SET_MASK_OK_NOCOPY;
    EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_EDGE_RISING), 0);
    EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_FALSE(desc->status & IRQ_LEVEL);

    set_type_result = -EIO;
    kovra_take_log();
    EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_EDGE_FALLING), -EIO);
    EXPECT_NE(kovra_take_log().find("genirq: Setting trigger mode 2 for irq"), std::string::npos);
    irq_free_desc(v);
}

TEST_F(IrqCore, PlainRequestIsForcedIntoAThread)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    int cookie;
    ASSERT_EQ(request_irq(v, count_handler, 0, "dev", &cookie), 0);
    irq_desc *desc = irq_to_desc(v);
    ASSERT_NE(desc->action, nullptr);
    EXPECT_EQ(desc->action->handler, irq_default_primary_handler);
    EXPECT_EQ(desc->action->thread_handler, count_handler);
    EXPECT_TRUE(desc->action->flags & IRQ_REQ_ONESHOT);
    EXPECT_TRUE(desc->core_state & IRQS_ONESHOT_MODE);
    EXPECT_TRUE(desc->common.state & IRQ_STATE_STARTED);
    EXPECT_EQ(desc->depth, 0u);

    // A request with both functions gets a secondary record.
    int cookie2;
    ASSERT_EQ(request_threaded_irq(v, count_handler, count_handler, IRQ_REQ_SHARED, "dev2", &cookie2), -EBUSY)
        << "the first record did not ask for sharing";
    EXPECT_STREQ(static_cast<const char *>(free_irq(v, &cookie)), "dev");
    EXPECT_FALSE(desc->common.state & IRQ_STATE_STARTED) << "the last free shuts the line down";
    EXPECT_EQ(free_irq(v, &cookie), nullptr);
    EXPECT_NE(kovra_take_log().find("Trying to free already-free IRQ"), std::string::npos);
    irq_free_desc(v);
}

TEST_F(IrqCore, SharingRules)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    int c1, c2, c3;
    ASSERT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &c1), 0);
    kovra_take_log();
    EXPECT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "b", &c2), -EBUSY);
    EXPECT_NE(kovra_take_log().find("genirq: Flags mismatch irq"), std::string::npos);
    EXPECT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, "b", &c2),
              -EBUSY);
    EXPECT_EQ(kovra_take_log().find("Flags mismatch"), std::string::npos) << "probe-shared fails silently";
    ASSERT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "c", &c3), 0);
    irq_desc *desc = irq_to_desc(v);
    EXPECT_EQ(desc->action->oneshot_bit | desc->action->next->oneshot_bit, 3ul);
    free_irq(v, &c1);
    EXPECT_TRUE(desc->common.state & IRQ_STATE_STARTED);
    free_irq(v, &c3);
    irq_free_desc(v);
}

TEST_F(IrqCore, OneshotBitsRunOut)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    static int cookies[65];
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED, "s", &cookies[i]), 0) << i;
    EXPECT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED, "s", &cookies[64]), -EBUSY);
    for (int i = 0; i < 64; i++)
        free_irq(v, &cookies[i]);
    irq_free_desc(v);
}

TEST_F(IrqCore, RequestRefusals)
{
    const unsigned int v = fresh_line(handle_fasteoi_irq);
    int c;
    EXPECT_EQ(request_irq(IRQ_LINE_ABSENT, count_handler, 0, "x", &c), -ENOTCONN);
    EXPECT_EQ(request_irq(v, count_handler, IRQ_REQ_SHARED, "x", nullptr), -EINVAL);
    EXPECT_EQ(request_irq(v, count_handler, IRQ_REQ_COND_SUSPEND, "x", &c), -EINVAL);
    kovra_take_log();
    EXPECT_EQ(request_threaded_irq(v, nullptr, count_handler, 0, "x", &c), -EINVAL);
    EXPECT_NE(kovra_take_log().find("Threaded irq requested with handler=NULL and !ONESHOT"), std::string::npos);

    // A chained line takes no requests.
    irq_set_chained_handler_and_data(v, handle_simple_irq, nullptr);
    EXPECT_EQ(request_irq(v, count_handler, 0, "x", &c), -EINVAL);
    irq_set_chained_handler_and_data(v, nullptr, nullptr);
    irq_free_desc(v);
}

TEST_F(IrqCore, PercpuDevidLines)
{
    const unsigned int v = fresh_line(handle_percpu_devid_irq);
    ASSERT_EQ(irq_set_percpu_devid(v), 0);
    EXPECT_EQ(irq_set_percpu_devid(v), -EINVAL);
    int c;
    EXPECT_EQ(request_irq(v, count_handler, 0, "x", &c), -EINVAL);
    kovra_take_log();
    static int percpu_cookie;
    EXPECT_EQ(request_percpu_irq(v, count_handler, "timer", nullptr), -EINVAL);
    ASSERT_EQ(request_percpu_irq(v, count_handler, "timer", &percpu_cookie), 0);
    irq_desc *desc = irq_to_desc(v);
    EXPECT_EQ(desc->action->handler, count_handler) << "per-CPU lines are never threaded";
    EXPECT_FALSE(desc->common.state & IRQ_STATE_STARTED) << "no auto-enable";
    enable_percpu_irq(v, 0);
    EXPECT_TRUE(irq_percpu_is_enabled(v));
    chip_log.clear();
    generic_handle_irq(v);
    EXPECT_EQ(handler_runs, 1);
    EXPECT_EQ(kstat_irqs_usr(v), 1u);
    free_percpu_irq(v, &percpu_cookie);
    EXPECT_NE(desc->action, nullptr) << "still enabled on a CPU";
    disable_percpu_irq(v);
    free_percpu_irq(v, &percpu_cookie);
    EXPECT_EQ(desc->action, nullptr);
    irq_free_desc(v);
}

} // namespace
