/*
 * The x86 interrupt-domain hierarchy: its root, the vector domain
 * (arch/x86/kernel/apic/vector.cpp), the allocation record every child
 * domain (IO-APIC, MSI, HPET, DMAR, HyperTransport) passes down to it, and
 * the per-line vector state.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>

struct irq_domain;
struct irq_chip;
struct irq_data;
struct irq_desc;
struct pci_dev;
struct msi_desc;
struct IO_APIC_route_entry;
struct ht_irq_msg;

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET = 2,
	X86_IRQ_ALLOC_TYPE_MSI = 3,
	X86_IRQ_ALLOC_TYPE_MSIX = 4,
	X86_IRQ_ALLOC_TYPE_DMAR = 5,
	X86_IRQ_ALLOC_TYPE_UV = 6,
};

/* irq_alloc_info::flags */
#define X86_IRQ_ALLOC_CONTIGUOUS_VECTORS 0x1u

typedef void (*ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

/* The argument of every allocation in the x86 domain hierarchy. */
struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	const struct cpumask *mask;	/* CPUs to allocate on; null: the domain decides */
	union {
		int unused;
		struct {
			int hpet_id;
			int hpet_index;
			void *hpet_data;
		};
		struct {
			struct pci_dev *msi_dev;
			unsigned long msi_hwirq;
		};
		struct {
			int ioapic_id;
			int ioapic_pin;
			int ioapic_node;
			u32 ioapic_trigger : 1;
			u32 ioapic_polarity : 1;
			u32 ioapic_valid : 1;
			struct IO_APIC_route_entry *ioapic_entry;
		};
		struct {
			int dmar_id;
			void *dmar_data;
		};
		struct {
			int ht_pos;
			int ht_idx;
			struct pci_dev *ht_dev;
			ht_irq_update_t ht_update;
		};
		/* The remaining platform type (UV) passes its MSI descriptor. */
		struct msi_desc *desc;
	};
};

/* What the controllers program for a line: where and on which vector. */
struct irq_cfg {
	unsigned int dest_apicid;
	u8 vector;		/* 0: none */
	u8 old_vector;		/* the vector being left during a move, 0: none */
};

/* The vector domain's chip data of one line. */
struct apic_chip_data {
	struct irq_cfg cfg;
	cpumask_var_t domain;		/* CPUs whose vector_irq holds cfg.vector for the line */
	cpumask_var_t old_domain;	/* CPUs still holding the previous vector */
	u8 move_in_progress : 1;	/* new vector assigned, not yet fired on */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct irq_domain *x86_vector_domain;
/* The vector domain's chip: acknowledge, affinity and retrigger at the local APIC. */
extern struct irq_chip lapic_controller;

void lock_vector_lock(void);
void unlock_vector_lock(void);
int assign_irq_vector(int irq, struct apic_chip_data *data, const struct cpumask *mask);
int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			  void *arg);
void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int apic_set_affinity(struct irq_data *irq_data, const struct cpumask *dest, bool force);
int apic_retrigger_irq(struct irq_data *irq_data);
void apic_ack_edge(struct irq_data *irq_data);

struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
struct irq_cfg *irq_cfg(unsigned int irq);

void irq_complete_move(struct irq_cfg *cfg);
void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector);
void send_cleanup_vector(struct irq_cfg *cfg);
void irq_force_complete_move(struct irq_desc *desc);
void setup_vector_irq(int cpu);

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src);

int arch_early_ioapic_init(void);
/* The HyperTransport interrupt domain on parent (apic/htirq.cpp). */
void arch_init_htirq_domain(struct irq_domain *parent);
void arch_init_msi_domain(struct irq_domain *parent);

/* The boot dump of the interrupt controllers. */
extern int show_lapic;
void print_local_APIC(void *dummy);
void print_APIC_field(int base);
int print_ICs(void);

#ifdef __cplusplus
}
#endif
