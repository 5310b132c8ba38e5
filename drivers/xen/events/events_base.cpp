/*
 * Event channels mapped onto IRQ numbers. Ports come from outside the
 * guest (the store, back ends, the hypervisor): every table access checks
 * the port against the ABI's range first, and port 0 is never valid.
 */
#define MODULE_PARAM_PREFIX "xen."
#include "events_internal.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/interrupt.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/moduleparam.h>
#include <asm/irq_vectors.h>
#include <asm/irq.h>
#include <asm/i8259.h>
#include <varno/xen/pci.h>
#include <varno/xen/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:events: " fmt

// A row fills one 4096-byte page of ints, so it covers 1024 ports: port 2500 is found in row 2,
// column 452.
constexpr unsigned int EVTCHN_ROW_SIZE = 4096 / sizeof(int);
static_assert(EVTCHN_ROW_SIZE == 1024);

extern "C" {
// The operations of the port ABI in use. xen_init_IRQ runs one of the two back-end initialisers
// before it calls through this pointer. `setup` and `resume` may be null and are tested first; the
// other operations are called directly.
const struct evtchn_ops *evtchn_ops;
}

// Makes the lookup of an existing binding and the creation of a new one a single step, and covers
// the changes of a record's reference count.
static DEFINE_MUTEX(irq_mapping_update_lock);
// The records of the IRQs set up by xen_irq_init, until xen_free_irq takes them off. Resume walks
// it to reset the ports, and the GSI and PIRQ lookups search it.
static LIST_HEAD(xen_irq_list_head);
// Two-level table from port to IRQ. A null row means that none of its 1024 ports is bound; within
// a row, -1 marks an unbound port.
static int **evtchn_to_irq;
static unsigned int evtchn_rows;

/* Filled with -1 (nothing bound) by xen_init_IRQ, before any binding. */
DEFINE_PER_CPU(int[NR_VIRQS], virq_to_irq);
// Indexed by IPI vector. The entries outlive a suspend: xen_irq_resume reads them to learn which
// IPIs to bind again, and on which CPU.
DEFINE_PER_CPU(int[XEN_NR_IPIS], ipi_to_irq);

// Rules out the "no port" value only; the upper bound is checked where the table is indexed.
static inline bool VALID_EVTCHN(evtchn_port_t port) { return port != 0; }

// The record hangs off the IRQ's handler data. The result is null before xen_irq_init has run for
// the IRQ and again after xen_free_irq.
extern "C" struct irq_info *info_for_irq(unsigned int irq)
{
	return static_cast<struct irq_info *>(irq_get_handler_data(irq));
}

// Writes one table entry; an irq of -1 clears it. On -EINVAL (port out of range) and -ENOMEM (no
// memory for the row) the table is unchanged.
static int set_evtchn_to_irq(evtchn_port_t evtchn, int irq)
{
	if (evtchn >= xen_evtchn_max_channels())
		return -EINVAL;
	unsigned int row = evtchn / EVTCHN_ROW_SIZE, col = evtchn % EVTCHN_ROW_SIZE;
	// Clearing a port whose row was never allocated has nothing to do, so a clear never allocates
	// and cannot fail for lack of memory.
	if (evtchn_to_irq[row] == nullptr) {
		if (irq == -1)
			return 0;
		int *page = static_cast<int *>(kzalloc(4096, GFP_KERNEL));
		if (!page)
			return -ENOMEM;
		// A zeroed row would claim that all of its ports belong to IRQ 0, so it is filled with -1
		// before it is put into the table.
		for (unsigned int i = 0; i < EVTCHN_ROW_SIZE; i++)
			page[i] = -1;
		evtchn_to_irq[row] = page;
	}
	evtchn_to_irq[row][col] = irq;
	return 0;
}

extern "C" int get_evtchn_to_irq(evtchn_port_t evtchn)
{
	// The null test allows a lookup before xen_init_IRQ has allocated the table: the port simply
	// counts as unbound.
	if (!evtchn_to_irq || evtchn >= xen_evtchn_max_channels())
		return -1;
	int *row = evtchn_to_irq[evtchn / EVTCHN_ROW_SIZE];
	return row ? row[evtchn % EVTCHN_ROW_SIZE] : -1;
}
EXPORT_SYMBOL_GPL(get_evtchn_to_irq);

extern "C" int irq_from_evtchn(evtchn_port_t evtchn)
{
	return get_evtchn_to_irq(evtchn);
}
EXPORT_SYMBOL_GPL(irq_from_evtchn);

// Gives 0, the "no port" value, for an IRQ without a record as well as for one out of range, so
// callers need only test the result with VALID_EVTCHN.
extern "C" evtchn_port_t evtchn_from_irq(unsigned int irq)
{
	if (irq >= (unsigned int)nr_irqs) {
		WARN(1, "Invalid irq %d!\n", irq);
		return 0;
	}
	struct irq_info *info = info_for_irq(irq);
	return info ? info->evtchn : 0;
}

extern "C" int irq_from_virq(unsigned int cpu, unsigned int virq)
{
	return virq < NR_VIRQS ? per_cpu(virq_to_irq, cpu)[virq] : -1;
}

extern "C" unsigned int cpu_from_irq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	return info ? info->cpu : 0;
}

// An unbound port gives 0, which is also the answer for a port routed to CPU 0: the two cannot be
// told apart from the result.
extern "C" unsigned int cpu_from_evtchn(evtchn_port_t evtchn)
{
	int irq = get_evtchn_to_irq(evtchn);
	return irq == -1 ? 0 : cpu_from_irq(irq);
}

// Fills the part of the record common to all types and ties the port to the IRQ. After an error
// the record keeps its type and port, so that __unbind_from_irq can still close the port and free
// the IRQ.
static int xen_irq_info_common_setup(struct irq_info *info, unsigned int irq,
				     enum xen_irq_type type, evtchn_port_t evtchn, unsigned short cpu)
{
	// A record takes its type once. Setting it up again with the same type is allowed, as happens
	// on resume and in rebind_evtchn_irq; turning it into another type is a bug.
	BUG_ON(info->type != IRQT_UNBOUND && info->type != type);
	info->type = type;
	info->irq = irq;
	info->evtchn = evtchn;
	info->cpu = cpu;

	/* A PIRQ is recorded before it has a port: port 0 never enters the table. */
	if (VALID_EVTCHN(evtchn)) {
		int ret = set_evtchn_to_irq(evtchn, irq);
		if (ret < 0)
			return ret;
	}

	// IRQ_NOREQUEST would make a later request_irq fail, and IRQ_NOAUTOEN would leave the line
	// disabled after it.
	irq_clear_status_flags(irq, IRQ_NOREQUEST | IRQ_NOAUTOEN);
	return evtchn_ops->setup ? evtchn_ops->setup(info) : 0;
}

// Records CPU 0 as a starting value; the caller routes the port with bind_evtchn_to_cpu
// afterwards.
static int xen_irq_info_evtchn_setup(unsigned int irq, evtchn_port_t evtchn)
{
	return xen_irq_info_common_setup(info_for_irq(irq), irq, IRQT_EVTCHN, evtchn, 0);
}

