/*
 * Interrupt vectors: which vector each interrupt line uses on which CPUs,
 * and the root of the x86 interrupt-domain hierarchy.
 *
 * Every CPU has a table from vector to descriptor (vector_irq). A line owns
 * one vector on the set of CPUs that share its destination (its `domain`);
 * moving it to another vector or CPU set leaves the old entries in place
 * until the line has fired on the new vector, because an interrupt already
 * in flight to an old CPU must still find its descriptor there. The old
 * CPUs then clear their entries on the clean-up IPI.
 *
 * vector_lock guards every vector_irq table, every apic_chip_data and the
 * search position. The clean-up interrupt takes a descriptor lock inside it
 * only by try-lock, because the affinity path calls in here with the
 * descriptor lock held.
 */
#include <varno/lockdep.h>
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqnr.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/io.h>
#include <asm/ptrace.h>

#ifdef __VARNO_HOST_TEST
/* Host tests simulate several CPUs: each gets its own table. */
extern "C" vector_irq_t host_vector_irq[];
static inline struct irq_desc **vector_table(unsigned int cpu)
{
	return host_vector_irq[cpu];
}
#else
static inline struct irq_desc **vector_table(unsigned int cpu)
{
	return per_cpu(vector_irq, cpu);
}
#endif

extern "C" {
constinit struct irq_domain *x86_vector_domain;
}

namespace {

constinit DEFINE_RAW_SPINLOCK(vector_lock);
/* Scratch sets of the search; only used under vector_lock. */
constinit cpumask_var_t vector_cpumask;
constinit cpumask_var_t vector_searchmask;
constinit cpumask_var_t searched_cpumask;
constinit cpumask_var_t retrigger_cpumask;
/* Where the last search ended; the next one continues from there. */
constinit int current_vector = FIRST_EXTERNAL_VECTOR + 1;
constinit int current_offset = 1;
constinit struct apic_chip_data *legacy_irq_data[NR_IRQS_LEGACY];

/*
 * Only a descriptor occupies a table entry: null, the retriggered marker a
 * CPU going offline leaves behind, and anything else in the top page of the
 * address space are free.
 */
inline bool entry_holds_desc(const struct irq_desc *e)
{
	return e && (unsigned long)e < (unsigned long)-4096L;
}

inline bool vector_reserved(unsigned int v)
{
	return test_bit(v, used_vectors);
}

struct apic_chip_data *alloc_apic_chip_data(int node)
{
	return static_cast<struct apic_chip_data *>(kzalloc_node(sizeof(struct apic_chip_data),
								 GFP_KERNEL, node));
}

void free_apic_chip_data(struct apic_chip_data *data)
{
	kfree(data);
}

/*
 * The vector domain's record of a line: the chip data at the root of its
 * hierarchy. Only a root in the vector domain, or a legacy line's boot-time
 * record, is trusted: any other chip's data has a different type.
 */
struct apic_chip_data *vector_record(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	if (!irqd->chip_data)
		return nullptr;
	if (x86_vector_domain && irqd->domain == x86_vector_domain)
		return static_cast<struct apic_chip_data *>(irqd->chip_data);
	if (irqd->irq < NR_IRQS_LEGACY && irqd->chip_data == legacy_irq_data[irqd->irq])
		return legacy_irq_data[irqd->irq];
	return nullptr;
}

struct apic_chip_data *vector_domain_data(unsigned int irq)
{
	struct irq_data *irqd;

