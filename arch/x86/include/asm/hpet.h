/*
 * The High Precision Event Timer: register layout, the driver's state and
 * its entry points (clock source, legacy clock event, RTC emulation).
 */
#pragma once

#include <varno/types.h>
#include <varno/irqreturn.h>

/* Register offsets from the mapped base; all accesses are 32 bits wide. */
#define HPET_MMAP_SIZE		1024

#define HPET_ID			0x000
#define HPET_PERIOD		0x004
#define HPET_CFG		0x010
#define HPET_STATUS		0x020
#define HPET_COUNTER		0x0f0

#define HPET_Tn_CFG(n)		(0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n)		(0x108 + 0x20 * (n))
#define HPET_Tn_ROUTE(n)	(0x110 + 0x20 * (n))

#define HPET_T0_CFG		0x100
#define HPET_T0_CMP		0x108
#define HPET_T0_ROUTE		0x110
#define HPET_T1_CFG		0x120
#define HPET_T1_CMP		0x128
#define HPET_T1_ROUTE		0x130
#define HPET_T2_CFG		0x140
#define HPET_T2_CMP		0x148
#define HPET_T2_ROUTE		0x150

/* Capabilities and ID register. */
#define HPET_ID_REV		0x000000ff
#define HPET_ID_NUMBER		0x00001f00
#define HPET_ID_64BIT		0x00002000
#define HPET_ID_LEGSUP		0x00008000
#define HPET_ID_VENDOR		0xffff0000
#define HPET_ID_NUMBER_SHIFT	8
#define HPET_ID_VENDOR_SHIFT	16

/* General configuration register. */
#define HPET_CFG_ENABLE		0x001
#define HPET_CFG_LEGACY		0x002
#define HPET_LEGACY_8254	2
#define HPET_LEGACY_RTC		8

/* Channel configuration register. */
#define HPET_TN_LEVEL		0x0002
#define HPET_TN_ENABLE		0x0004
#define HPET_TN_PERIODIC	0x0008
#define HPET_TN_PERIODIC_CAP	0x0010
#define HPET_TN_64BIT_CAP	0x0020
#define HPET_TN_SETVAL		0x0040
#define HPET_TN_32BIT		0x0100
#define HPET_TN_ROUTE		0x3e00
#define HPET_TN_FSB		0x4000
#define HPET_TN_FSB_CAP		0x8000
#define HPET_TN_ROUTE_SHIFT	9

/* Acceptable counter periods in femtoseconds, inclusive. */
#define HPET_MIN_PERIOD		100000UL
#define HPET_MAX_PERIOD		100000000UL
#define FSEC_PER_SEC		1000000000000000ULL

/* An event closer than this many ticks may be missed. */
#define HPET_MIN_CYCLES		128
#define HPET_MIN_PROG_DELTA	(HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1))

/* hpet_dev flags. */
#define HPET_DEV_USED_BIT	2
#define HPET_DEV_USED		(1 << HPET_DEV_USED_BIT)
#define HPET_DEV_VALID		0x8
#define HPET_DEV_FSB_CAP	0x1000
#define HPET_DEV_PERI_CAP	0x2000

#include <varno/clockchips.h>
#include <varno/percpu.h>

struct msi_msg;
struct irq_data;
struct irq_chip;
struct irq_domain;

/* A channel that serves one CPU as its clock event device, signalling by MSI. */
struct hpet_dev {
	struct clock_event_device evt;
	unsigned int num;	/* channel number */
	int cpu;		/* CPU served */
	unsigned int irq;
	unsigned int flags;	/* HPET_DEV_* */
	char name[10];		/* "hpet%d" */
};

typedef void (*rtc_irq_handler)(int interrupt, void *cookie);

extern "C" {

extern unsigned long hpet_address;
extern void *hpet_virt_address;
extern bool boot_hpet_disable;
extern u8 hpet_blockid;
extern int hpet_force_user;
extern u8 hpet_msi_disable;
/* An HPET a PCI chipset fix-up found or switched on (arch/x86/kernel/quirks.cpp); 0: none. */
extern unsigned long force_hpet_address;
extern int force_hpet_resume_type;
void force_hpet_resume(void);
extern bool hpet_verbose;
extern bool hpet_legacy_int_enabled;
extern unsigned long hpet_freq;
extern struct clock_event_device hpet_clockevent;

int is_hpet_enabled(void);
int hpet_enable(void);
void hpet_disable(void);
unsigned int hpet_readl(unsigned int a);
void hpet_writel(unsigned int d, unsigned int a);
int hpet_late_init(void);

/* The per-CPU MSI channels. */
extern struct hpet_dev *hpet_devs;
extern unsigned int hpet_num_timers;
extern struct irq_domain *hpet_domain;
/* The channel serving each CPU, or none. */
DECLARE_PER_CPU(struct hpet_dev *, cpu_hpet_dev);
void hpet_msi_unmask(struct irq_data *data);
void hpet_msi_mask(struct irq_data *data);
void hpet_msi_write(struct hpet_dev *hdev, struct msi_msg *msg);
void hpet_msi_read(struct hpet_dev *hdev, struct msi_msg *msg);
irqreturn_t hpet_interrupt_handler(int irq, void *data);

/* The x86 MSI side (arch/x86/kernel/apic/msi.cpp). */
extern struct irq_chip hpet_msi_controller;
struct irq_domain *hpet_create_irq_domain(int hpet_id);
int hpet_assign_irq(struct irq_domain *domain, struct hpet_dev *dev, int dev_num);
void irq_msi_compose_msg(struct irq_data *data, struct msi_msg *msg);


/* Emulation of the CMOS clock's interrupts on channel 1, for the RTC driver. */
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_timer_init(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
int hpet_register_irq_handler(rtc_irq_handler handler);
void hpet_unregister_irq_handler(rtc_irq_handler handler);

} // extern "C"
