/*
 * IO-APICs at boot and at shutdown: finding where the 8259 reaches an
 * IO-APIC, routing every connected pin, proving that the timer interrupt
 * arrives (falling back step by step to the 8259), spreading the boot-time
 * lines once all CPUs run, handing the machine back to the 8259 at shutdown,
 * and the IO-APIC part of the boot-time controller dump.
 *
 * All of it but setup_ioapic_dest and the shutdown path runs on the boot CPU
 * before any other CPU is started.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqflags.h>
#include <varno/irqnr.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/tsc.h>
#include <asm/x2apic.h>
#include <asm/irq_remapping.h>
#include "io_apic_internal.h"

extern "C" {
constinit struct ioapic_i8259_route ioapic_i8259 = { -1, -1 };
constinit int no_timer_check;
constinit int disable_timer_pin_1;
}

namespace {

/* CMOS real-time clock registers that unlock the ExtINT logic. */
constexpr u8 RTC_FREQ_SELECT = 0x0A;
constexpr u8 RTC_CONTROL = 0x0B;
constexpr u8 RTC_INTR_FLAGS = 0x0C;
constexpr u8 RTC_RATE_SELECT = 0x0F;
constexpr u8 RTC_PIE = 0x40;
constexpr u8 RTC_PF = 0x40;

/*
 * FIXME: not under rtc_lock, which may sleep and so cannot be taken with
 * interrupts off as here; only the boot CPU runs this, before any other
 * CMOS user starts.
 */
u8 cmos_read(u8 reg)
{
	outb(reg, 0x70);
	return inb(0x71);
}

void cmos_write(u8 val, u8 reg)
{
	outb(reg, 0x70);
	outb(val, 0x71);
}

/* The first source of this type for ISA interrupt irq on a non-PCI bus. */
int find_isa_irq_source(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;

		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
		    mp_irqs[i].srcbusirq == irq)
			return i;
	}
	return -1;
}

/*
 * Where the firmware's source of this type for ISA interrupt irq reaches an
 * IO-APIC: the index and the pin, or both -1. A source that names an
 * IO-APIC ID no registered IO-APIC has (the ID may have been replaced at
 * registration), or a pin past that IO-APIC's last entry, is no route: its
 * index or pin must never reach the registers.
 */
void find_isa_irq_route(int irq, int type, int *apic, int *pin)
{
	*pin = find_isa_irq_pin(irq, type);
	*apic = find_isa_irq_apic(irq, type);
	if (*pin < 0 || *apic < 0 || *pin >= ioapics[*apic].nr_registers) {
		*pin = -1;
		*apic = -1;
	}
}

/*
 * Let one ExtINT interrupt pass through the real-time clock's pin: some
 * chipsets deliver ExtINT through LINT0 only after the IO-APIC has once
 * forwarded one.
 */