	if (!x86_vector_domain)
		return nullptr;
	irqd = irq_domain_get_irq_data(x86_vector_domain, irq);
	return irqd ? static_cast<struct apic_chip_data *>(irqd->chip_data) : nullptr;
}

/* Step to the next candidate vector; false once the whole space has been tried. */
bool next_vector(int *vector, int *offset, int *steps)
{
	*vector += 16;
	if (*vector >= first_system_vector) {
		*offset = (*offset + 1) % 16;
		*vector = FIRST_EXTERNAL_VECTOR + *offset;
	}
	/*
	 * The step count also ends the walk when the search position lies at
	 * or above first_system_vector (lowered after it was stored), where
	 * the walk would never meet it again.
	 */
	return *vector != current_vector && ++*steps <= NR_VECTORS;
}

bool vector_free_on(int vector, const struct cpumask *cpus)
{
	unsigned int cpu;

	/* The first device vector carries the move clean-up IPI. */
	if (vector == IRQ_MOVE_CLEANUP_VECTOR || vector_reserved((unsigned int)vector))
		return false;
	for_each_cpu(cpu, cpus) {
		if (entry_holds_desc(vector_table(cpu)[vector]))
			return false;
	}
	return true;
}

int assign_irq_vector_locked(int irq, struct apic_chip_data *d, const struct cpumask *mask)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	unsigned int cpu, new_cpu;
	int vector = 0;

	lockdep_assert_held(&vector_lock);
	if (d->move_in_progress || cpumask_intersects(d->old_domain, cpu_online_mask))
		return -EBUSY;

	cpumask_clear(d->old_domain);
	cpumask_clear(searched_cpumask);
	cpu = (unsigned int)cpumask_next_and(-1, mask, cpu_online_mask);
	while (cpu < nr_cpu_ids) {
		apic->vector_allocation_domain((int)cpu, vector_cpumask, mask);
		cpumask_and(vector_searchmask, vector_cpumask, cpu_online_mask);
		if (!cpumask_intersects(vector_searchmask, mask))
			goto next_cpu;

		if (cpumask_subset(vector_cpumask, d->domain)) {
			if (cpumask_equal(vector_cpumask, d->domain))
				goto success;
			/* Shrinking: keep the vector, clean up only on the dropped CPUs. */
			cpumask_andnot(d->old_domain, d->domain, vector_cpumask);
			vector = d->cfg.vector;
			goto update;
		}

		{
			int offset = current_offset, steps = 0;

			vector = current_vector;
			while (next_vector(&vector, &offset, &steps)) {
				if (!vector_free_on(vector, vector_searchmask))
					continue;
				current_vector = vector;
				current_offset = offset;
				if (d->cfg.vector)
					cpumask_copy(d->old_domain, d->domain);
				for_each_cpu(new_cpu, vector_searchmask)
					vector_table(new_cpu)[vector] = desc;
				goto update;
			}
		}
next_cpu:
		cpumask_or(searched_cpumask, searched_cpumask, vector_cpumask);
		cpumask_andnot(vector_cpumask, mask, searched_cpumask);
		cpu = (unsigned int)cpumask_next_and(-1, vector_cpumask, cpu_online_mask);
	}
	return -ENOSPC;

update:
	cpumask_and(d->old_domain, d->old_domain, cpu_online_mask);
	d->move_in_progress = !cpumask_empty(d->old_domain);
	d->cfg.old_vector = d->move_in_progress ? d->cfg.vector : 0;
	d->cfg.vector = (u8)vector;
	cpumask_copy(d->domain, vector_cpumask);
success:
	/* mask, domain and the online CPUs meet: a destination always exists. */
	BUG_ON(apic->cpu_mask_to_apicid_and(mask, d->domain, &d->cfg.dest_apicid));
	return 0;
}

int assign_irq_vector_policy(int irq, int node, struct apic_chip_data *data,
			     struct irq_alloc_info *info)
{
	if (info && info->mask)
		return assign_irq_vector(irq, data, info->mask);
	if (node != NUMA_NO_NODE && assign_irq_vector(irq, data, cpumask_of_node(node)) == 0)
		return 0;
	return assign_irq_vector(irq, data, apic->target_cpus());
}

void clear_irq_vector_locked(int irq, struct apic_chip_data *data)
{
	struct irq_desc *desc;
	unsigned int cpu;
	int vector;

	lockdep_assert_held(&vector_lock);
	if (data->cfg.vector) {
		vector = data->cfg.vector;
		for_each_cpu_and(cpu, data->domain, cpu_online_mask)
			vector_table(cpu)[vector] = VECTOR_UNUSED;
		data->cfg.vector = 0;
		cpumask_clear(data->domain);
	}

	/* A move may still leave the old vector on the CPUs the line came from. */
	if (!data->move_in_progress && cpumask_empty(data->old_domain))
		return;

	desc = irq_to_desc((unsigned int)irq);
	for_each_cpu_and(cpu, data->old_domain, cpu_online_mask) {
		struct irq_desc **table = vector_table(cpu);

		for (vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
			if (table[vector] != desc)
				continue;
			table[vector] = VECTOR_UNUSED;
			break;
		}
	}
	cpumask_clear(data->old_domain);
	data->move_in_progress = 0;
}