/* A VIRQ or IPI is the vCPU's own: its table names the IRQ before the port is recorded. */
static int xen_irq_info_virq_setup(unsigned int cpu, unsigned int irq, evtchn_port_t evtchn, unsigned int virq)
{
	struct irq_info *info = info_for_irq(irq);
	info->u.virq = (unsigned short)virq;
	per_cpu(virq_to_irq, cpu)[virq] = (int)irq;
	return xen_irq_info_common_setup(info, irq, IRQT_VIRQ, evtchn, 0);
}

static int xen_irq_info_ipi_setup(unsigned int cpu, unsigned int irq, evtchn_port_t evtchn, enum ipi_vector ipi)
{
	struct irq_info *info = info_for_irq(irq);
	info->u.ipi = ipi;
	per_cpu(ipi_to_irq, cpu)[ipi] = (int)irq;
	return xen_irq_info_common_setup(info, irq, IRQT_IPI, evtchn, 0);
}

// The type check guards the union in the record: u.virq has a meaning only for an IRQT_VIRQ
// record. ipi_from_irq and pirq_from_irq do the same for their members.
static unsigned int virq_from_irq(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	BUG_ON(info == nullptr);
	BUG_ON(info->type != IRQT_VIRQ);
	return info->u.virq;
}

static enum ipi_vector ipi_from_irq(unsigned int irq)
{
	const struct irq_info *info = info_for_irq(irq);
	BUG_ON(info == nullptr);
	BUG_ON(info->type != IRQT_IPI);
	return info->u.ipi;
}

// Updates the guest's side of the routing: affinity mask, back end and record. The port must
// already be in the table, or the BUG_ON fires. Xen is not told here; set_affinity_irq makes that
// call itself before coming here.
static void bind_evtchn_to_cpu(evtchn_port_t evtchn, unsigned int cpu)
{
	int irq = get_evtchn_to_irq(evtchn);
	struct irq_info *info = info_for_irq(irq);

	BUG_ON(irq == -1 || !info);
	cpumask_copy(irq_get_irq_data((unsigned int)irq)->common->affinity, cpumask_of(cpu));
	// While the back end runs, info->cpu still names the previous CPU. Assigning the new one first
	// would hide where the port is moving from.
	evtchn_ops->bind_to_cpu(info, cpu);
	info->cpu = (unsigned short)cpu;
}

/* Chip operations. */

static evtchn_port_t evtchn_of(struct irq_data *data)
{
	return evtchn_from_irq(data->irq);
}

// An IRQ can be without a port, for example a PIRQ that is not started or any IRQ early in resume.
// There is nothing to unmask then.
static void enable_dynirq(struct irq_data *data)
{
	evtchn_port_t evtchn = evtchn_of(data);
	if (VALID_EVTCHN(evtchn))
		evtchn_ops->unmask(evtchn);
}

static void disable_dynirq(struct irq_data *data)
{
	evtchn_port_t evtchn = evtchn_of(data);
	if (VALID_EVTCHN(evtchn))
		evtchn_ops->mask(evtchn);
}

// Clears the pending bit. When an affinity change is waiting, this is also the point where it is
// carried out.
static void ack_dynirq(struct irq_data *data)
{
	evtchn_port_t evtchn = evtchn_of(data);
	if (!VALID_EVTCHN(evtchn))
		return;
	// The port is masked while the IRQ moves, so that no event is delivered halfway through. It is
	// unmasked again only if it was unmasked before; a port that somebody else had masked stays
	// so. A disabled IRQ takes the plain path and is not moved here.
	if (unlikely(irqd_is_setaffinity_pending(data)) && likely(!irqd_irq_disabled(data))) {
		bool masked = evtchn_ops->test_and_set_mask(evtchn);
		evtchn_ops->clear_pending(evtchn);
		irq_move_masked_irq(data);
		if (!masked)
			evtchn_ops->unmask(evtchn);
	} else {
		evtchn_ops->clear_pending(evtchn);
	}
}

// Masking comes first: an event that arrives after the pending bit is cleared then stays pending
// until the unmask instead of being delivered at once.
static void mask_ack_dynirq(struct irq_data *data)
{
	disable_dynirq(data);
	ack_dynirq(data);
}

// Makes the event fire again by software. It is set pending under the mask and delivered by the
// unmask; if the port was masked already, it waits for whoever unmasks it. Returns 1 when the
// event was set, 0 when the IRQ has no port.
static int retrigger_dynirq(struct irq_data *data)
{
	evtchn_port_t evtchn = evtchn_of(data);
	if (!VALID_EVTCHN(evtchn))
		return 0;
	bool masked = evtchn_ops->test_and_set_mask(evtchn);
	evtchn_ops->set_pending(evtchn);
	if (!masked)
		evtchn_ops->unmask(evtchn);
	return 1;
}

static int set_affinity_irq(struct irq_data *data, const struct cpumask *dest, bool force)
{
	(void)force;
	// Picks the lowest CPU that is both requested and online: with CPUs 2-5 asked for and 0-3
	// online, that is 2. With no such CPU the result is at least nr_cpu_ids, which the next test
	// rejects.
	int tcpu = cpumask_next_and(-1, dest, cpu_online_mask);
	evtchn_port_t evtchn = evtchn_of(data);

	if (!VALID_EVTCHN(evtchn) || (xen_hvm_domain() && !xen_have_vector_callback) ||
	    (unsigned int)tcpu >= nr_cpu_ids)
		return -1;

	// The mask is held over both the hypercall and the local update, so that no event is delivered
	// while Xen and the guest disagree about the port's CPU.
	bool masked = evtchn_ops->test_and_set_mask(evtchn);
	struct evtchn_bind_vcpu bind = { .port = evtchn, .vcpu = xen_vcpu_nr((int)tcpu) };
	// The local routing follows only when Xen has moved the port; after a refusal both sides keep
	// the old CPU.
	if (xen_evtchn_op(EVTCHNOP_bind_vcpu, &bind) >= 0)
		bind_evtchn_to_cpu(evtchn, (unsigned int)tcpu);
	if (!masked)
		evtchn_ops->unmask(evtchn);
	return 0;
}

// For plain event channels and for VIRQs not requested as per-CPU. Disabling and masking are the
// same operation, since the port's mask bit is the only switch.
static struct irq_chip xen_dynamic_chip = {
	.name = "xen-dyn",
	.irq_disable = disable_dynirq,
	.irq_ack = ack_dynirq,
	.irq_mask = disable_dynirq,
	.irq_mask_ack = mask_ack_dynirq,
	.irq_unmask = enable_dynirq,
	.irq_set_affinity = set_affinity_irq,
	.irq_retrigger = retrigger_dynirq,
};

// For IPIs and per-CPU VIRQs. It offers no affinity operation, so these ports stay on the vCPU
// they were bound on; __unbind_from_irq relies on that for IPIs.
static struct irq_chip xen_percpu_chip = {
	.name = "xen-percpu",
	.irq_disable = disable_dynirq,
	.irq_ack = ack_dynirq,
	.irq_mask = disable_dynirq,
	.irq_unmask = enable_dynirq,
};

/* ---- physical interrupts routed by Xen (PIRQs) ---- */

