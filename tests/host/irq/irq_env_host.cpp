/*
 * Host environment of the interrupt core: what it calls in the softirq,
 * spurious-detection, domain, affinity and architecture code, recorded for
 * the tests, and work queues whose items the test runs itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "irq/irq_env_host.h"

#include "host_prefix.h"
#include <varno/percpu.h>
#include <varno/workqueue.h>
#include <varno/nodemask.h>
#include <varno/bottom_half.h>
#include <varno/radix-tree.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include "host_unprefix.h"

namespace {
IrqHostCalls calls;

std::vector<work_struct *> &queued()
{
	static std::vector<work_struct *> list;
	return list;
}

FakeChip *fake(irq_data *d)
{
	return reinterpret_cast<FakeChip *>(d->chip);
}

unsigned int f_startup(irq_data *d)
{
	fake(d)->startup++;
	fake(d)->hw_masked = false;
	return 0;
}
void f_shutdown(irq_data *d) { fake(d)->shutdown++; fake(d)->hw_masked = true; }
void f_enable(irq_data *d) { fake(d)->enable++; fake(d)->hw_masked = false; }
void f_disable(irq_data *d) { fake(d)->disable++; fake(d)->hw_masked = true; }
void f_ack(irq_data *d) { fake(d)->ack++; }
void f_mask(irq_data *d) { fake(d)->mask++; fake(d)->hw_masked = true; }
void f_mask_ack(irq_data *d) { fake(d)->mask_ack++; fake(d)->hw_masked = true; }
void f_unmask(irq_data *d) { fake(d)->unmask++; fake(d)->hw_masked = false; }
void f_eoi(irq_data *d) { fake(d)->eoi++; }
int f_set_type(irq_data *d, unsigned int type)
{
	fake(d)->set_type++;
	return fake(d)->set_type_ret;
}
int f_set_wake(irq_data *d, unsigned int on)
{
	fake(d)->set_wake++;
	return fake(d)->set_wake_ret;
}
int f_request_res(irq_data *d)
{
	fake(d)->request_res++;
	return fake(d)->request_res_ret;
}
void f_release_res(irq_data *d) { fake(d)->release_res++; }
} // namespace

static_assert(offsetof(FakeChip, chip) == 0, "the chip pointer is the FakeChip pointer");

FakeChip::FakeChip(unsigned long flags, bool with_disable, bool with_mask_ack)
{
	chip.name = "fake";
	chip.irq_shutdown = f_shutdown;
	chip.irq_ack = f_ack;
	chip.irq_mask = f_mask;
	chip.irq_unmask = f_unmask;
	chip.irq_eoi = f_eoi;
	chip.irq_set_type = f_set_type;
	chip.irq_set_wake = f_set_wake;
	chip.irq_request_resources = f_request_res;
	chip.irq_release_resources = f_release_res;
	if (with_disable)
		chip.irq_disable = f_disable;
	if (with_mask_ack)
		chip.irq_mask_ack = f_mask_ack;
	chip.flags = flags;
	(void)f_startup;
	(void)f_enable;
}

void FakeChip::reset_counts()
{
	startup = shutdown = enable = disable = ack = mask = mask_ack = unmask = eoi = 0;
	set_type = set_wake = request_res = release_res = 0;
}

namespace {
/* The descriptor map needs the radix tree's node cache. */
class IrqHostEnvironment : public ::testing::Environment {
public:
	void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] ::testing::Environment *const irq_env =
	::testing::AddGlobalTestEnvironment(new IrqHostEnvironment);
} // namespace

IrqHostCalls &irq_host_calls() { return calls; }

void irq_host_reset()
{
	calls = IrqHostCalls{};
	queued().clear();
}

size_t irq_host_work_pending() { return queued().size(); }

bool irq_host_run_one()
{
	if (queued().empty())
		return false;
	work_struct *w = queued().front();
	queued().erase(queued().begin());
	w->func(w);
	return true;
}

void irq_host_run_work()
{
	while (!queued().empty()) {
		work_struct *w = queued().front();
		queued().erase(queued().begin());
		w->func(w);
	}
}

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
nodemask_t node_states[NR_NODE_STATES];

/* Never dereferenced: only its identity is passed around. */
struct workqueue_struct *system_wq = (struct workqueue_struct *)0x1;

bool queue_work(struct workqueue_struct *, struct work_struct *work)
{
	if (std::find(queued().begin(), queued().end(), work) != queued().end())
		return false;
	queued().push_back(work);
	return true;
}

bool flush_work(struct work_struct *work)
{
	auto it = std::find(queued().begin(), queued().end(), work);
	if (it == queued().end())
		return false;
	queued().erase(it);
	work->func(work);
	return true;
}

bool cancel_work_sync(struct work_struct *work)
{
	auto it = std::find(queued().begin(), queued().end(), work);
	if (it == queued().end())
		return false;
	queued().erase(it);
	return true;
}

int cpu_to_node(int cpu) { return 0; }

unsigned int irq_host_dynirq_base;
unsigned int arch_dynirq_lower_bound(unsigned int from) { return irq_host_dynirq_base; }

bool noirqdebug;

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	calls.note_interrupt++;
	calls.last_note_ret = action_ret;
}

bool irq_wait_for_poll(struct irq_desc *desc) { return false; }

void check_irq_resend(struct irq_desc *desc) { calls.check_irq_resend++; }

int setup_affinity(struct irq_desc *desc, struct cpumask *mask)
{
	calls.setup_affinity++;
	return 0;
}

void irq_domain_activate_irq(struct irq_data *d) { calls.activate++; }
void irq_domain_deactivate_irq(struct irq_data *d) { calls.deactivate++; }

void ack_bad_irq(unsigned int irq) { calls.ack_bad_irq++; }

/* The architecture's boot sizing: the 16 legacy lines, no vector domain. */
int arch_probe_nr_irqs(void) { return 16; }
int arch_early_irq_init(void) { return 0; }

void __local_bh_disable(void) { calls.bh_disable++; }
void __local_bh_enable(void) { calls.bh_enable++; }
void _local_bh_enable(void) { calls.bh_enable_nosoftirq++; }
} // extern "C"
