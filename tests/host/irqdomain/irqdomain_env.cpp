/*
 * Replaces the interrupt core with a small in-memory one for the code under test. Descriptors live
 * in a fixed array, and allocated[] decides which of them exist; lookups go through irq_to_desc(),
 * so a freed number reads as null although its storage remains. Calls such as irq_startup() or
 * mod_timer() are recorded or counted and have no further effect, and queued simple work waits
 * until a test runs it. The state is global and shared, so a test calls reset() before it makes
 * descriptors.
 */
#include <cstring>

#include "irqdomain_env.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/moduleparam.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "host_unprefix.h"

extern "C" {
int nr_irqs = irq_env::TEST_NR_IRQS;
volatile unsigned long jiffies = 1000;
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
struct irq_chip no_irq_chip = { .name = "none" };
unsigned int nr_cpu_ids = irq_env::CPUS;
struct cpumask __cpu_possible_mask = { { 0xffffUL } };
struct cpumask __cpu_online_mask = { { 0xffffUL } };
struct cpumask irq_default_affinity = { { 0xffffUL } };
nodemask_t node_states[NR_NODE_STATES] = {};
int nr_node_ids = 4;
int nr_online_nodes = 4;
}

namespace irq_env {
struct irq_desc descs[TEST_NR_IRQS];
bool allocated[TEST_NR_IRQS];
std::vector<std::string> calls;
std::vector<struct swork_event *> queued_swork;
int swork_refs;
int timer_armed;
int msleeps;
void (*on_msleep)();

// Wipes whatever an earlier user left in the slot, then links irq_data to the descriptor's own
// common part. The line starts as IRQ_NOREQUEST, which lets a test see whether a mapping made it
// requestable.
void make_desc(unsigned int irq)
{
	struct irq_desc *d = &descs[irq];
	std::memset(d, 0, sizeof(*d));
	d->irq_data.irq = irq;
	d->irq_data.common = &d->irq_common_data;
	d->irq_data.chip = &no_irq_chip;
	d->status_use_accessors = IRQ_NOREQUEST;
	raw_spin_lock_init(&d->lock);
	allocated[irq] = true;
}

void reset()
{
	// The radix tree's own set-up is done once per process, while the state below is renewed on
	// each call.
	static bool trees_ready;
	if (!trees_ready) {
		radix_tree_init();
		trees_ready = true;
	}
	// Only the marks are cleared; old contents are wiped when make_desc() reuses the slot.
	for (int i = 0; i < TEST_NR_IRQS; i++)
		allocated[i] = false;
	calls.clear();
	queued_swork.clear();
	for (int n = 0; n < 4; n++)
		node_set_state(n, N_ONLINE);
	__cpu_online_mask.bits[0] = 0xffffUL;
	timer_armed = 0;
	msleeps = 0;
	on_msleep = nullptr;
	jiffies = 1000;
	host_log_reset();
}
} // namespace irq_env

using namespace irq_env;