static void xen_evtchn_close(evtchn_port_t port);

// Xen wants to be told when this interrupt has been dealt with. pirq_query_unmask refreshes the
// bit from Xen's answer.
constexpr u8 PIRQ_NEEDS_EOI = 1 << 0;
// Kept from the binding until startup, where it becomes BIND_PIRQ__WILL_SHARE.
constexpr u8 PIRQ_SHAREABLE = 1 << 1;
// Set on each vector of a multi-vector MSI except the first, so that xen_destroy_irq unmaps the
// group once.
constexpr u8 PIRQ_MSI_GROUP = 1 << 2;

/* The EOI bitmap Xen keeps for a PV guest's PIRQs, when it accepted one. */
static unsigned long *pirq_eoi_map;
static bool pirq_needs_eoi_flag(unsigned int irq);
// Reads the flag in the record by default; xen_init_IRQ switches it to the bitmap test once Xen
// has accepted the shared page.
static bool (*pirq_needs_eoi)(unsigned int irq) = pirq_needs_eoi_flag;

static unsigned int pirq_from_irq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	BUG_ON(info == nullptr);
	BUG_ON(info->type != IRQT_PIRQ);
	return info->u.pirq.pirq;
}

// The bitmap is indexed by PIRQ number, not by IRQ number, hence the translation.
static bool pirq_check_eoi_map(unsigned int irq)
{
	return test_bit(pirq_from_irq(irq), pirq_eoi_map);
}

static bool pirq_needs_eoi_flag(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	BUG_ON(info->type != IRQT_PIRQ);
	return info->u.pirq.flags & PIRQ_NEEDS_EOI;
}

// Refreshes PIRQ_NEEDS_EOI from Xen; despite the name it unmasks nothing. If the query fails, the
// PIRQ is taken to need no EOI.
static void pirq_query_unmask(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	BUG_ON(info->type != IRQT_PIRQ);
	struct physdev_irq_status_query irq_status = { .irq = info->u.pirq.pirq, .flags = 0 };
	if (xen_physdev(PHYSDEVOP_irq_status_query, &irq_status))
		irq_status.flags = 0;
	info->u.pirq.flags &= (u8)~PIRQ_NEEDS_EOI;
	if (irq_status.flags & XENIRQSTAT_needs_eoi)
		info->u.pirq.flags |= PIRQ_NEEDS_EOI;
}

// The event is cleared before Xen is told that the interrupt is finished. After the EOI Xen may
// raise the next one at once, and clearing afterwards could wipe that one out.
static void eoi_pirq(struct irq_data *data)
{
	evtchn_port_t evtchn = evtchn_of(data);
	if (!VALID_EVTCHN(evtchn))
		return;
	ack_dynirq(data);
	if (pirq_needs_eoi(data->irq)) {
		struct physdev_eoi eoi = { .irq = pirq_from_irq(data->irq) };
		const long rc = xen_physdev(PHYSDEVOP_eoi, &eoi);
		WARN_ON(rc);
	}
}

static void mask_ack_pirq(struct irq_data *data)
{
	disable_dynirq(data);
	eoi_pirq(data);
}

// Binds the PIRQ to a port if it has none, then opens the port. The result is 0 even on failure,
// but the record then has port 0, so the chip operations find nothing to act on and a later start
// tries again.
static unsigned int __startup_pirq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	BUG_ON(info->type != IRQT_PIRQ);

	evtchn_port_t evtchn = evtchn_from_irq(irq);
	if (!VALID_EVTCHN(evtchn)) {
		// Xen fills in the port on success. The sharing flag has to be given here, as the line is
		// bound at this point.
		struct evtchn_bind_pirq bind_pirq = {
			.pirq = info->u.pirq.pirq,
			.flags = (info->u.pirq.flags & PIRQ_SHAREABLE) ? BIND_PIRQ__WILL_SHARE : 0,
			.port = 0,
		};
		if (xen_evtchn_op(EVTCHNOP_bind_pirq, &bind_pirq) != 0) {
			pr_warn("Failed to obtain physical IRQ %d\n", irq);
			return 0;
		}
		evtchn = bind_pirq.port;
		pirq_query_unmask(irq);

		// The table entry has to be in place first, since bind_evtchn_to_cpu looks the port up
		// there.
		int rc = set_evtchn_to_irq(evtchn, (int)irq);
		if (rc == 0) {
			info->evtchn = evtchn;
			bind_evtchn_to_cpu(evtchn, 0);
			if (evtchn_ops->setup)
				rc = evtchn_ops->setup(info);
		}
		// Undoes all of it (table entry, record and port) so that the next start begins with an
		// unbound PIRQ.
		if (rc) {
			pr_err("irq%d: Failed to set port to irq mapping (%d)\n", irq, rc);
			(void)set_evtchn_to_irq(evtchn, -1);
			info->evtchn = 0;
			xen_evtchn_close(evtchn);
			return 0;
		}
	}
	// Also reached with a port that was bound already: after disable_pirq, which only masks, this
	// is how enabling opens the port again.
	evtchn_ops->unmask(evtchn);
	eoi_pirq(irq_get_irq_data(irq));
	return 0;
}

static unsigned int startup_pirq(struct irq_data *data)
{
	return __startup_pirq(data->irq);
}

static void enable_pirq(struct irq_data *data)
{
	(void)__startup_pirq(data->irq);
}

// Gives the port back to Xen, unlike disable_pirq. The table entry is cleared after the routing is
// reset because bind_evtchn_to_cpu needs it. With port 0 in the record, the next startup binds a
// new port.
static void shutdown_pirq(struct irq_data *data)
{
	struct irq_info *info = info_for_irq(data->irq);
	BUG_ON(info->type != IRQT_PIRQ);
	evtchn_port_t evtchn = evtchn_from_irq(data->irq);
	if (!VALID_EVTCHN(evtchn))
		return;
	evtchn_ops->mask(evtchn);
	xen_evtchn_close(evtchn);
	/* Closed, the port is vCPU 0's again (see __unbind_from_irq). */
	bind_evtchn_to_cpu(evtchn, 0);
	(void)set_evtchn_to_irq(evtchn, -1);
	info->evtchn = 0;
}

// Only masks. The port stays bound, so enabling again needs no new binding.
static void disable_pirq(struct irq_data *data)
{
	disable_dynirq(data);
}

// eoi_pirq serves as both acknowledge and EOI: the edge flow calls the first before the handler,
// the fasteoi flow the second after it.
static struct irq_chip xen_pirq_chip = {
	.name = "xen-pirq",
	.irq_startup = startup_pirq,
	.irq_shutdown = shutdown_pirq,
	.irq_enable = enable_pirq,
	.irq_disable = disable_pirq,
	.irq_ack = eoi_pirq,
	.irq_mask = disable_dynirq,
	.irq_mask_ack = mask_ack_pirq,
	.irq_unmask = enable_dynirq,
	.irq_eoi = eoi_pirq,
	.irq_set_affinity = set_affinity_irq,
	.irq_retrigger = retrigger_dynirq,
};