void __send_cleanup_vector(struct apic_chip_data *data)
{
	RawSpinLock guard(vector_lock);
	cpumask_and(data->old_domain, data->old_domain, cpu_online_mask);
	data->move_in_progress = 0;
	if (!cpumask_empty(data->old_domain))
		apic->send_IPI_mask(data->old_domain, IRQ_MOVE_CLEANUP_VECTOR);
}

/*
 * vector_lock and the descriptor's lock held: this CPU's entry for an old
 * vector of a line goes once the move is over and nothing is pending on it.
 */
void cleanup_old_vector_locked(struct irq_desc **table, unsigned int vector, struct irq_desc *desc,
			       unsigned int me)
{
	lockdep_assert_held(&vector_lock);
	lockdep_assert_held(&desc->lock);

	struct apic_chip_data *data = vector_domain_data(irq_desc_get_irq(desc));

	if (!data || data->move_in_progress || !cpumask_test_cpu((int)me, data->old_domain))
		return;
	if (vector == data->cfg.vector && cpumask_test_cpu((int)me, data->domain))
		return;

	u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);

	if (irr & (1u << (vector % 32))) {
		/* Still pending here: come back once it has been delivered. */
		apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
		return;
	}
	table[vector] = VECTOR_UNUSED;
	cpumask_clear_cpu((int)me, data->old_domain);
}

} // namespace

extern "C" {

/* Explicit calls: the caller holds the lock across its change of the online CPUs. */
void lock_vector_lock(void)
{
	raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

int assign_irq_vector(int irq, struct apic_chip_data *data, const struct cpumask *mask)
{
	RawSpinLockIrqSave guard(vector_lock);
	return assign_irq_vector_locked(irq, data, mask);
}

struct irq_cfg *irqd_cfg(struct irq_data *irq_data)
{
	struct apic_chip_data *data = vector_record(irq_data);

	return data ? &data->cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return irqd_cfg(irq_get_irq_data(irq));
}

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		unsigned int irq = virq + i;
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq);
		struct apic_chip_data *data;

		if (!irqd || !irqd->chip_data)
			continue;
		data = static_cast<struct apic_chip_data *>(irqd->chip_data);
		{
			RawSpinLockIrqSave guard(vector_lock);
			clear_irq_vector_locked((int)irq, data);
			irq_domain_reset_irq_data(irqd);
		}
		free_apic_chip_data(data);
		if (irq < (unsigned int)nr_legacy_irqs())
			legacy_irq_data[irq] = nullptr;
	}
}

int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			  void *arg)
{
	struct irq_alloc_info *info = static_cast<struct irq_alloc_info *>(arg);
	struct apic_chip_data *data;
	struct irq_data *irqd;
	int err, node;
	unsigned int i;

	if (disable_apic)
		return -ENXIO;
	/* Several lines on consecutive vectors cannot be promised. */
	if (nr_irqs > 1 && info && (info->flags & X86_IRQ_ALLOC_CONTIGUOUS_VECTORS))
		return -ENOSYS;

	for (i = 0; i < nr_irqs; i++) {
		unsigned int irq = virq + i;

		irqd = irq_domain_get_irq_data(domain, irq);
		BUG_ON(!irqd);
		node = irq_data_get_node(irqd);
		if (irq < (unsigned int)nr_legacy_irqs() && legacy_irq_data[irq]) {
			data = legacy_irq_data[irq];
		} else {
			data = alloc_apic_chip_data(node);
			if (!data) {
				err = -ENOMEM;
				goto error;
			}
		}

		irqd->chip = &lapic_controller;
		irqd->chip_data = data;
		irqd->hwirq = irq;
		err = assign_irq_vector_policy((int)irq, node, data, info);
		if (err) {
			irqd->chip_data = nullptr;
			free_apic_chip_data(data);
			if (irq < (unsigned int)nr_legacy_irqs())
				legacy_irq_data[irq] = nullptr;
			goto error;
		}
	}
	return 0;

error:
	x86_vector_free_irqs(domain, virq, i);
	return err;
}

