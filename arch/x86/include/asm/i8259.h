/*
 * The two cascaded 8259A interrupt controllers of the PC and the legacy-PIC
 * operations table (arch/x86/kernel/i8259.cpp).
 *
 * Everything outside the driver goes through `legacy_pic`, which is switched
 * to a table of no-ops when no 8259 answers at boot, so callers never have
 * to ask whether the hardware exists.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

struct irq_chip;
struct irq_data;

/* Ports of the master and slave controllers and of the trigger registers. */
#define PIC_MASTER_CMD   0x20
#define PIC_MASTER_IMR   0x21
#define PIC_MASTER_ISR   PIC_MASTER_CMD
#define PIC_MASTER_POLL  PIC_MASTER_ISR
#define PIC_MASTER_OCW3  PIC_MASTER_ISR
#define PIC_SLAVE_CMD    0xa0
#define PIC_SLAVE_IMR    0xa1
#define PIC_ELCR1        0x4d0
#define PIC_ELCR2        0x4d1

/* The slave hangs off master input 2. */
#define PIC_CASCADE_IR   2
#define MASTER_ICW4_DEFAULT 0x01
#define SLAVE_ICW4_DEFAULT  0x01
#define PIC_ICW4_AEOI       2

/* OCW3 values selecting what a read of the command port returns. */
#define PIC_OCW3_READ_IRR 0x0a
#define PIC_OCW3_READ_ISR 0x0b

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct irq_chip i8259A_chip;

/* Bits 0-7 mirror the master's mask register, bits 8-15 the slave's. */
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;
extern raw_spinlock_t i8259A_lock;

void init_8259A(int auto_eoi);
int probe_8259A(void);
void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
void mask_and_ack_8259A(struct irq_data *data);
void mask_8259A(void);
void unmask_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);

int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
int i8259A_init_ops(void);

#ifdef __cplusplus
}
#endif

static inline u8 cached_master_mask(void)
{
	return (u8)(cached_irq_mask & 0xff);
}

static inline u8 cached_slave_mask(void)
{
	return (u8)((cached_irq_mask >> 8) & 0xff);
}

static inline int nr_legacy_irqs(void)
{
	return legacy_pic->nr_legacy_irqs;
}