/* A fresh record for an IRQ: unbound, not reference-counted, routed to CPU 0. */
static void xen_irq_init(unsigned int irq)
{
	cpumask_copy(irq_get_irq_data(irq)->common->affinity, cpumask_of(0));
	struct irq_info *info = static_cast<struct irq_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	// There is no error return: callers count on the record being there, and use info_for_irq
	// without a check right after the allocation.
	if (!info)
		panic("Unable to allocate metadata for IRQ%d\n", irq);
	info->type = IRQT_UNBOUND;
	// -1 means not counted: the first unbind frees the IRQ. evtchn_make_refcounted changes it to
	// 1.
	info->refcnt = -1;
	irq_set_handler_data(irq, info);
	list_add_tail(&info->list, &xen_irq_list_head);
}

// Allocates consecutive IRQ numbers and returns the first: 4 vectors starting at 40 are IRQs 40 to
// 43. A negative result means that none was allocated.
static int xen_allocate_irqs_dynamic(unsigned int nvec)
{
	int irq = irq_alloc_descs(-1, 0, nvec, -1);
	if (irq < 0)
		return irq;
	for (unsigned int i = 0; i < nvec; i++)
		xen_irq_init((unsigned int)irq + i);
	return irq;
}

static int xen_allocate_irq_dynamic(void)
{
	return xen_allocate_irqs_dynamic(1);
}

/*
 * The IRQ number of a GSI: any free one for a PV guest that does not own
 * the hardware; otherwise the GSI's own number (the legacy ones exist).
 */
static int xen_allocate_irq_gsi(unsigned int gsi)
{
	if (xen_pv_domain() && !xen_initial_domain())
		return xen_allocate_irq_dynamic();

	int irq;
	// With 16 legacy IRQs, GSI 9 becomes IRQ 9 without an allocation, while GSI 20 asks for
	// descriptor 20 exactly and fails if that number is taken.
	if (gsi < (unsigned int)nr_legacy_irqs())
		irq = (int)gsi;
	else
		irq = irq_alloc_desc_at(gsi, -1);
	if (irq < 0)
		return irq;
	xen_irq_init((unsigned int)irq);
	return irq;
}

// Gives back the record and the descriptor only. It does not close a port, which is why
// __unbind_from_irq does so beforehand.
static void xen_free_irq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	if (WARN_ON(!info))
		return;
	list_del(&info->list);
	// Detached before the record is freed, so that info_for_irq returns null from here on and not
	// a stale pointer.
	irq_set_handler_data(irq, nullptr);
	WARN_ON(info->refcnt > 0);
	kfree(info);
	// The legacy descriptors were not allocated by xen_allocate_irq_gsi and are therefore not
	// freed either.
	if (irq < NR_IRQS_LEGACY)
		return;
	irq_free_desc(irq);
}

static void xen_evtchn_close(evtchn_port_t port)
{
	struct evtchn_close close = { .port = port };
	/* The hypervisor only refuses a port that is already gone. */
	(void)xen_evtchn_op(EVTCHNOP_close, &close);
}

/*
 * The table entry of the vCPU the VIRQ was bound on. A VIRQ that is not
 * per-CPU may have been moved since, so the record's CPU need not be that
 * vCPU: the entry is the one that names this IRQ.
 */
static void clear_virq_entry(unsigned int irq)
{
	const unsigned int virq = virq_from_irq(irq);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (per_cpu(virq_to_irq, cpu)[virq] == (int)irq)
			per_cpu(virq_to_irq, cpu)[virq] = -1;
}

/* Caller holds irq_mapping_update_lock. */
static void __unbind_from_irq(unsigned int irq)
{
	struct irq_info *info = info_for_irq(irq);
	if (!info)
		return;
	// A count of 2 drops to 1 and the IRQ stays; a count of 1 drops to 0 and the teardown goes on.
	// An uncounted record, at -1, skips this and is torn down at once.
	if (info->refcnt > 0) {
		info->refcnt--;
		if (info->refcnt != 0)
			return;
	}

	evtchn_port_t evtchn = info->evtchn;
	if (VALID_EVTCHN(evtchn)) {
		// An IPI never moves, so the record's CPU leads straight to its table entry. A VIRQ needs
		// the search in clear_virq_entry.
		unsigned int cpu = info->cpu;
		xen_evtchn_close(evtchn);
		if (info->type == IRQT_VIRQ)
			clear_virq_entry(irq);
		else if (info->type == IRQT_IPI)
			per_cpu(ipi_to_irq, cpu)[ipi_from_irq(irq)] = -1;
		/*
		 * Xen binds a closed port to vCPU 0 again; the routing follows, so
		 * that no other CPU still counts the port as its own when the
		 * number is given out anew. A port whose recording failed was
		 * never in the table, nor routed.
		 */
		if (get_evtchn_to_irq(evtchn) == (int)irq)
			bind_evtchn_to_cpu(evtchn, 0);
		(void)set_evtchn_to_irq(evtchn, -1);
		info->evtchn = 0;
	}
	// An IRQ that was allocated but never set up must go through xen_free_irq instead.
	BUG_ON(info->type == IRQT_UNBOUND);
	xen_free_irq(irq);
}

static void unbind_from_irq(unsigned int irq)
{
	MutexGuard g(irq_mapping_update_lock);
	__unbind_from_irq(irq);
}

extern "C" int bind_evtchn_to_irq(evtchn_port_t evtchn)
{
	if (evtchn >= xen_evtchn_max_channels())
		return -ENOMEM;
	/*
	 * Port 0 is "no port": bound, its table entry could never be cleared
	 * again and would outlive the IRQ it names.
	 */
	if (!VALID_EVTCHN(evtchn))
		return -EINVAL;

	MutexGuard g(irq_mapping_update_lock);
	// A port that is bound already yields its existing IRQ. The reference count is not raised
	// here; evtchn_get does that.
	int irq = get_evtchn_to_irq(evtchn);
	if (irq != -1) {
		struct irq_info *info = info_for_irq(irq);
		WARN_ON(!info || info->type != IRQT_EVTCHN);
		return irq;
	}

	irq = xen_allocate_irq_dynamic();
	if (irq < 0)
		return irq;
	// An event is a pending bit with no level behind it, hence the edge flow: the bit is cleared
	// before the handler runs, and an event that arrives meanwhile is noticed again.
	irq_set_chip_and_handler_name(irq, &xen_dynamic_chip, handle_edge_irq, "event");

	int ret = xen_irq_info_evtchn_setup((unsigned int)irq, evtchn);
	if (ret < 0) {
		// The record already holds the port, so this closes the caller's port as well as freeing
		// the IRQ.
		__unbind_from_irq(irq);
		return ret;
	}
	bind_evtchn_to_cpu(evtchn, 0);
	return irq;
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irq);

extern "C" int bind_interdomain_evtchn_to_irq(unsigned int remote_domain, evtchn_port_t remote_port)
{
	struct evtchn_bind_interdomain bind = {
		.remote_dom = (domid_t)remote_domain, .remote_port = remote_port, .local_port = 0,
	};
	// Xen chooses the local port and writes it into the structure. If it refuses, its error is
	// returned before an IRQ is allocated.
	long err = xen_evtchn_op(EVTCHNOP_bind_interdomain, &bind);
	return err ? (int)err : bind_evtchn_to_irq(bind.local_port);
}