int apic_set_affinity(struct irq_data *irq_data, const struct cpumask *dest, bool force)
{
	struct apic_chip_data *data = static_cast<struct apic_chip_data *>(irq_data->chip_data);
	int err;

	if (!cpumask_intersects(dest, cpu_online_mask))
		return -EINVAL;
	err = assign_irq_vector((int)irq_data->irq, data, dest);
	return err ? err : IRQ_SET_MASK_OK;
}

int apic_retrigger_irq(struct irq_data *irq_data)
{
	struct apic_chip_data *data = static_cast<struct apic_chip_data *>(irq_data->chip_data);
	unsigned int cpu;

	RawSpinLockIrqSave guard(vector_lock);
	cpu = (unsigned int)cpumask_next_and(-1, data->domain, cpu_online_mask);
	if (cpu < nr_cpu_ids) {
		cpumask_clear(retrigger_cpumask);
		cpumask_set_cpu((int)cpu, retrigger_cpumask);
		apic->send_IPI_mask(retrigger_cpumask, data->cfg.vector);
	}
	return 1;
}

void apic_ack_edge(struct irq_data *irq_data)
{
	irq_complete_move(irqd_cfg(irq_data));
	irq_move_irq(irq_data);
	ack_APIC_irq();
}

constinit struct irq_chip lapic_controller = {
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

static constexpr struct irq_domain_ops x86_vector_domain_ops = {
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
};

void send_cleanup_vector(struct irq_cfg *cfg)
{
	struct apic_chip_data *data = container_of(cfg, struct apic_chip_data, cfg);

	if (data->move_in_progress)
		__send_cleanup_vector(data);
}

void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
	struct apic_chip_data *data;

	if (!cfg)
		return;
	data = container_of(cfg, struct apic_chip_data, cfg);
	if (!data->move_in_progress)
		return;
	/* Only the first interrupt on the new vector at a new CPU ends the move. */
	if (vector == data->cfg.vector &&
	    cpumask_test_cpu(smp_processor_id(), data->domain))
		__send_cleanup_vector(data);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	/* The entry stub pushed the complement of the vector. */
	__irq_complete_move(cfg, (unsigned int)~get_irq_regs()->orig_ax & 0xff);
}

void irq_force_complete_move(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	struct apic_chip_data *data = vector_domain_data(irq);
	unsigned int cpu;

	if (!data)
		return;

	RawSpinLock guard(vector_lock);
	cpumask_and(data->old_domain, data->old_domain, cpu_online_mask);
	if (!data->move_in_progress && cpumask_empty(data->old_domain))
		return;
	if (data->move_in_progress)
		pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irq,
			data->cfg.old_vector);
	for_each_cpu(cpu, data->old_domain)
		vector_table(cpu)[data->cfg.old_vector] = VECTOR_UNUSED;
	cpumask_clear(data->old_domain);
	data->move_in_progress = 0;
}

void smp_irq_move_cleanup_interrupt(struct pt_regs *regs)
{
	unsigned int me = (unsigned int)smp_processor_id();
	struct irq_desc **table = vector_table(me);

	irq_enter();
	ack_APIC_irq();
	/* Explicit calls: vector_lock is dropped while a descriptor's lock cannot be tried. */
	raw_spin_lock(&vector_lock);

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc;
retry:
		desc = table[vector];
		if (!entry_holds_desc(desc))
			continue;
		if (!raw_spin_trylock(&desc->lock)) {
			raw_spin_unlock(&vector_lock);
			cpu_relax();
			raw_spin_lock(&vector_lock);
			goto retry;
		}
		cleanup_old_vector_locked(table, vector, desc, me);
		raw_spin_unlock(&desc->lock);
	}

	raw_spin_unlock(&vector_lock);
	irq_exit();
}

