/*
 * Stands in for the kernel around the vector allocator and the 8259 driver, so that their code
 * runs in an ordinary host process. Descriptors, per-CPU values, the local APIC and the PIC ports
 * are plain globals: the code under test changes them through the fake hooks, and the tests read
 * or plant values in them directly. Both reset functions put this shared state back to a known
 * start, and a case has to call them before it relies on that state. A test acts as another
 * processor by writing cpu_number, since no second CPU runs.
 */
#include <cstring>

#include "vector_env.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/interrupt.h>
#include <varno/topology.h>
#include <asm/irq_regs.h>
#include <asm/processor.h>
#include "host_unprefix.h"

using namespace vec_env;

extern "C" {
vector_irq_t host_vector_irq[CPUS];
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
unsigned int nr_cpu_ids = CPUS;

/* The calling host processor runs the call at once; any other is out of reach here. */
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait)
{
	if (cpu != this_cpu_read(cpu_number))
		return -ENXIO;
	// The call has finished on return whatever wait says, so info may live on the caller's stack.
	func(info);
	return 0;
}
struct cpumask __cpu_online_mask;
int nr_irqs = TEST_NR_IRQS;
unsigned long used_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
int first_system_vector = FIRST_SYSTEM_VECTOR;
atomic_t irq_err_count;
int disable_apic;
u32 gsi_top;
unsigned long io_apic_irqs;
struct irq_chip no_irq_chip = { .name = "none" };
struct irq_chip dummy_irq_chip = { .name = "dummy" };
unsigned int apic_verbosity;
int x2apic_mode;
int smp_found_config;
struct cpuinfo_x86 boot_cpu_data;
int hard_smp_processor_id(void) { return smp_processor_id(); }
int lapic_get_maxlvt(void) { return 5; }
}

namespace vec_env {
struct irq_desc descs[TEST_NR_IRQS];
std::vector<std::pair<int, int>> ipis;
int eois;
u32 irr[CPUS][8];
unsigned int cluster_size = 1;
int irq_move_calls;

void set_online(unsigned int cpu, bool online)
{
	if (online)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	else
		cpumask_clear_cpu((int)cpu, &__cpu_online_mask);
}

struct cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	struct cpumask m;
	cpumask_clear(&m);
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

// The allocator's search position is not reset here, so the first vector a case gets depends on
// the cases that ran before it in the same process.
void reset(unsigned int online)
{
	std::memset(host_vector_irq, 0, sizeof(vector_irq_t) * CPUS);
	std::memset(used_vectors, 0, sizeof(used_vectors));
	std::memset(irr, 0, sizeof(irr));
	first_system_vector = FIRST_SYSTEM_VECTOR;
	cpumask_clear(&__cpu_online_mask);
	for (unsigned int c = 0; c < online; c++)
		set_online(c, true);
	// Clearing a descriptor drops chip_data without freeing it, so a case that allocated lines
	// through the domain frees them itself.
	for (int i = 0; i < TEST_NR_IRQS; i++) {
		struct irq_desc *d = &descs[i];
		std::memset(d, 0, sizeof(*d));
		d->irq_data.irq = (unsigned int)i;
		// The memset wiped this link; each irq_data must point to the common part of its own
		// descriptor again.
		d->irq_data.common = &d->irq_common_data;
		d->irq_data.chip = &no_irq_chip;
		d->irq_common_data.node = (unsigned int)NUMA_NO_NODE;
		raw_spin_lock_init(&d->lock);
	}
	ipis.clear();
	eois = 0;
	cluster_size = 1;
	irq_move_calls = 0;
	disable_apic = 0;
	apic_verbosity = APIC_QUIET;
	gsi_top = 0;
	nr_irqs = TEST_NR_IRQS;
	atomic_set(&irq_err_count, 0);
	this_cpu_write(cpu_number, 0);
	legacy_pic = &default_legacy_pic;
	// While this is null, irq_domain_get_irq_data() finds nothing; a case that needs the lookup
	// sets a domain first.
	x86_vector_domain = nullptr;
	host_log_reset();
}
}