void unlock_ExtINT_logic(void)
{
	struct IO_APIC_route_entry entry0, entry1;
	u8 save_control, save_freq_select;
	int apic, pin, i;

	find_isa_irq_route(8, mp_INT, &apic, &pin);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}

	entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);

	memset(&entry1, 0, sizeof(entry1));
	entry1.dest_mode = IOAPIC_DEST_MODE_PHYSICAL;
	entry1.mask = IOAPIC_UNMASKED;
	entry1.dest = (u32)hard_smp_processor_id();
	entry1.delivery_mode = dest_ExtINT;
	entry1.polarity = entry0.polarity;
	entry1.trigger = IOAPIC_EDGE;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	save_control = cmos_read(RTC_CONTROL);
	save_freq_select = cmos_read(RTC_FREQ_SELECT);
	cmos_write((u8)((save_freq_select & ~RTC_RATE_SELECT) | 0x6), RTC_FREQ_SELECT);
	cmos_write((u8)(save_control | RTC_PIE), RTC_CONTROL);

	i = 100;
	while (i-- > 0) {
		mdelay(10);
		if ((cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}

	cmos_write(save_control, RTC_CONTROL);
	cmos_write(save_freq_select, RTC_FREQ_SELECT);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
	ioapic_write_entry(apic, pin, entry0);
}

/* Replace (oldapic, oldpin) in the line's pin list, or append the new pair. */
void replace_pin_at_irq_node(struct mp_chip_data *data, int node, int oldapic, int oldpin,
			     int newapic, int newpin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	if (__add_pin_to_irq_node(data, node, newapic, newpin))
		panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

/* Timer through the local APIC's LINT0 in fixed mode. */
void lapic_register_intr(int irq)
{
	irq_clear_status_flags((unsigned int)irq, IRQ_LEVEL);
	irq_set_chip_and_handler_name((unsigned int)irq, &lapic_chip, handle_edge_irq, "edge");
}

void reprogram_irq(struct irq_data *irq_data)
{
	irq_domain_deactivate_irq(irq_data);
	irq_domain_activate_irq(irq_data);
}

/*
 * Prove that interrupt 0 arrives, trying in turn the IO-APIC pin the
 * firmware names, the IO-APIC pin carrying the 8259, the local APIC's
 * LINT0 as a fixed interrupt, and the 8259 through LINT0 as ExtINT.
 */
void check_timer(void)
{
	struct irq_data *irq_data = irq_get_irq_data(0);
	struct mp_chip_data *data;
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	int node = cpu_to_node(0);
	int apic1, pin1, apic2, pin2;
	unsigned long flags;
	int no_pin1 = 0;
	u8 vector = cfg ? cfg->vector : (u8)ISA_IRQ_VECTOR(0);

	local_irq_save(flags);

	/* Get the 8259 out of the way: its auto-EOI mode needs no acknowledge. */
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	find_isa_irq_route(0, mp_INT, &apic1, &pin1);
	pin2 = ioapic_i8259.pin;
	apic2 = ioapic_i8259.apic;

	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", vector, apic1, pin1,
		apic2, pin2);

	/*
	 * No firmware pin for the timer: when the 8259 reaches an IO-APIC, the
	 * timer may still work through the 8259's pin treated as pin1.
	 */
	if (pin1 == -1) {
		panic_if_irq_remap("BIOS bug: timer not connected to IO-APIC");
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = 1;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			if (ioapics[apic1].irqdomain) {
				struct irq_alloc_info info;

				mutex_lock(&ioapic_mutex);
				ioapic_set_alloc_attr(&info, NUMA_NO_NODE, IOAPIC_EDGE, IOAPIC_POL_HIGH);
				info.ioapic_id = mpc_ioapic_id(apic1);
				info.ioapic_pin = pin1;
				ioapic_alloc_isa_irq(apic1, 0, pin1, &info);
				mutex_unlock(&ioapic_mutex);
			}
		} else {
			/* An edge line is unmasked already; a level one is not. */
			int idx = find_irq_entry(apic1, pin1, mp_INT);

			if (idx != -1 && irq_trigger(idx) && irq_get_chip(0) == &ioapic_chip)
				unmask_ioapic_irq(irq_data);
		}
		reprogram_irq(irq_data);
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, (unsigned int)pin1);
			goto out;
		}
		panic_if_irq_remap("timer doesn't work through Interrupt-remapped IO-APIC");
		local_irq_disable();
		clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
		if (!no_pin1)
			pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
		pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
		if (irq_get_chip(0) == &ioapic_chip) {
			data = static_cast<struct mp_chip_data *>(irq_data->chip_data);
			replace_pin_at_irq_node(data, node, apic1, pin1, apic2, pin2);
			reprogram_irq(irq_data);
		}
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			pr_info("....... works.\n");
			goto out;
		}
		local_irq_disable();
		legacy_pic->mask(0);
		clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
		pr_info("....... failed.\n");
	}

	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | vector);
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | vector);
	pr_info("..... failed.\n");

	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	local_irq_disable();
	pr_info("..... failed :(.\n");
	if (x2apic_enabled())
		pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
			"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  "
	      "Then try booting with the 'noapic' option.\n");
out:
	local_irq_restore(flags);
}

/* Route every connected pin: IO-APIC 0 allocates, the others only look up. */
void setup_IO_APIC_irqs(void)
{
	int ioapic, pin, idx;

	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");
	for_each_ioapic_pin(ioapic, pin) {
		idx = find_irq_entry(ioapic, pin, mp_INT);
		if (idx < 0)
			apic_printk(APIC_VERBOSE, KERN_DEBUG " apic %d pin %d not connected\n",
				    mpc_ioapic_id(ioapic), pin);
		else
			pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
	}
}

/* Lines the IO-APIC would serve but that got no vector go back or nowhere. */
void ioapic_release_unrouted(void)
{
	struct irq_desc *desc;
	unsigned int irq;

	for_each_irq_desc(irq, desc) {
		if (!desc || !io_apic_serves((int)irq))
			continue;
		struct irq_cfg *cfg = irq_cfg(irq);
		if (!cfg || cfg->vector)
			continue;
		if (irq < (unsigned int)nr_legacy_irqs())
			legacy_pic->make_irq(irq);
		else
			irq_set_chip(irq, &no_irq_chip);
	}
}

bool mp_init_irq_at_boot(int ioapic, int irq)
{
	if (!nr_legacy_irqs())
		return false;
	return ioapic == 0 || (irq >= 0 && irq < nr_legacy_irqs());
}

int __init notimercheck(char *s)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

int __init disable_timer_pin_setup(char *arg)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

} // namespace

extern "C" {

int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_source(irq, type);

	return i < 0 ? -1 : mp_irqs[i].dstirq;
}