/*
 * The port a VIRQ of this vCPU is already bound to in the hypervisor (an
 * earlier kernel of this domain bound it and left it open): -ENOENT when no
 * port of ours is that binding.
 */
static int find_virq(unsigned int virq, unsigned int cpu, evtchn_port_t *evtchn)
{
	// Xen reports its own vCPU number, so the comparison uses that and not the Linux CPU number.
	const u32 vcpu = xen_vcpu_nr((int)cpu);
	for (evtchn_port_t port = 0; port < xen_evtchn_max_channels(); port++) {
		struct evtchn_status status = {};
		status.dom = DOMID_SELF;
		status.port = port;
		// A port whose status cannot be read is passed over; the search goes on to the end of the
		// range.
		if (xen_evtchn_op(EVTCHNOP_status, &status) < 0)
			continue;
		if (status.status != EVTCHNSTAT_virq)
			continue;
		if (status.u.virq == virq && status.vcpu == vcpu) {
			*evtchn = port;
			return 0;
		}
	}
	return -ENOENT;
}

/*
 * A VIRQ or IPI is bound once per vCPU: `slot` is that vCPU's entry for it.
 * An IRQ already in the slot is reused; otherwise one is allocated, the
 * hypervisor is asked for a port through `bind_port`, and `record` names
 * the IRQ in the slot only once the port is bound. The slot is read under
 * the lock: a binder that read it before would miss a concurrent binding
 * of the same VIRQ and take its port over with a second IRQ.
 */
template <typename BindPort, typename Record>
static int bind_slot_to_irq(const int *slot, enum xen_irq_type type, unsigned int cpu, bool percpu,
			    const char *name, BindPort bind_port, Record record)
{
	MutexGuard g(irq_mapping_update_lock);
	int irq = *slot;
	// Reuse keeps the chip, flow handler and name from the first binding; this call's `percpu` and
	// `name` have no effect.
	if (irq != -1) {
		struct irq_info *info = info_for_irq(irq);
		WARN_ON(!info || info->type != type);
		return irq;
	}

	irq = xen_allocate_irq_dynamic();
	if (irq < 0)
		return irq;
	if (percpu)
		irq_set_chip_and_handler_name(irq, &xen_percpu_chip, handle_percpu_irq, name);
	else
		irq_set_chip_and_handler_name(irq, &xen_dynamic_chip, handle_edge_irq, name);

	evtchn_port_t evtchn = 0;
	long ret = bind_port(&evtchn);
	if (ret < 0) {
		/* Nothing is bound yet: only the IRQ is to be given back. */
		xen_free_irq(irq);
		return (int)ret;
	}

	ret = record((unsigned int)irq, evtchn);
	if (ret < 0) {
		/*
		 * The record names CPU 0 until the port is routed: the unbind is to
		 * clear this vCPU's table entry, not CPU 0's.
		 */
		info_for_irq(irq)->cpu = (unsigned short)cpu;
		__unbind_from_irq(irq);
		return (int)ret;
	}
	// The setup recorded CPU 0. This puts the routing and the record on the CPU for which Xen
	// bound the port.
	bind_evtchn_to_cpu(evtchn, cpu);
	return irq;
}

extern "C" int bind_virq_to_irq(unsigned int virq, unsigned int cpu, bool percpu)
{
	// Checked before the address of the per-CPU entry is formed below, as the VIRQ is the index
	// into that array.
	if (virq >= NR_VIRQS)
		return -EINVAL;

	auto bind_port = [virq, cpu](evtchn_port_t *port) -> long {
		struct evtchn_bind_virq bind = { .virq = virq, .vcpu = xen_vcpu_nr((int)cpu), .port = 0 };
		long ret = xen_evtchn_op(EVTCHNOP_bind_virq, &bind);
		// Xen allows one binding per VIRQ and vCPU. When it exists already, its port is looked up
		// and taken over instead of failing.
		if (ret == -EEXIST)
			return (long)find_virq(virq, cpu, port);
		*port = bind.port;
		return ret;
	};
	return bind_slot_to_irq(&per_cpu(virq_to_irq, cpu)[virq], IRQT_VIRQ, cpu, percpu, "virq", bind_port,
				[cpu, virq](unsigned int irq, evtchn_port_t evtchn) {
					return xen_irq_info_virq_setup(cpu, irq, evtchn, virq);
				});
}

static int bind_ipi_to_irq(enum ipi_vector ipi, unsigned int cpu)
{
	auto bind_port = [cpu](evtchn_port_t *port) -> long {
		struct evtchn_bind_ipi bind = { .vcpu = xen_vcpu_nr((int)cpu), .port = 0 };
		long ret = xen_evtchn_op(EVTCHNOP_bind_ipi, &bind);
		*port = bind.port;
		return ret;
	};
	return bind_slot_to_irq(&per_cpu(ipi_to_irq, cpu)[ipi], IRQT_IPI, cpu, true, "ipi", bind_port,
				[cpu, ipi](unsigned int irq, evtchn_port_t evtchn) {
					return xen_irq_info_ipi_setup(cpu, irq, evtchn, ipi);
				});
}

// Port 0 is passed on because a PIRQ gets its port only when it is started. MSI vectors are given
// GSI 0, and restore_pirqs passes over those.
static int xen_irq_info_pirq_setup(unsigned int irq, unsigned int pirq, unsigned int gsi, u16 domid, u8 flags)
{
	struct irq_info *info = info_for_irq(irq);
	info->u.pirq.pirq = (u16)pirq;
	info->u.pirq.gsi = (u16)gsi;
	info->u.pirq.domid = domid;
	info->u.pirq.flags = flags;
	return xen_irq_info_common_setup(info, irq, IRQT_PIRQ, 0, 0);
}

// Takes no lock of its own: xen_bind_pirq_gsi_to_irq calls it with irq_mapping_update_lock held,
// and taking the mutex again would deadlock.
extern "C" int xen_irq_from_gsi(unsigned int gsi)
{
	struct irq_info *info;
	list_for_each_entry(info, &xen_irq_list_head, list) {
		if (info->type == IRQT_PIRQ && info->u.pirq.gsi == gsi)
			return (int)info->irq;
	}
	return -1;
}
EXPORT_SYMBOL_GPL(xen_irq_from_gsi);

extern "C" int xen_irq_from_pirq(unsigned int pirq)
{
	MutexGuard g(irq_mapping_update_lock);
	struct irq_info *info;
	list_for_each_entry(info, &xen_irq_list_head, list) {
		if (info->type == IRQT_PIRQ && info->u.pirq.pirq == pirq)
			return (int)info->irq;
	}
	return -1;
}

extern "C" int xen_pirq_from_irq(unsigned int irq)
{
	return (int)pirq_from_irq(irq);
}
EXPORT_SYMBOL_GPL(xen_pirq_from_irq);