/* The local APIC driver. */
namespace {
void fake_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
	// Rounds down to the start of the cluster: with cluster_size 4, CPU 6 gives 6 / 4 * 4 = 4, so
	// the mask is 4..7. Offline CPUs are included and the requested mask is ignored.
	unsigned int first = (unsigned int)cpu / cluster_size * cluster_size;
	cpumask_clear(retmask);
	for (unsigned int c = first; c < first + cluster_size; c++)
		cpumask_set_cpu(c, retmask);
}

int fake_cpu_mask_to_apicid_and(const struct cpumask *a, const struct cpumask *b, unsigned int *apicid)
{
	// The lowest online CPU in both masks wins and its number serves as the APIC id: {0, 1} and
	// {1, 2} give 1. On failure *apicid is left untouched.
	for (unsigned int c = 0; c < CPUS; c++) {
		if (cpumask_test_cpu((int)c, a) && cpumask_test_cpu((int)c, b) && cpu_online(c)) {
			*apicid = c;
			return 0;
		}
	}
	return -EINVAL;
}

const struct cpumask *fake_target_cpus(void)
{
	return cpu_online_mask;
}

void fake_send_IPI_mask(const struct cpumask *mask, int vector)
{
	// One record per call, however many CPUs the mask holds. No handler runs; the test calls it
	// itself after switching cpu_number.
	ipis.emplace_back((int)cpumask_first(mask), vector);
}

void fake_send_IPI_self(int vector)
{
	ipis.emplace_back(-1, vector);
}

u32 fake_read(u32 reg)
{
	// The registers lie 0x10 apart and hold 32 vectors each: APIC_IRR + 0x20 reads word 2, vectors
	// 64..95, of the current CPU.
	if (reg >= APIC_IRR && reg < APIC_IRR + 0x80)
		return irr[smp_processor_id()][(reg - APIC_IRR) / 0x10];
	return 0;
}

void fake_eoi_write(u32, u32)
{
	eois++;
}

struct apic fake_apic = {
	.name = "fake",
	.target_cpus = fake_target_cpus,
	.vector_allocation_domain = fake_vector_allocation_domain,
	.cpu_mask_to_apicid_and = fake_cpu_mask_to_apicid_and,
	.send_IPI_mask = fake_send_IPI_mask,
	.send_IPI_self = fake_send_IPI_self,
	.read = fake_read,
	.eoi_write = fake_eoi_write,
};

struct irq_domain fake_domain;
struct cpumask node_mask;
} // namespace

extern "C" {
struct apic *apic = &fake_apic;

int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
	// Starts after n, so -1 begins at CPU 0. With {0, 2} and {2, 3}, n = -1 gives 2, and n = 2
	// gives nr_cpu_ids, which means none left.
	for (unsigned int c = (unsigned int)(n + 1); c < nr_cpu_ids; c++)
		if (cpumask_test_cpu((int)c, a) && cpumask_test_cpu((int)c, b))
			return (int)c;
	return (int)nr_cpu_ids;
}

int cpu_to_node(int) { return 0; }

/* The 8259's system-core operations: registration is not what these tests look at. */
void register_syscore_ops(struct syscore_ops *) {}
const struct cpumask *cpumask_of_node(int)
{
	// The mask is refreshed on each call and shared by all callers, so an earlier pointer sees the
	// new contents.
	node_mask = *cpu_online_mask;
	return &node_mask;
}