int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_source(irq, type);
	int ioapic_idx;

	if (i < 0)
		return -1;
	for_each_ioapic(ioapic_idx) {
		if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic)
			return ioapic_idx;
	}
	return -1;
}

int timer_irq_works(void)
{
	unsigned long t1, flags;

	if (no_timer_check)
		return 1;

	t1 = jiffies;
	local_save_flags(flags);
	local_irq_enable();
	/*
	 * Ten ticks at 250 Hz: at least five must arrive. The window is timed
	 * on the TSC when its rate is known, so that a wrong "lpj=" cannot
	 * shorten it and fail a working timer; the fifth tick decides it
	 * early.
	 */
	if (boot_cpu_has(X86_FEATURE_TSC) && tsc_khz) {
		u64 start = rdtsc();
		u64 window = (u64)tsc_khz * ((10 * 1000) / HZ);

		while (rdtsc() - start < window && !time_after(jiffies, t1 + 4))
			cpu_relax();
	} else {
		mdelay((10 * 1000) / HZ);
	}
	local_irq_restore(flags);

	return time_after(jiffies, t1 + 4) ? 1 : 0;
}

void enable_IO_APIC(void)
{
	int i8259_apic, i8259_pin;
	int apic, pin;

	if (skip_ioapic_setup)
		nr_ioapics = 0;

	if (!nr_legacy_irqs() || !nr_ioapics)
		return;

	for_each_ioapic_pin(apic, pin) {
		/* The firmware left the 8259's route unmasked as ExtINT. */
		struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);

		if (entry.mask == IOAPIC_UNMASKED && entry.delivery_mode == dest_ExtINT) {
			ioapic_i8259.apic = apic;
			ioapic_i8259.pin = pin;
			goto found_i8259;
		}
	}
found_i8259:
	find_isa_irq_route(0, mp_ExtINT, &i8259_apic, &i8259_pin);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if (ioapic_i8259.pin >= 0 && i8259_pin >= 0 &&
	    (ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin))
		pr_warn("ExtINT in hardware and MP table differ\n");

	/* Nothing the firmware left in the entries is trusted. */
	clear_IO_APIC();
}

void setup_IO_APIC(void)
{
	int ioapic;

	if (skip_ioapic_setup || !nr_ioapics)
		return;

	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << PIC_CASCADE_IR) : ~0UL;

	apic_printk(APIC_VERBOSE, "ENABLING IO-APIC IRQs\n");
	for_each_ioapic(ioapic)
		BUG_ON(mp_irqdomain_create(ioapic));

	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	ioapic_release_unrouted();

	/* The legacy timer interrupt already runs the tick: the check watches jiffies move. */
	if (nr_legacy_irqs())
		check_timer();

	ioapic_initialized = 1;
}

void setup_ioapic_dest(void)
{
	int pin, ioapic, irq, irq_entry;
	const struct cpumask *mask;
	struct irq_desc *desc;
	struct irq_data *idata;
	struct irq_chip *chip;

	if (skip_ioapic_setup == 1)
		return;

	for_each_ioapic_pin(ioapic, pin) {
		irq_entry = find_irq_entry(ioapic, pin, mp_INT);
		if (irq_entry == -1)
			continue;

		irq = pin_2_irq(irq_entry, ioapic, pin, 0);
		if (irq < 0 || !mp_init_irq_at_boot(ioapic, irq))
			continue;

		desc = irq_to_desc((unsigned int)irq);
		if (!desc)
			continue;
		RawSpinLockIrq guard(desc->lock);
		idata = irq_desc_get_irq_data(desc);
		/* A line that may not be balanced, or was placed on purpose, stays put. */
		if (!irqd_can_balance(idata) || irqd_affinity_was_set(idata))
			mask = irq_data_get_affinity_mask(idata);
		else
			mask = apic->target_cpus();
		chip = irq_data_get_irq_chip(idata);
		if (chip && chip->irq_set_affinity)
			chip->irq_set_affinity(idata, mask, false);
	}
}

void native_disable_io_apic(void)
{
	/* Legacy interrupts keep reaching this CPU through the 8259's pin. */
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry;

		memset(&entry, 0, sizeof(entry));
		entry.mask = IOAPIC_UNMASKED;
		entry.trigger = IOAPIC_EDGE;
		entry.polarity = IOAPIC_POL_HIGH;
		entry.dest_mode = IOAPIC_DEST_MODE_PHYSICAL;
		entry.delivery_mode = dest_ExtINT;
		entry.dest = read_apic_id();
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}

	if (boot_cpu_has(X86_FEATURE_APIC) || apic_from_smp_config())
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void disable_IO_APIC(void)
{
	clear_IO_APIC();
	if (!nr_legacy_irqs())
		return;
	x86_io_apic_ops.disable();
}

