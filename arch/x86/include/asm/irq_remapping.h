/*
 * Interrupt remapping: the vendor-neutral switch in front of the Intel and
 * AMD implementations. The APIC, IO-APIC, HPET and MSI code ask it whether
 * remapping is on and which interrupt domains to stack on.
 */
#pragma once
#include <varno/types.h>

struct irq_domain;
struct irq_alloc_info;
struct irq_data;

/* What posting an interrupt to a virtual processor needs: its descriptor and its vector. */
struct vcpu_data {
	u64 pi_desc_addr;
	u32 vector;
};

enum irq_remap_cap {
	IRQ_POSTING_CAP = 0,
};

struct irq_remap_ops {
	int capability;		/* bits indexed by enum irq_remap_cap */
	int (*prepare)(void);	/* 0: this hardware can remap */
	int (*enable)(void);	/* 1: x2APIC mode, 0: xAPIC mode, < 0: failed */
	void (*disable)(void);
	int (*reenable)(int mode);
	int (*enable_faulting)(void);
	struct irq_domain *(*get_ir_irq_domain)(struct irq_alloc_info *info);
	struct irq_domain *(*get_irq_domain)(struct irq_alloc_info *info);
};

#ifdef __cplusplus
extern "C" {
#endif

/* The two implementations, tried in this order. */
extern struct irq_remap_ops intel_irq_remap_ops;
extern struct irq_remap_ops amd_iommu_irq_ops;

extern int irq_remapping_enabled;
extern int irq_remap_broken;
extern int disable_irq_remap;
extern int disable_irq_post;
extern int no_x2apic_optout;
extern int disable_sourceid_checking;

int irq_remapping_prepare(void);
int irq_remapping_enable(void);
void irq_remapping_disable(void);
int irq_remapping_reenable(int mode);
int irq_remap_enable_fault_handling(void);
bool irq_remapping_cap(enum irq_remap_cap cap);
struct irq_domain *irq_remapping_get_ir_irq_domain(struct irq_alloc_info *info);
struct irq_domain *irq_remapping_get_irq_domain(struct irq_alloc_info *info);
void panic_if_irq_remap(const char *msg);
void set_irq_remapping_broken(void);
void ir_ack_apic_edge(struct irq_data *data);

/* The boot options' handlers, reached through the early-parameter table. */
int setup_nointremap(char *str);
int setup_irqremap(char *str);

#ifdef __cplusplus
}
#endif