/* vector_lock held (lock_vector_lock): a CPU coming up fills its table from the lines it is in. */
void setup_vector_irq(int cpu)
{
	struct irq_desc **table = vector_table((unsigned int)cpu);
	struct apic_chip_data *data;
	struct irq_desc *desc;
	unsigned int irq;
	int vector;

	lockdep_assert_held(&vector_lock);

	for (irq = 0; irq < (unsigned int)nr_legacy_irqs(); irq++)
		table[ISA_IRQ_VECTOR(irq)] = irq_to_desc(irq);

	for_each_irq_desc(irq, desc) {
		data = vector_record(irq_desc_get_irq_data(desc));
		if (!data || !data->cfg.vector || !cpumask_test_cpu(cpu, data->domain))
			continue;
		table[data->cfg.vector] = desc;
	}

	/* Drop what this CPU held for lines that no longer include it. */
	for (vector = 0; vector < NR_VECTORS; vector++) {
		desc = table[vector];
		if (!entry_holds_desc(desc))
			continue;
		data = vector_record(irq_desc_get_irq_data(desc));
		if (data && !cpumask_test_cpu(cpu, data->domain))
			table[vector] = VECTOR_UNUSED;
	}
}

int __init arch_probe_nr_irqs(void)
{
	long nr;

	if (nr_irqs > (int)(NR_VECTORS * nr_cpu_ids))
		nr_irqs = (int)(NR_VECTORS * nr_cpu_ids);

	/* gsi_top comes from the firmware: in int, 16 times it could wrap negative. */
	nr = (long)gsi_top + nr_legacy_irqs() + 8L * nr_cpu_ids;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8L * nr_cpu_ids;
	else
		nr += (long)gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = (int)nr;

	/* Probing may switch to the null PIC: the count comes after it. */
	return legacy_pic->probe();
}

int __init arch_early_irq_init(void)
{
	int node = cpu_to_node(0);

	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++) {
		struct apic_chip_data *data = alloc_apic_chip_data(node);

		BUG_ON(!data);
		data->cfg.vector = (u8)ISA_IRQ_VECTOR(i);
		cpumask_setall(data->domain);
		legacy_irq_data[i] = data;
		irq_set_chip_data(i, data);
	}

	x86_vector_domain = irq_domain_create_tree(nullptr, &x86_vector_domain_ops, nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);

	arch_init_msi_domain(x86_vector_domain);
	arch_init_htirq_domain(x86_vector_domain);

	return arch_early_ioapic_init();
}

/* The boot dump of the interrupt controllers ("apic=verbose" or "apic=debug"). */

int show_lapic = 1;

void print_APIC_field(int base)
{
	printk(KERN_DEBUG);
	for (int i = 0; i < 8; i++)
		pr_cont("%08x", apic_read((u32)(base + i * 0x10)));
	pr_cont("\n");
}