extern "C" int xen_bind_pirq_gsi_to_irq(unsigned int gsi, unsigned int pirq, int shareable, const char *name)
{
	MutexGuard g(irq_mapping_update_lock);

	// A GSI is bound once. A second call gets the first IRQ back, and its `pirq`, `shareable` and
	// `name` are ignored.
	int irq = xen_irq_from_gsi(gsi);
	if (irq != -1) {
		pr_info("%s: returning irq %d for gsi %u\n", __func__, irq, gsi);
		return irq;
	}

	irq = xen_allocate_irq_gsi(gsi);
	if (irq < 0)
		return irq;

	/* The owner of the hardware has Xen reserve a vector for the line. */
	if (xen_initial_domain()) {
		struct physdev_irq irq_op = { .irq = (u32)irq, .vector = 0 };
		// The record is still unbound here, so only xen_free_irq will do; __unbind_from_irq would
		// stop at its BUG_ON.
		if (xen_physdev(PHYSDEVOP_alloc_irq_vector, &irq_op)) {
			xen_free_irq((unsigned int)irq);
			return -ENOSPC;
		}
	}

	int ret = xen_irq_info_pirq_setup((unsigned int)irq, pirq, gsi, DOMID_SELF,
					  shareable ? PIRQ_SHAREABLE : 0);
	if (ret < 0) {
		__unbind_from_irq((unsigned int)irq);
		return ret;
	}
	// Has to follow the setup, which stores the type that this checks and the PIRQ number that it
	// asks Xen about.
	pirq_query_unmask((unsigned int)irq);

	/* A shared line is level-triggered: it is acknowledged at its end. */
	irq_set_chip_and_handler_name((unsigned int)irq, &xen_pirq_chip,
				      shareable ? handle_fasteoi_irq : handle_edge_irq, name);
	return irq;
}
EXPORT_SYMBOL_GPL(xen_bind_pirq_gsi_to_irq);

extern "C" int xen_allocate_pirq_msi(struct pci_dev *dev, struct msi_desc *msidesc)
{
	struct physdev_get_free_pirq op_get_free_pirq = { .type = MAP_PIRQ_TYPE_MSI, .pirq = 0 };
	const long rc = xen_physdev(PHYSDEVOP_get_free_pirq, &op_get_free_pirq);
	// Any failure gives -1; only a hypervisor that lacks the call is also reported, once.
	WARN_ONCE(rc == -ENOSYS, "hypervisor does not support the PHYSDEVOP_get_free_pirq interface\n");
	return rc ? -1 : (int)op_get_free_pirq.pirq;
}

extern "C" int xen_bind_pirq_msi_to_irq(struct pci_dev *dev, struct msi_desc *msidesc, int pirq, int nvec,
					const char *name, domid_t domid)
{
	MutexGuard g(irq_mapping_update_lock);

	int irq = xen_allocate_irqs_dynamic((unsigned int)nvec);
	if (irq < 0)
		return irq;

	int i, ret = 0;
	for (i = 0; i < nvec; i++) {
		irq_set_chip_and_handler_name((unsigned int)(irq + i), &xen_pirq_chip, handle_edge_irq, name);
		// IRQs and PIRQs run in parallel: with IRQ 40, PIRQ 50 and 4 vectors, 40-43 go with 50-53,
		// and 41-43 carry PIRQ_MSI_GROUP.
		ret = xen_irq_info_pirq_setup((unsigned int)(irq + i), (unsigned int)(pirq + i), 0, domid,
					      i == 0 ? 0 : PIRQ_MSI_GROUP);
		if (ret < 0)
			goto error_irq;
	}
	ret = irq_set_msi_desc((unsigned int)irq, msidesc);
	if (ret < 0)
		goto error_irq;
	return irq;

// With 4 vectors and a failure at i = 1, vectors 3 and 2 are freed, then 1 and 0 are unbound. If
// the descriptor is refused, i is 4: nothing is merely freed, and 3 down to 0 are unbound.
error_irq:
	/*
	 * Vectors past the one that failed were never recorded: only their
	 * IRQs go back. Those recorded, and the one that failed, are unbound;
	 * i is nvec when the descriptor was refused after all were recorded.
	 */
	for (int j = nvec - 1; j > i; j--)
		xen_free_irq((unsigned int)(irq + j));
	for (i = i < nvec ? i : nvec - 1; i >= 0; i--)
		__unbind_from_irq((unsigned int)(irq + i));
	return ret;
}

extern "C" int xen_destroy_irq(int irq)
{
	MutexGuard g(irq_mapping_update_lock);
	struct irq_info *info = info_for_irq((unsigned int)irq);
	int rc = -ENOENT;
	if (!info)
		return rc;

	/* An MSI group is unmapped through its first vector only. */
	if (xen_initial_domain() && !(info->u.pirq.flags & PIRQ_MSI_GROUP)) {
		struct physdev_unmap_pirq unmap_irq = { .domid = info->u.pirq.domid, .pirq = info->u.pirq.pirq };
		rc = (int)xen_physdev(PHYSDEVOP_unmap_pirq, &unmap_irq);
		// When the other domain no longer exists, its mapping is gone too, so the IRQ is still
		// freed. Any other error returns early and leaves the IRQ as it was.
		if (rc == -ESRCH && info->u.pirq.domid != DOMID_SELF) {
			pr_info("domain %d does not have %d anymore\n", info->u.pirq.domid, info->u.pirq.pirq);
		} else if (rc) {
			pr_warn("unmap irq failed %d\n", rc);
			return rc;
		}
	}
	xen_free_irq((unsigned int)irq);
	return rc;
}

extern "C" int xen_test_irq_shared(int irq)
{
	struct irq_info *info = info_for_irq((unsigned int)irq);
	if (WARN_ON(!info))
		return -ENOENT;
	struct physdev_irq_status_query irq_status = { .irq = info->u.pirq.pirq, .flags = 0 };
	if (xen_physdev(PHYSDEVOP_irq_status_query, &irq_status))
		return 0;
	// Mind the sense: the result is 1 when Xen does not report the line as shared, and 0 when it
	// does or when the query failed.
	return !(irq_status.flags & XENIRQSTAT_shared);
}
EXPORT_SYMBOL_GPL(xen_test_irq_shared);

// Takes the result of a bind function directly: a negative one is passed on unchanged. If the
// handler cannot be installed, the binding is undone, so the caller has nothing to clean up.
static int request_or_unbind(int irq, irq_handler_t handler, unsigned long irqflags,
			     const char *devname, void *dev_id)
{
	if (irq < 0)
		return irq;
	int ret = request_threaded_irq((unsigned int)irq, handler, nullptr, irqflags, devname, dev_id);
	if (ret != 0) {
		unbind_from_irq((unsigned int)irq);
		return ret;
	}
	return irq;
}