extern "C" {

struct irq_desc *irq_to_desc(unsigned int irq)
{
	return irq < (unsigned int)TEST_NR_IRQS && allocated[irq] ? &descs[irq] : nullptr;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *d = irq_to_desc(irq);
	return d ? &d->irq_data : nullptr;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct cpumask *affinity)
{
	// A non-negative irq asks for exactly that number: the search gets one try and fails with
	// -EEXIST if the range is taken. Otherwise from is a starting point, so with 5 in use a
	// request for one line from 5 gets 6. A range running past the table, such as two lines at 63,
	// gives -ENOMEM in both modes.
	if (irq >= 0)
		from = (unsigned int)irq;
	for (unsigned int start = from; start + cnt <= (unsigned int)TEST_NR_IRQS; start++) {
		bool free = true;
		for (unsigned int i = 0; i < cnt; i++)
			free &= !allocated[start + i];
		if (free) {
			for (unsigned int i = 0; i < cnt; i++)
				make_desc(start + i);
			return (int)start;
		}
		if (irq >= 0)
			return -EEXIST;
	}
	return -ENOMEM;
}

void irq_free_descs(unsigned int irq, unsigned int cnt)
{
	for (unsigned int i = 0; i < cnt; i++)
		allocated[irq + i] = false;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	struct irq_desc *d = irq_to_desc(irq);
	// Clearing comes before setting, so a bit given in both masks ends up set.
	if (d)
		d->status_use_accessors = (unsigned int)((d->status_use_accessors & ~clr) | set);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	struct irq_desc *d = irq_to_desc(irq);
	// A null chip becomes no_irq_chip, so the descriptor's chip pointer is never null after this
	// call.
	d->irq_data.chip = chip ? chip : &no_irq_chip;
	d->handle_irq = handle;
	d->name = name;
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	struct irq_desc *d = irq_to_desc(irq);
	d->handle_irq = handle;
	d->name = name;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	irq_to_desc(irq)->irq_common_data.handler_data = data;
	return 0;
}

/* The domains of these tests have no generic chips. */
void irq_domain_free_generic_chips(struct irq_domain *d) {}

void synchronize_irq(unsigned int irq)
{
	calls.push_back("synchronize_irq " + std::to_string(irq));
}

/* The core disables a line only under its descriptor lock; a call without it says so. */
void irq_disable(struct irq_desc *desc)
{
	calls.push_back("irq_disable " + std::to_string(desc->irq_data.irq) +
			(raw_spin_is_locked(&desc->lock) ? "" : " unlocked"));
}

int irq_startup(struct irq_desc *desc, bool resend)
{
	calls.push_back("irq_startup " + std::to_string(desc->irq_data.irq));
	return 0;
}

void irq_shutdown(struct irq_desc *desc)
{
	calls.push_back("irq_shutdown " + std::to_string(desc->irq_data.irq));
}

irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	calls.push_back("handle_irq_event " + std::to_string(desc->irq_data.irq));
	// Cleared before the handler runs, so a request raised during the handler is still there
	// afterwards. Without an action the result is IRQ_NONE.
	desc->istate &= ~IRQS_PENDING;
	return desc->action ? desc->action->handler((int)desc->irq_data.irq, desc->action->dev_id)
			    : IRQ_NONE;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	timer_armed++;
	return 0;
}

void dump_stack(void) {}

const struct cpumask *cpumask_of_node(int node)
{
	static struct cpumask nodes[4];
	// Node n owns four CPUs from 4 * n on, so node 1 has mask 0xf0.
	for (int n = 0; n < 4; n++)
		nodes[n].bits[0] = 0xfUL << (4 * n);
	return &nodes[node];
}

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	static struct cpumask sibl[CPUS];
	// Clearing the lowest bit finds the first CPU of the pair: for cpu 5 the shift is 4 and the
	// mask 0x30, CPUs 4 and 5.
	sibl[cpu].bits[0] = 3UL << (cpu & ~1U);
	return &sibl[cpu];
}

void get_online_cpus(void) {}
void put_online_cpus(void) {}

int swork_get(void)
{
	irq_env::swork_refs++;
	return 0;
}

bool swork_queue(struct swork_event *sev)
{
	// An event that is already pending is refused and not queued twice; the false result tells the
	// caller so.
	if (test_and_set_bit(SWORK_EVENT_PENDING, &sev->flags))
		return false;
	irq_env::queued_swork.push_back(sev);
	return true;
}

// A non-null result comes back with its lock held and must go to __irq_put_desc_unlock() with the
// same flags. On null no lock was taken and flags is not written.
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void handle_bad_irq(struct irq_desc *desc) {}

/* The module parameters register; nothing here parses them. */
const struct kernel_param_ops param_ops_int = {};
const struct kernel_param_ops param_ops_bool = {};

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	// Constant strings are copied too, so the result is an allocation of its own, or null when
	// kmalloc() fails.
	size_t len = std::strlen(s) + 1;
	char *p = (char *)kmalloc(len, gfp);
	if (p)
		std::memcpy(p, s, len);
	return p;
}

void msleep(unsigned int msecs)
{
	// Does not wait: the hook lets a test change state at the moment the code under test would
	// sleep.
	msleeps++;
	if (on_msleep)
		on_msleep();
}

/* Start-up jobs still running could own lines the probe would take. */
void async_synchronize_full(void)
{
	calls.push_back("async_synchronize_full");
}

} // extern "C"
