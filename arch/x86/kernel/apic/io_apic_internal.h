/*
 * What the IO-APIC files share among themselves: the registry slots, the
 * locked register primitives of io_apic.cpp, the per-line chip data of the
 * interrupt domains (io_apic_domain.cpp) and the source-table lookups the
 * boot set-up (io_apic_boot.cpp) needs. Nothing outside these files uses it.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <asm/io_apic.h>

struct resource;
struct irq_domain;
struct irq_data;
struct irq_alloc_info;

struct ioapic {
	/* Number of redirection entries; 0 marks a free slot. */
	int nr_registers;
	struct IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	struct irq_domain *irqdomain;
	struct resource *iomem_res;
};

extern struct ioapic ioapics[MAX_IO_APICS];

#define for_each_ioapic(idx)                                                       \
	for ((idx) = 0; (idx) < nr_ioapics; (idx)++)                               \
		if (!ioapics[(idx)].nr_registers)                                  \
			continue;                                                  \
		else

#define for_each_ioapic_reverse(idx)                                               \
	for ((idx) = nr_ioapics - 1; (idx) >= 0; (idx)--)                          \
		if (!ioapics[(idx)].nr_registers)                                  \
			continue;                                                  \
		else

#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)

#define for_each_ioapic_pin(idx, pin)                                              \
	for_each_ioapic((idx))                                                     \
		for_each_pin((idx), (pin))

/* One pin a line is wired to; a line may reach several (apic, pin) pairs. */
struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

/* The IO-APIC domain's chip data of one line. */
struct mp_chip_data {
	struct list_head irq_2_pin;
	struct IO_APIC_route_entry entry;	/* as last programmed */
	int trigger;
	int polarity;
	u32 count;				/* users that mapped the line */
	bool isa_irq;				/* a legacy ISA line: never unmapped */
};

#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), list)

/* Register primitives (io_apic.cpp); all but the locked_ ones need ioapic_lock held. */
unsigned int io_apic_read(unsigned int apic, unsigned int reg);
void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
/* A read of the data register: the preceding write has reached the IO-APIC. */
void io_apic_sync(unsigned int apic);

/* Interrupt-source lookups (io_apic.cpp). */
int find_irq_entry(int ioapic_idx, int pin, int type);
int irq_trigger(int idx);
int irq_polarity(int idx);

/* A legacy line the IO-APIC serves (every other line it serves anyway). */
bool io_apic_serves(int irq);

/* Domain side (io_apic_domain.cpp), used by the registry and the boot set-up. */
int ioapic_map_pin(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
		   struct irq_alloc_info *info);
bool ioapic_pin_in_use(int ioapic, int pin);
/* Allocate ISA number irq on (ioapic, pin); caller holds ioapic_mutex. */
int ioapic_alloc_isa_irq(int ioapic, int irq, int pin, struct irq_alloc_info *info);
void ioapic_remove_domain(int ioapic);
int __add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin);

/* Locks (io_apic.cpp): every register access; mapping and unmapping. */
#include <varno/spinlock.h>
#include <varno/mutex.h>
extern "C" {
extern raw_spinlock_t ioapic_lock;
extern struct mutex ioapic_mutex;
}