void io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
	char buf[256];

	printk(KERN_DEBUG "IOAPIC %u:\n", apic);
	for (unsigned int i = 0; i <= nr_entries; i++) {
		struct IO_APIC_route_entry entry = ioapic_read_entry((int)apic, (int)i);

		snprintf(buf, sizeof(buf), " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", i,
			 entry.mask == IOAPIC_MASKED ? "disabled" : "enabled ",
			 entry.trigger == IOAPIC_LEVEL ? "level" : "edge ",
			 entry.polarity == IOAPIC_POL_LOW ? "low " : "high", entry.vector, entry.irr,
			 entry.delivery_status);

		struct IR_IO_APIC_route_entry ir;
		static_assert(sizeof(ir) == sizeof(entry));
		memcpy(&ir, &entry, sizeof(ir));
		if (ir.format)
			printk(KERN_DEBUG "%s, remapped, I(%04X),  Z(%X)\n", buf,
			       (unsigned int)((ir.index2 << 15) | ir.index), (unsigned int)ir.zero);
		else
			printk(KERN_DEBUG "%s, %s, D(%02X), M(%1d)\n", buf,
			       entry.dest_mode == IOAPIC_DEST_MODE_LOGICAL ? "logical " : "physical",
			       entry.dest, entry.delivery_mode);
	}
}

void print_IO_APICs(void)
{
	struct irq_desc *desc;
	unsigned int irq;
	int ioapic_idx;

	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for_each_ioapic(ioapic_idx)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(ioapic_idx),
		       ioapics[ioapic_idx].nr_registers);

	printk(KERN_INFO "testing the IO APIC.......................\n");
	for_each_ioapic(ioapic_idx) {
		u32 reg_00, reg_01, reg_02 = 0, reg_03 = 0;
		unsigned long flags;

		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg_00 = io_apic_read((unsigned int)ioapic_idx, IO_APIC_REG_ID);
		reg_01 = io_apic_read((unsigned int)ioapic_idx, IO_APIC_REG_VERSION);
		if (IO_APIC_VERSION(reg_01) >= 0x10)
			reg_02 = io_apic_read((unsigned int)ioapic_idx, IO_APIC_REG_ARB);
		if (IO_APIC_VERSION(reg_01) >= 0x20)
			reg_03 = io_apic_read((unsigned int)ioapic_idx, IO_APIC_REG_BOOT);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);

		printk(KERN_DEBUG "IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
		printk(KERN_DEBUG ".... register #00: %08X\n", reg_00);
		printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", IO_APIC_ID(reg_00));
		printk(KERN_DEBUG ".......    : Delivery Type: %X\n", (reg_00 >> 15) & 1);
		printk(KERN_DEBUG ".......    : LTS          : %X\n", (reg_00 >> 14) & 1);

		printk(KERN_DEBUG ".... register #01: %08X\n", reg_01);
		printk(KERN_DEBUG ".......     : max redirection entries: %02X\n",
		       IO_APIC_MAX_REDIR(reg_01));
		printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (reg_01 >> 15) & 1);
		printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", IO_APIC_VERSION(reg_01));

		/* Some IO-APICs answer register 2 and 3 with register 1. */
		if (IO_APIC_VERSION(reg_01) >= 0x10 && reg_02 != reg_01) {
			printk(KERN_DEBUG ".... register #02: %08X\n", reg_02);
			printk(KERN_DEBUG ".......     : arbitration: %02X\n", (reg_02 >> 24) & 0xf);
		}
		if (IO_APIC_VERSION(reg_01) >= 0x20 && reg_03 != reg_02 && reg_03 != reg_01) {
			printk(KERN_DEBUG ".... register #03: %08X\n", reg_03);
			printk(KERN_DEBUG ".......     : Boot DT    : %X\n", reg_03 & 1);
		}

		printk(KERN_DEBUG ".... IRQ redirection table:\n");
		io_apic_print_entries((unsigned int)ioapic_idx, IO_APIC_MAX_REDIR(reg_01));
	}

	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for_each_irq_desc(irq, desc) {
		if (!desc)
			continue;
		struct irq_data *idata = irq_desc_get_irq_data(desc);
		struct irq_chip *chip = irq_data_get_irq_chip(idata);
		if (chip != &ioapic_chip && chip != &ioapic_ir_chip)
			continue;
		struct mp_chip_data *data = static_cast<struct mp_chip_data *>(idata->chip_data);
		if (!data || list_empty(&data->irq_2_pin))
			continue;
		struct irq_pin_list *entry;

		printk(KERN_DEBUG "IRQ%d ", irq);
		for_each_irq_pin(entry, data->irq_2_pin)
			pr_cont("-> %d:%d", entry->apic, entry->pin);
		pr_cont("\n");
	}

	printk(KERN_INFO ".................................... done.\n");
}

} // extern "C"
