/*
 * IO-APICs: the register and redirection-entry formats, the registry of
 * IO-APICs with their GSI ranges, the table of interrupt sources found by
 * the firmware, and GSI lookup (arch/x86/kernel/apic/io_apic.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/bitmap.h>
#include <asm/mptable.h>

#define MAX_IO_APICS    128
#define MAX_IRQ_SOURCES 1024
#define MAX_MP_BUSSES   256

/* Register numbers. */
#define IO_APIC_REG_ID      0x00
#define IO_APIC_REG_VERSION 0x01
#define IO_APIC_REG_ARB     0x02
#define IO_APIC_REG_BOOT    0x03
#define IO_APIC_REDIR_LO(pin) (0x10 + 2 * (pin))
#define IO_APIC_REDIR_HI(pin) (0x11 + 2 * (pin))

/* Window layout: index at 0x00, data at 0x10, EOI at 0x40 (version 0x20 on). */
#define IO_APIC_INDEX_OFF 0x00
#define IO_APIC_DATA_OFF  0x10
#define IO_APIC_EOI_OFF   0x40
#define IO_APIC_SLOT_SIZE 1024

#define IO_APIC_ID(reg0)        (((reg0) >> 24) & 0xff)
#define IO_APIC_VERSION(reg1)   ((reg1) & 0xff)
#define IO_APIC_MAX_REDIR(reg1) (((reg1) >> 16) & 0xff)

#define IOAPIC_AUTO   (-1)
#define IOAPIC_EDGE   0
#define IOAPIC_LEVEL  1
#define IOAPIC_MASKED 1
#define IOAPIC_UNMASKED 0
#define IOAPIC_POL_HIGH 0
#define IOAPIC_POL_LOW  1
#define IO_APIC_ENTRY_MASK   0x10000u
#define IO_APIC_ENTRY_IRR    0x4000u

/* Delivery modes. */
enum ioapic_delivery_mode {
	dest_Fixed = 0,
	dest_LowestPrio = 1,
	dest_SMI = 2,
	dest_NMI = 4,
	dest_INIT = 5,
	dest_ExtINT = 7,
};

struct IO_APIC_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1,
	    irr : 1, trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
};
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

struct IR_IO_APIC_route_entry {
	u64 vector : 8, zero : 3, index2 : 1, delivery_status : 1, polarity : 1, irr : 1,
	    trigger : 1, mask : 1, reserved : 31, format : 1, index : 15;
};
static_assert(sizeof(struct IR_IO_APIC_route_entry) == 8);

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct irq_domain;
struct irq_domain_ops;
struct device_node;
struct irq_alloc_info;

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	struct device_node *dev;
};

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

/* Register access; interrupt remapping replaces disable. */
struct x86_io_apic_ops {
	unsigned int (*read)(unsigned int apic, unsigned int reg);
	void (*disable)(void);
};

/* Destination modes of a redirection entry. */
#define IOAPIC_DEST_MODE_PHYSICAL 0
#define IOAPIC_DEST_MODE_LOGICAL  1

/* The firmware's ExtINT route of the 8259 through an IO-APIC (-1: none found). */
struct ioapic_i8259_route {
	int pin;
	int apic;
};

/* mp_map_gsi_to_irq / mp_map_pin_to_irq flags. */
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2

#ifdef __cplusplus
extern "C" {
#endif
extern struct x86_io_apic_ops x86_io_apic_ops;

extern int nr_ioapics;
extern u32 gsi_top;
extern unsigned int ioapic_dynirq_base;
extern int ioapic_initialized;
extern int skip_ioapic_setup;
extern int noioapicquirk;
extern int noioapicreroute;

extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
extern unsigned long io_apic_irqs;

/* Registers. */
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void ioapic_mask_entry(int apic, int pin);
void __eoi_ioapic_pin(int apic, int pin, int vector);
int alloc_ioapic_saved_registers(int idx);

/* Registry. */
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_ioapic_registered(u32 gsi_base);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
int mpc_ioapic_ver(int ioapic_idx);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx);
int mp_ioapic_pin_count(int ioapic_idx);
void mp_save_irq(struct mpc_intsrc *m);
void io_apic_init_mappings(void);
int ioapic_insert_resources(void);

/* Lookup. */
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info);
int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags,
		      struct irq_alloc_info *info);
int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity);
int mp_unregister_ioapic(u32 gsi_base);

/* The local-APIC chip: LINT0 for the timer in virtual-wire mode. */
struct irq_data;
struct irq_chip;
extern struct irq_chip lapic_chip;
void mask_lapic_irq(struct irq_data *data);
void unmask_lapic_irq(struct irq_data *data);
void ack_lapic_irq(struct irq_data *data);

/* Suspend, x2APIC switching, shutdown. */
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void ioapic_resume(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
void clear_IO_APIC(void);
void disable_ioapic_support(void);
void ioapic_zap_locks(void);
int arch_early_ioapic_init(void);

/* Interrupt domains: one per IO-APIC, a child of the vector domain. */
struct irq_domain;
struct irq_domain_ops;
struct cpumask;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;
extern struct irq_chip ioapic_chip;
extern struct irq_chip ioapic_ir_chip;
int mp_irqdomain_create(int ioapic);
int mp_irqdomain_ioapic_idx(struct irq_domain *domain);
int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
		       void *arg);
void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data);
void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data);
void mp_unmap_irq(int irq);

/* Chip operations. */
unsigned int startup_ioapic_irq(struct irq_data *data);
void mask_ioapic_irq(struct irq_data *data);
void unmask_ioapic_irq(struct irq_data *data);
int ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
void ioapic_ack_level(struct irq_data *data);
void ioapic_ir_ack_level(struct irq_data *data);

/* Boot set-up, the timer check and shutdown. */
extern struct ioapic_i8259_route ioapic_i8259;
extern int no_timer_check;
extern int disable_timer_pin_1;
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void setup_ioapic_dest(void);
void disable_IO_APIC(void);
void native_disable_io_apic(void);
int timer_irq_works(void);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
void print_IO_APICs(void);
void io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
#ifdef __cplusplus
}
#endif
