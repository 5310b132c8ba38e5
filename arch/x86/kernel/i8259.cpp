/*
 * The PC's two cascaded 8259A interrupt controllers.
 *
 * The mask registers are written only from cached_irq_mask, so a mask can be
 * changed without reading the (slow) controller and the cache always tells
 * what the hardware holds. Every port access happens under i8259A_lock: the
 * command port's meaning depends on the previous OCW3, so a read of the
 * in-service register must not interleave with another CPU's request-register
 * read.
 */
#include <varno/pm.h>
#include <varno/types.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/interrupt.h>
#include <varno/delay.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>

extern "C" {

constinit unsigned int cached_irq_mask = 0xffff;
constinit int i8259A_auto_eoi;
constinit DEFINE_RAW_SPINLOCK(i8259A_lock);

}

namespace {

/* Interrupts already reported as spurious: each is reported once. */
constinit unsigned int spurious_irq_mask;
/* ELCR as saved at suspend: interrupts 0-7, then 8-15. */
constinit u8 irq_trigger[2];

/* Write the half of the cache that holds irq to its controller. */
void write_cached_half(unsigned int irq)
{
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

/*
 * Read the in-service bit of irq: OCW3 selects the ISR for one read of the
 * command port, then the request register becomes the default again.
 */
bool irq_in_service(unsigned int irq)
{
	unsigned int mask = 1u << (irq & 7);
	u16 cmd = (irq & 8) ? PIC_SLAVE_CMD : PIC_MASTER_CMD;

	outb(PIC_OCW3_READ_ISR, cmd);
	bool in_service = inb(cmd) & mask;
	outb(PIC_OCW3_READ_IRR, cmd);
	return in_service;
}

void legacy_pic_noop(void) {}
void legacy_pic_uint_noop(unsigned int) {}
void legacy_pic_int_noop(int) {}
int legacy_pic_irq_pending_noop(unsigned int) { return 0; }
int legacy_pic_probe(void) { return 0; }

} // namespace

extern "C" {

void mask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSave guard(i8259A_lock);
	cached_irq_mask |= 1u << irq;
	write_cached_half(irq);
}

void unmask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSave guard(i8259A_lock);
	cached_irq_mask &= ~(1u << irq);
	write_cached_half(irq);
}

void disable_8259A_irq(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

void enable_8259A_irq(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

/*
 * Mask the interrupt and send a specific EOI. An interrupt that arrives while
 * its mask bit is already set is either a real one that raced with the mask
 * (it is then in service) or a glitch the 8259 reports on its lowest-priority
 * input; both get the EOI so the controller is never left stuck.
 */
void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int m = 1u << irq;

	RawSpinLockIrqSave guard(i8259A_lock);
	if (cached_irq_mask & m) {
		if (!irq_in_service(irq)) {
			if (!(spurious_irq_mask & m)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= m;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= m;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR);	/* settles the slave before the mask write */
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb((u8)(0x60 + (irq & 7)), PIC_SLAVE_CMD);
		outb((u8)(0x60 + PIC_CASCADE_IR), PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb((u8)(0x60 + irq), PIC_MASTER_CMD);
	}
}

constinit struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};

void mask_8259A(void)
{
	RawSpinLockIrqSave guard(i8259A_lock);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

void unmask_8259A(void)
{
	RawSpinLockIrqSave guard(i8259A_lock);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	int ret;

	RawSpinLockIrqSave guard(i8259A_lock);
	if (irq < 8)
		ret = inb(PIC_MASTER_CMD) & mask;
	else
		ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
	return ret;
}

/* Give a legacy interrupt back to the 8259 (from the IO-APIC). */
void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	enable_irq(irq);
}

void init_8259A(int auto_eoi)
{
	i8259A_auto_eoi = auto_eoi;

	RawSpinLockIrqSave guard(i8259A_lock);

	outb(0xff, PIC_MASTER_IMR);

	/* ICW1: edge triggered, cascade, ICW4 follows. */
	outb_p(0x11, PIC_MASTER_CMD);
	udelay(2);
	/* ICW2: master inputs 0-7 at vectors 0x30-0x37. */
	outb_p(0x30, PIC_MASTER_IMR);
	udelay(2);
	/* ICW3: the slave on input 2. */
	outb_p(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	udelay(2);
	/* ICW4: 8086 mode, automatic or normal EOI. */
	outb_p(auto_eoi ? MASTER_ICW4_DEFAULT | PIC_ICW4_AEOI : MASTER_ICW4_DEFAULT, PIC_MASTER_IMR);
	udelay(2);

	outb_p(0x11, PIC_SLAVE_CMD);
	udelay(2);
	outb_p(0x38, PIC_SLAVE_IMR);	/* slave inputs at vectors 0x38-0x3f */
	udelay(2);
	outb_p(PIC_CASCADE_IR, PIC_SLAVE_IMR);	/* the slave's identity */
	udelay(2);
	outb_p(SLAVE_ICW4_DEFAULT, PIC_SLAVE_IMR);	/* never auto-EOI */
	udelay(2);

	/*
	 * In auto-EOI mode the controller ends each interrupt by itself: an EOI
	 * from the acknowledge would end whatever else is in service.
	 */
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);	/* let the controllers settle */

	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

/*
 * A missing 8259 reads back the open bus (0xff) or garbage: only a real mask
 * register returns what was written.
 */
int probe_8259A(void)
{
	u8 probe_val = (u8)~(1u << PIC_CASCADE_IR);
	u8 new_val;

	RawSpinLockIrqSave guard(i8259A_lock);
	outb(0xff, PIC_SLAVE_IMR);
	outb(probe_val, PIC_MASTER_IMR);
	new_val = inb(PIC_MASTER_IMR);
	if (new_val != probe_val) {
		printk(KERN_INFO "Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	return nr_legacy_irqs();
}

int i8259A_suspend(void)
{
	/*
	 * The timer, keyboard, cascade, RTC and FPU inputs (0, 1, 2, 8, 13) are
	 * edge-only on every chipset: never restore them as level.
	 */
	irq_trigger[0] = (u8)(inb(PIC_ELCR1) & 0xf8);
	irq_trigger[1] = (u8)(inb(PIC_ELCR2) & 0xde);
	return 0;
}

/* Runs with the other CPUs stopped: no lock. */
void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], PIC_ELCR1);
	outb(irq_trigger[1], PIC_ELCR2);
}

/* Runs with the other CPUs stopped: no lock. */
void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

constinit struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

constinit struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

constinit struct legacy_pic *legacy_pic = &default_legacy_pic;

static struct syscore_ops i8259_syscore_ops = {
	.suspend = i8259A_suspend,
	.resume = i8259A_resume,
	.shutdown = i8259A_shutdown,
};

/* Only the real 8259 is saved, restored and masked at shutdown. */
int __init i8259A_init_ops(void)
{
	if (legacy_pic == &default_legacy_pic)
		register_syscore_ops(&i8259_syscore_ops);
	return 0;
}
device_initcall(i8259A_init_ops);


}