void print_local_APIC(void *dummy)
{
	unsigned int i, v, ver, maxlvt;

	printk(KERN_DEBUG "printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(),
	       hard_smp_processor_id());
	v = apic_read(APIC_ID);
	printk(KERN_INFO "... APIC ID:      %08x (%01x)\n", v, read_apic_id());
	v = apic_read(APIC_LVR);
	printk(KERN_INFO "... APIC VERSION: %08x\n", v);
	ver = GET_APIC_VERSION(v);
	maxlvt = (unsigned int)lapic_get_maxlvt();

	v = apic_read(APIC_TASKPRI);
	printk(KERN_DEBUG "... APIC TASKPRI: %08x (%02x)\n", v, v & 0xff);
	if (ver < 0x14) {
		v = apic_read(APIC_ARBPRI);
		printk(KERN_DEBUG "... APIC ARBPRI: %08x (%02x)\n", v, v & 0xff);
	}
	printk(KERN_DEBUG "... APIC PROCPRI: %08x\n", apic_read(APIC_PROCPRI));
	if (maxlvt == 3)
		printk(KERN_DEBUG "... APIC RRR: %08x\n", apic_read(APIC_RRR));
	printk(KERN_DEBUG "... APIC LDR: %08x\n", apic_read(APIC_LDR));
	if (!x2apic_mode)
		printk(KERN_DEBUG "... APIC DFR: %08x\n", apic_read(APIC_DFR));
	printk(KERN_DEBUG "... APIC SPIV: %08x\n", apic_read(APIC_SPIV));

	printk(KERN_DEBUG "... APIC ISR field:\n");
	print_APIC_field(APIC_ISR);
	printk(KERN_DEBUG "... APIC TMR field:\n");
	print_APIC_field(APIC_TMR);
	printk(KERN_DEBUG "... APIC IRR field:\n");
	print_APIC_field(APIC_IRR);

	/* The error register latches on a write. */
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	printk(KERN_DEBUG "... APIC ESR: %08x\n", apic_read(APIC_ESR));

	printk(KERN_DEBUG "... APIC ICR: %08x\n", apic_read(APIC_ICR));
	printk(KERN_DEBUG "... APIC ICR2: %08x\n", apic_read(APIC_ICR2));
	printk(KERN_DEBUG "... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt > 3)
		printk(KERN_DEBUG "... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	printk(KERN_DEBUG "... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	printk(KERN_DEBUG "... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt > 2)
		printk(KERN_DEBUG "... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	printk(KERN_DEBUG "... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	printk(KERN_DEBUG "... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	printk(KERN_DEBUG "... APIC TDCR: %08x\n", apic_read(APIC_TDCR));

	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(0x400);
		printk(KERN_DEBUG "... APIC EFEAT: %08x\n", v);
		maxlvt = (v >> 16) & 0xff;
		printk(KERN_DEBUG "... APIC ECTRL: %08x\n", apic_read(0x410));
		for (i = 0; i < maxlvt; i++)
			printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(0x500 + i * 0x10));
	}
	pr_cont("\n");
}

}

namespace {

void print_PIC(void)
{
	unsigned int v;
	unsigned long flags;

	if (!nr_legacy_irqs())
		return;

	printk(KERN_DEBUG "\nprinting PIC contents\n");

	raw_spin_lock_irqsave(&i8259A_lock, flags);
	v = (unsigned int)inb(PIC_SLAVE_IMR) << 8 | inb(PIC_MASTER_IMR);
	printk(KERN_DEBUG "... PIC  IMR: %04x\n", v);
	v = (unsigned int)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	printk(KERN_DEBUG "... PIC  IRR: %04x\n", v);

	outb(PIC_OCW3_READ_ISR, PIC_SLAVE_CMD);
	outb(PIC_OCW3_READ_ISR, PIC_MASTER_CMD);
	v = (unsigned int)inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
	outb(PIC_OCW3_READ_IRR, PIC_SLAVE_CMD);
	outb(PIC_OCW3_READ_IRR, PIC_MASTER_CMD);
	raw_spin_unlock_irqrestore(&i8259A_lock, flags);

	printk(KERN_DEBUG "... PIC  ISR: %04x\n", v);

	v = (unsigned int)inb(PIC_ELCR2) << 8 | inb(PIC_ELCR1);
	printk(KERN_DEBUG "... PIC ELCR: %04x\n", v);
}

int __init setup_show_lapic(char *arg)
{
	int num = -1;

	if (strcmp(arg, "all") == 0) {
		show_lapic = 512;
	} else if (kstrtoint(arg, 10, &num) == 0 && num >= 0) {
		show_lapic = num;
	}
	return 1;
}
__setup("show_lapic=", setup_show_lapic);

} // namespace

extern "C" int __init print_ICs(void)
{
	if (apic_verbosity == APIC_QUIET)
		return 0;

	print_PIC();

	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return 0;

	/* Each processor can only read its own local APIC. */
	int cpu;
	for_each_online_cpu(cpu) {
		if (cpu >= show_lapic)
			break;
		smp_call_function_single(cpu, print_local_APIC, nullptr, 1);
	}

	if (nr_ioapics)
		print_IO_APICs();
	return 0;
}
late_initcall(print_ICs);