/* The interrupt core: every descriptor's outer level is the vector domain's. */
struct irq_desc *irq_to_desc(unsigned int irq)
{
	return irq < (unsigned int)TEST_NR_IRQS ? &descs[irq] : nullptr;
}
struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *d = irq_to_desc(irq);
	return d ? &d->irq_data : nullptr;
}
int irq_set_chip_data(unsigned int irq, void *data)
{
	// irq has to be below TEST_NR_IRQS, as the lookup gives null beyond that.
	irq_get_irq_data(irq)->chip_data = data;
	return 0;
}
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *d = irq_get_irq_data(virq);
	if (!d || !domain)
		return nullptr;
	/* The outer level is the domain's as soon as it is asked for. */
	d->domain = domain;
	return d;
}
void irq_domain_reset_irq_data(struct irq_data *d)
{
	// chip_data is only forgotten here, so the caller must fetch the record first if it is to free
	// it.
	d->hwirq = 0;
	d->chip = &no_irq_chip;
	d->chip_data = nullptr;
}
struct irq_domain *__irq_domain_add(struct fwnode_handle *, int, irq_hw_number_t, int,
				    const struct irq_domain_ops *ops, void *host_data)
{
	// There is a single domain object: a second registration replaces the ops and host data of the
	// first.
	fake_domain.ops = ops;
	fake_domain.host_data = host_data;
	return &fake_domain;
}
void irq_set_default_host(struct irq_domain *) {}
int arch_early_ioapic_init(void) { return 0; }
/* The HyperTransport domain above the vector domain is not part of these tests. */
void arch_init_htirq_domain(struct irq_domain *) {}
void arch_init_msi_domain(struct irq_domain *) {}
/* No IO-APIC is registered: the controller dump has no IO-APIC part. */
int nr_ioapics;
void print_IO_APICs(void) {}
void irq_move_irq(struct irq_data *) { irq_move_calls++; }
void irq_enter(void) {}
void irq_exit(void) {}

/* Used by the 8259's hand-back path. */
void disable_irq_nosync(unsigned int) {}
void enable_irq(unsigned int) {}
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t h,
				   const char *)
{
	irq_get_irq_data(irq)->chip = chip;
	descs[irq].handle_irq = h;
}
void handle_level_irq(struct irq_desc *) {}
void __udelay(unsigned long) {}
}

/* The port model. */
namespace pic_env {
Pic master, slave;
u8 elcr[2];
bool present = true;
std::vector<std::pair<u16, u8>> writes;

void reset()
{
	master = Pic();
	slave = Pic();
	elcr[0] = elcr[1] = 0;
	present = true;
	writes.clear();
	// The driver's own globals outlast a case as well, so they go back too, with all 16 lines
	// masked in the cached mask.
	cached_irq_mask = 0xffff;
	i8259A_auto_eoi = 0;
	legacy_pic = &default_legacy_pic;
	i8259A_chip.irq_mask_ack = mask_and_ack_8259A;
}
}

extern "C" u32 host_port_in(u16 port, int)
{
	using namespace pic_env;
	switch (port) {
	case PIC_MASTER_CMD: return master.read_isr ? master.isr : master.irr;
	// Writes still reach imr when the chip is absent, but they do not read back, which is what a
	// probe can notice.
	case PIC_MASTER_IMR: return present ? master.imr : 0xff;
	case PIC_SLAVE_CMD: return slave.read_isr ? slave.isr : slave.irr;
	case PIC_SLAVE_IMR: return present ? slave.imr : 0xff;
	case PIC_ELCR1: return elcr[0];
	case PIC_ELCR2: return elcr[1];
	}
	return 0xff;
}

extern "C" void host_port_out(u16 port, u32 value, int)
{
	using namespace pic_env;
	u8 v = (u8)value;
	if (port == 0x80)
		return;
	writes.emplace_back(port, v);
	Pic *p = (port == PIC_MASTER_CMD || port == PIC_MASTER_IMR) ? &master :
		 (port == PIC_SLAVE_CMD || port == PIC_SLAVE_IMR) ? &slave : nullptr;
	if (port == PIC_ELCR1 || port == PIC_ELCR2) {
		// The two ELCR ports are adjacent, so the difference is 0 for the master and 1 for the
		// slave.
		elcr[port - PIC_ELCR1] = v;
		return;
	}
	if (!p)
		return;
	if (port == PIC_MASTER_IMR || port == PIC_SLAVE_IMR) {
		// Any value sent to this port counts as a mask, so setup words written here during
		// initialisation stay in imr until a real mask follows.
		p->imr = v;
	} else if (v == PIC_OCW3_READ_ISR || v == PIC_OCW3_READ_IRR) {
		// The selection lasts until the next OCW3 and decides what later reads of the command port
		// return.
		p->read_isr = v == PIC_OCW3_READ_ISR;
	} else if ((v & 0xf8) == 0x60) {
		// For 0x62 the line is 2, so an isr of 0x06 becomes 0x02. Other commands are recorded in
		// writes but change nothing in the model.
		p->isr &= (u8)~(1u << (v & 7));	/* specific EOI */
	}
}