extern "C" int bind_evtchn_to_irqhandler(evtchn_port_t evtchn, irq_handler_t handler,
					 unsigned long irqflags, const char *devname, void *dev_id)
{
	return request_or_unbind(bind_evtchn_to_irq(evtchn), handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_evtchn_to_irqhandler);

extern "C" int bind_interdomain_evtchn_to_irqhandler(unsigned int remote_domain,
						     evtchn_port_t remote_port,
						     irq_handler_t handler, unsigned long irqflags,
						     const char *devname, void *dev_id)
{
	return request_or_unbind(bind_interdomain_evtchn_to_irq(remote_domain, remote_port),
				 handler, irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_interdomain_evtchn_to_irqhandler);

extern "C" int bind_virq_to_irqhandler(unsigned int virq, unsigned int cpu, irq_handler_t handler,
				       unsigned long irqflags, const char *devname, void *dev_id)
{
	// The per-CPU flag in `irqflags` also selects the chip and the flow handler, so the request
	// and the binding agree.
	return request_or_unbind(bind_virq_to_irq(virq, cpu, irqflags & IRQ_REQ_PERCPU), handler,
				 irqflags, devname, dev_id);
}
EXPORT_SYMBOL_GPL(bind_virq_to_irqhandler);

extern "C" int bind_ipi_to_irqhandler(enum ipi_vector ipi, unsigned int cpu, irq_handler_t handler,
				      unsigned long irqflags, const char *devname, void *dev_id)
{
	// IPIs stay enabled through suspend and, where they were disabled, come back in the early
	// resume phase, ahead of ordinary device interrupts.
	irqflags |= IRQ_REQ_NO_SUSPEND | IRQ_REQ_FORCE_RESUME | IRQ_REQ_EARLY_RESUME;
	return request_or_unbind(bind_ipi_to_irq(ipi, cpu), handler, irqflags, devname, dev_id);
}

extern "C" void unbind_from_irqhandler(unsigned int irq, void *dev_id)
{
	struct irq_info *info = info_for_irq(irq);
	if (WARN_ON(!info))
		return;
	// free_irq waits for running handlers and may still call the chip operations, which use the
	// record; only then may the unbind free it.
	free_irq(irq, dev_id);
	unbind_from_irq(irq);
}
EXPORT_SYMBOL_GPL(unbind_from_irqhandler);

extern "C" int evtchn_make_refcounted(evtchn_port_t evtchn)
{
	/* Counted from here on: the count changes only under the binding lock. */
	MutexGuard g(irq_mapping_update_lock);
	int irq = get_evtchn_to_irq(evtchn);
	if (irq == -1)
		return -ENOENT;
	struct irq_info *info = info_for_irq(irq);
	if (!info)
		return -ENOENT;
	WARN_ON(info->refcnt != -1);
	// The binding so far becomes one reference. From here on evtchn_get adds one and each unbind
	// or evtchn_put drops one.
	info->refcnt = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(evtchn_make_refcounted);

extern "C" int evtchn_get(evtchn_port_t evtchn)
{
	if (evtchn >= xen_evtchn_max_channels())
		return -EINVAL;

	MutexGuard g(irq_mapping_update_lock);
	int irq = get_evtchn_to_irq(evtchn);
	if (irq == -1)
		return -ENOENT;
	struct irq_info *info = info_for_irq(irq);
	if (!info)
		return -ENOENT;
	// Refuses a port that was never made reference-counted. The lookup and the increment share one
	// hold of the lock, so the last reference cannot be dropped in between.
	if (info->refcnt <= 0)
		return -EINVAL;
	info->refcnt++;
	return 0;
}
EXPORT_SYMBOL_GPL(evtchn_get);

// Drops one reference; the last one closes the port and frees the IRQ. On a port that is not
// counted, the first call does so.
extern "C" void evtchn_put(evtchn_port_t evtchn)
{
	int irq = get_evtchn_to_irq(evtchn);
	if (WARN_ON(irq == -1))
		return;
	unbind_from_irq((unsigned int)irq);
}
EXPORT_SYMBOL_GPL(evtchn_put);

extern "C" void rebind_evtchn_irq(evtchn_port_t evtchn, int irq)
{
	struct irq_info *info = info_for_irq((unsigned int)irq);
	if (WARN_ON(!info))
		return;

	// Keeps the handler from running while the IRQ changes ports. It also waits for a handler that
	// is already running, so the caller must not be that handler.
	disable_irq((unsigned int)irq);
	{
		MutexGuard g(irq_mapping_update_lock);
		// The new port must not belong to another IRQ, and the IRQ must have been bound before.
		BUG_ON(get_evtchn_to_irq(evtchn) != -1);
		BUG_ON(info->type == IRQT_UNBOUND);
		(void)xen_irq_info_evtchn_setup((unsigned int)irq, evtchn);
	}
	// The setup has just put 0 into info->cpu, so the new port is routed to CPU 0 whatever CPU the
	// IRQ was on.
	bind_evtchn_to_cpu(evtchn, info->cpu);
	enable_irq((unsigned int)irq);
}

extern "C" void notify_remote_via_irq(int irq)
{
	evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
	if (VALID_EVTCHN(evtchn))
		notify_remote_via_evtchn(evtchn);
}
EXPORT_SYMBOL_GPL(notify_remote_via_irq);

constexpr int VCPUOP_send_nmi = 11;

extern "C" void xen_send_IPI_one(unsigned int cpu, enum ipi_vector vector)
{
	// The NMI is not sent through an event channel: Xen is asked directly to deliver it, by its
	// own vCPU number.
	if (vector == XEN_NMI_VECTOR) {
		long rc = HYPERVISOR_vcpu_op(VCPUOP_send_nmi, (int)xen_vcpu_nr((int)cpu), nullptr);
		if (rc < 0)
			pr_warn("Sending nmi to CPU%d failed (rc:%d)\n", cpu, (int)rc);
		return;
	}
	int irq = per_cpu(ipi_to_irq, cpu)[vector];
	// An unbound vector stops the kernel here; otherwise the IPI would be lost and its sender
	// might wait for ever.
	BUG_ON(irq < 0);
	notify_remote_via_irq(irq);
}

extern "C" void xen_clear_irq_pending(int irq)
{
	evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
	if (VALID_EVTCHN(evtchn))
		evtchn_ops->clear_pending(evtchn);
}

extern "C" void xen_set_irq_pending(int irq)
{
	evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
	if (VALID_EVTCHN(evtchn))
		evtchn_ops->set_pending(evtchn);
}

extern "C" bool xen_test_irq_pending(int irq)
{
	evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
	return VALID_EVTCHN(evtchn) && evtchn_ops->is_pending(evtchn);
}

extern "C" unsigned int xen_evtchn_nr_channels(void)
{
	return evtchn_ops->nr_channels();
}
EXPORT_SYMBOL_GPL(xen_evtchn_nr_channels);

extern "C" int xen_set_callback_via(u64 via)
{
	struct xen_hvm_param a = { .domid = DOMID_SELF, .index = HVM_PARAM_CALLBACK_IRQ, .value = via };
	return (int)HYPERVISOR_hvm_op(HVMOP_set_param, &a);
}
EXPORT_SYMBOL_GPL(xen_set_callback_via);

extern "C" void xen_poll_irq_timeout(int irq, u64 timeout)
{
	evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
	if (!VALID_EVTCHN(evtchn))
		return;
	// The vCPU sleeps in Xen until the port is pending or the timeout is reached.
	struct sched_poll poll = { .ports = &evtchn, .nr_ports = 1, .timeout = timeout };
	if (HYPERVISOR_sched_op(SCHEDOP_poll, &poll) != 0)
		BUG();
}
EXPORT_SYMBOL(xen_poll_irq_timeout);

extern "C" void xen_poll_irq(int irq)
{
	// A timeout of 0 means no limit: only an event ends the wait.
	xen_poll_irq_timeout(irq, 0);
}

/* Off: the 2-level ABI even where the hypervisor offers FIFO queues. */
static bool fifo_events = true;
// With the prefix defined at the top this is `xen.fifo_events` on the kernel command line. The
// mode of 0 keeps it out of sysfs.
module_param(fifo_events, bool, 0);

extern "C" int xen_set_irq_priority(unsigned int irq, unsigned int priority)
{
	struct evtchn_set_priority set = { .port = evtchn_from_irq(irq), .priority = priority };
	return (int)xen_evtchn_op(EVTCHNOP_set_priority, &set);
}
EXPORT_SYMBOL_GPL(xen_set_irq_priority);

static void mask_all_ports(void)
{
	for (evtchn_port_t p = 0; p < evtchn_ops->nr_channels(); p++)
		evtchn_ops->mask(p);
}

extern "C" void xen_init_IRQ(void)
{
	// Starting from an error lets a disabled FIFO and a failed FIFO setup take the same path to
	// the 2-level ABI.
	int ret = -EINVAL;
	if (fifo_events)
		ret = xen_evtchn_fifo_init();
	if (ret < 0)
		xen_evtchn_2l_init();

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int &irq : per_cpu(virq_to_irq, cpu))
			irq = -1;
		for (int &irq : per_cpu(ipi_to_irq, cpu))
			irq = -1;
	}

	// The number of channels depends on the ABI chosen above, so this comes after it: 4096
	// channels need 4 rows. Only the row pointers are allocated now.
	evtchn_rows = xen_evtchn_max_channels() / EVTCHN_ROW_SIZE;
	evtchn_to_irq = static_cast<int **>(kcalloc(evtchn_rows, sizeof(*evtchn_to_irq), GFP_KERNEL));
	BUG_ON(!evtchn_to_irq);

	// Every port starts masked, so that no event is delivered before an IRQ has been bound to its
	// port and enabled.
	mask_all_ports();

	pirq_needs_eoi = pirq_needs_eoi_flag;
	if (xen_initial_domain())
		pci_xen_initial_domain();

	if (xen_feature(XENFEAT_hvm_callback_vector))
		xen_callback_vector();

	if (xen_hvm_domain()) {
		native_init_IRQ();
		pci_xen_hvm_init();
	} else {
		/*
		 * Xen keeps the PIRQs' EOI bits in a page shared with it, when it
		 * accepts one. Without the page nothing is offered: Xen would write
		 * into whatever frame it was named.
		 */
		pirq_eoi_map = reinterpret_cast<unsigned long *>(get_zeroed_page(GFP_KERNEL));
		if (!pirq_eoi_map)
			return;
		struct physdev_pirq_eoi_gmfn eoi_gmfn = { .gmfn = virt_to_gfn(pirq_eoi_map) };
		// On a refusal the page is freed and the flag in each record stays in use. The function
		// pointer is switched only after Xen has accepted the page, so the bitmap is never read
		// without one.
		if (xen_physdev(PHYSDEVOP_pirq_eoi_gmfn_v2, &eoi_gmfn) != 0) {
			free_page((unsigned long)pirq_eoi_map);
			pirq_eoi_map = nullptr;
		} else {
			pirq_needs_eoi = pirq_check_eoi_map;
		}
	}
}

/* GSI PIRQs are mapped again as they were; MSI ones are the PCI code's to restore. */
static void restore_pirqs(void)
{
	struct irq_info *info, *tmp;
	// The safe form of the walk is needed because a PIRQ that cannot be mapped is freed, and so
	// leaves the list, inside the loop.
	list_for_each_entry_safe(info, tmp, &xen_irq_list_head, list) {
		if (info->type != IRQT_PIRQ)
			continue;
		const unsigned int pirq = info->u.pirq.pirq, gsi = info->u.pirq.gsi, irq = info->irq;
		if (!gsi)
			continue;
		struct physdev_map_pirq map_irq = {};
		map_irq.domid = DOMID_SELF;
		map_irq.type = MAP_PIRQ_TYPE_GSI;
		map_irq.index = (int)gsi;
		map_irq.pirq = (int)pirq;
		const long rc = xen_physdev(PHYSDEVOP_map_pirq, &map_irq);
		// Only this PIRQ is given up; the remaining ones are still restored.
		if (rc) {
			pr_warn("xen map irq failed gsi=%d irq=%d pirq=%d rc=%d\n", gsi, irq, pirq, (int)rc);
			xen_free_irq(irq);
			continue;
		}
		printk(KERN_DEBUG "xen: --> irq=%d, pirq=%d\n", irq, map_irq.pirq);
		(void)__startup_pirq(irq);
	}
}

// The old ports mean nothing after a resume. They are masked and forgotten, then VIRQs, IPIs and
// GSI PIRQs get new ones under their old IRQ numbers, so that handlers stay installed. Plain event
// channels are left with port 0; rebind_evtchn_irq can give them a new one.
extern "C" void xen_irq_resume(void)
{
	mask_all_ports();
	// The back end has to be working again before the first port is bound below.
	if (evtchn_ops->resume)
		evtchn_ops->resume();

	struct irq_info *info;
	list_for_each_entry(info, &xen_irq_list_head, list)
		info->evtchn = 0;
	for (unsigned int row = 0; row < evtchn_rows; row++)
		if (evtchn_to_irq[row])
			for (unsigned int col = 0; col < EVTCHN_ROW_SIZE; col++)
				evtchn_to_irq[row][col] = -1;

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (unsigned int virq = 0; virq < NR_VIRQS; virq++) {
			int irq = per_cpu(virq_to_irq, cpu)[virq];
			if (irq == -1)
				continue;
			BUG_ON(virq_from_irq((unsigned int)irq) != virq);
			struct evtchn_bind_virq bind = { .virq = virq, .vcpu = xen_vcpu_nr((int)cpu), .port = 0 };
			// A failure is fatal: the handler is still installed, but its events would never
			// arrive.
			BUG_ON(xen_evtchn_op(EVTCHNOP_bind_virq, &bind) != 0);
			(void)xen_irq_info_virq_setup(cpu, (unsigned int)irq, bind.port, virq);
			bind_evtchn_to_cpu(bind.port, cpu);
		}
		for (unsigned int ipi = 0; ipi < XEN_NR_IPIS; ipi++) {
			int irq = per_cpu(ipi_to_irq, cpu)[ipi];
			if (irq == -1)
				continue;
			BUG_ON(ipi_from_irq((unsigned int)irq) != (enum ipi_vector)ipi);
			struct evtchn_bind_ipi bind = { .vcpu = xen_vcpu_nr((int)cpu), .port = 0 };
			BUG_ON(xen_evtchn_op(EVTCHNOP_bind_ipi, &bind) != 0);
			(void)xen_irq_info_ipi_setup(cpu, (unsigned int)irq, bind.port, (enum ipi_vector)ipi);
			bind_evtchn_to_cpu(bind.port, cpu);
		}
	}
	// Comes after the table has been cleared, because __startup_pirq binds a new port only for a
	// record that has none.
	restore_pirqs();
}
