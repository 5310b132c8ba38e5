/*
 * IO-APICs on the running kernel: the boot-time routing of the legacy lines,
 * the timer (PIT) and the real-time clock delivering through their IO-APIC
 * pins to requested handlers, masking a pin, and mapping, using and
 * unmapping a GSI. With "noapic" the legacy lines stay on the 8259.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqflags.h>
#include <varno/numa.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/mptable.h>

namespace {

bool ioapic_active(void)
{
	return !skip_ioapic_setup && nr_ioapics > 0 && ioapic_initialized;
}

#define NEED_IOAPIC(t)                                                             \
	do {                                                                       \
		if (!ioapic_active())                                              \
			KTEST_SKIP(t, "no IO-APIC in service");                    \
		if (irqs_disabled())                                               \
			KTEST_SKIP(t, "interrupts are off");                       \
	} while (0)

/* The IO-APIC pin the firmware gives an ISA line, or false. */
bool isa_route(int isa_irq, int *apic, int *pin)
{
	*pin = find_isa_irq_pin(isa_irq, mp_INT);
	*apic = find_isa_irq_apic(isa_irq, mp_INT);
	return *pin >= 0 && *apic >= 0;
}

int wait_for(volatile int *count, int target, int max_ms)
{
	for (int ms = 0; ms < max_ms && *count < target; ms++)
		mdelay(1);
	return *count;
}

irqreturn_t count_irq(int irq, void *dev)
{
	volatile int *count = static_cast<volatile int *>(dev);
	*count = *count + 1;
	return IRQ_HANDLED;
}

/* Channel 0 of the 8254: mode and divisor of 1.193182 MHz. */
void pit_program(u8 mode, u16 divisor)
{
	outb(mode, 0x43);
	outb((u8)(divisor & 0xff), 0x40);
	outb((u8)(divisor >> 8), 0x40);
}

void pit_restore(void)
{
	pit_program(0x36, 0); /* the firmware's 18.2 Hz square wave */
}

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

void legacy_lines_routed(struct ktest *t)
{
	NEED_IOAPIC(t);
	/* The timer is wherever its check left it (timer_check_left_state). */
	for (int irq = 1; irq < nr_legacy_irqs(); irq++) {
		int apic, pin;

		if (!isa_route(irq, &apic, &pin))
			continue;
		struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
		KTEST_ASSERT(t, cfg);
		KTEST_EXPECT(t, cfg->vector);
		KTEST_EXPECT(t, irq_get_chip((unsigned int)irq) == &ioapic_chip);
		/*
		 * A pin reaches the IO-APIC only once its line is requested; once the
		 * secondary processors are up, the final destinations are written from
		 * each line's stored entry, which leaves an edge line unmasked on its
		 * own vector (the IRQ core masks it if it fires unrequested).
		 */
		if (!irq_has_action((unsigned int)irq)) {
			struct IO_APIC_route_entry e = ioapic_read_entry(apic, pin);
			KTEST_EXPECT(t, e.mask || (!e.trigger && e.vector == cfg->vector));
		}
		/* The 8259 no longer delivers it. */
		KTEST_EXPECT(t, cached_irq_mask & (1u << irq));
	}
	KTEST_EXPECT(t, !(io_apic_irqs & (1UL << PIC_CASCADE_IR)));
}

/*
 * Each route the timer check can end on leaves LINT0 and the 8259 in its
 * own state: an IO-APIC pin (LINT0 masked ExtINT, the 8259 in auto-EOI),
 * LINT0 as a fixed interrupt (the 8259 still in auto-EOI), or the 8259
 * through LINT0 as ExtINT (the 8259 in normal mode).
 */
void timer_check_left_state(struct ktest *t)
{
	NEED_IOAPIC(t);
	struct irq_cfg *cfg = irq_cfg(0);
	KTEST_ASSERT(t, cfg);
	const struct {
		struct irq_chip *chip;
		u32 lvt0, lvt0_bits;
		int auto_eoi;
	} routes[] = {
		{ &ioapic_chip, APIC_LVT_MASKED | APIC_DM_EXTINT, APIC_LVT_MASKED | APIC_MODE_MASK, 1 },
		/* Unmasked while the timer's handler stays installed. */
		{ &lapic_chip, (irq_has_action(0) ? 0 : APIC_LVT_MASKED) | APIC_DM_FIXED | cfg->vector,
		  APIC_LVT_MASKED | APIC_MODE_MASK | APIC_VECTOR_MASK, 1 },
		{ &i8259A_chip, APIC_DM_EXTINT, APIC_LVT_MASKED | APIC_MODE_MASK, 0 },
	};
	bool found = false;

	for (const auto &r : routes) {
		if (irq_get_chip(0) != r.chip)
			continue;
		found = true;
		KTEST_EXPECT_EQ(t, apic_read(APIC_LVT0) & r.lvt0_bits, r.lvt0);
		KTEST_EXPECT_EQ(t, i8259A_auto_eoi, r.auto_eoi);
	}
	KTEST_EXPECT(t, found);
	/* The 8259's ExtINT route is not left open in the IO-APIC. */
	if (ioapic_i8259.pin >= 0)
		KTEST_EXPECT(t, ioapic_read_entry(ioapic_i8259.apic, ioapic_i8259.pin).mask);
}

volatile int pit_ticks;

/*
 * The timer delivers to a requested handler on whichever route the timer
 * check chose, and masking the line at its chip stops it. On an IO-APIC pin
 * the pin itself shows the line's vector and its mask.
 */
void pit_delivers(struct ktest *t)
{
	NEED_IOAPIC(t);
	int apic = -1, pin = -1;
	bool on_pin = irq_get_chip(0) == &ioapic_chip;
	if (on_pin && !isa_route(0, &apic, &pin)) {
		/* No firmware pin: the timer took over the 8259's. */
		apic = ioapic_i8259.apic;
		pin = ioapic_i8259.pin;
	}
	if (on_pin && (apic < 0 || pin < 0))
		KTEST_SKIP(t, "the timer's pin is unknown");
	if (irq_has_action(0))
		KTEST_SKIP(t, "interrupt 0 has a handler");

	pit_ticks = 0;
	unsigned int before = kstat_irqs(0);
	pit_program(0x34, 1193); /* 1 kHz */
	KTEST_ASSERT(t, request_irq(0, count_irq, IRQ_REQ_NO_THREAD, "ktest-pit",
				    (void *)&pit_ticks) == 0);
	if (on_pin) {
		struct IO_APIC_route_entry e = ioapic_read_entry(apic, pin);
		struct irq_cfg *cfg = irq_cfg(0);
		KTEST_ASSERT(t, cfg);
		KTEST_EXPECT(t, !e.mask);
		KTEST_EXPECT_EQ(t, (unsigned int)e.vector, (unsigned int)cfg->vector);
		KTEST_EXPECT_EQ(t, (unsigned int)e.dest, cfg->dest_apicid);
		KTEST_EXPECT_EQ(t, (unsigned int)e.trigger, (unsigned int)IOAPIC_EDGE);
	}
	KTEST_EXPECT(t, wait_for(&pit_ticks, 5, 200) >= 5);

	/* Masking the line stops delivery; unmasking restarts it. */
	struct irq_data *d = irq_get_irq_data(0);
	d->chip->irq_mask(d);
	if (on_pin)
		KTEST_EXPECT(t, ioapic_read_entry(apic, pin).mask);
	mdelay(2); /* one tick may already be on its way */
	int stopped = pit_ticks;
	mdelay(20);
	KTEST_EXPECT_EQ(t, pit_ticks, stopped);
	d->chip->irq_unmask(d);
	if (on_pin)
		KTEST_EXPECT(t, !ioapic_read_entry(apic, pin).mask);
	KTEST_EXPECT(t, wait_for(&pit_ticks, stopped + 5, 200) >= stopped + 5);

	free_irq(0, (void *)&pit_ticks);
	pit_restore();
	/* Freeing the line masks its pin again. */
	if (on_pin)
		KTEST_EXPECT(t, ioapic_read_entry(apic, pin).mask);
	KTEST_EXPECT(t, kstat_irqs(0) - before >= 10);
}

volatile int rtc_ticks;

irqreturn_t rtc_irq(int irq, void *dev)
{
	rtc_ticks = rtc_ticks + 1;
	cmos_read(0x0C); /* reading the flags ends the request */
	return IRQ_HANDLED;
}

void rtc_through_ioapic(struct ktest *t)
{
	NEED_IOAPIC(t);
	int apic, pin;
	if (!isa_route(8, &apic, &pin))
		KTEST_SKIP(t, "the firmware routes the clock nowhere");
	if (irq_has_action(8))
		KTEST_SKIP(t, "interrupt 8 has a handler");
	/* Legacy replacement routing gives the clock's interrupt line to HPET channel 1. */
	if (is_hpet_enabled())
		KTEST_SKIP(t, "the HPET's legacy routing holds interrupt 8");

	unsigned long flags;
	local_irq_save(flags);
	u8 ctl = cmos_read(0x0B), rate = cmos_read(0x0A);
	cmos_write((u8)((rate & 0xF0) | 6), 0x0A); /* 1024 Hz */
	cmos_read(0x0C);
	local_irq_restore(flags);

	rtc_ticks = 0;
	KTEST_ASSERT(t, request_irq(8, rtc_irq, IRQ_REQ_NO_THREAD, "ktest-rtc", nullptr) == 0);
	KTEST_EXPECT(t, !ioapic_read_entry(apic, pin).mask);
	local_irq_save(flags);
	cmos_write((u8)(ctl | 0x40), 0x0B); /* periodic interrupt on */
	local_irq_restore(flags);

	KTEST_EXPECT(t, wait_for(&rtc_ticks, 5, 300) >= 5);

	local_irq_save(flags);
	cmos_write(ctl, 0x0B);
	cmos_write(rate, 0x0A);
	cmos_read(0x0C);
	local_irq_restore(flags);
	free_irq(8, nullptr);
	KTEST_EXPECT(t, ioapic_read_entry(apic, pin).mask);
}

/* A pin of IO-APIC 0 above the legacy range that no source and no line uses. */
int free_pci_pin(void)
{
	for (int pin = NR_IRQS_LEGACY; pin < mp_ioapic_pin_count(0); pin++) {
		u32 gsi = mp_ioapic_gsi_routing(0)->gsi_base + (u32)pin;
		if (mp_map_gsi_to_irq(gsi, 0, nullptr) == -ENOENT &&
		    mp_map_gsi_to_irq(gsi, IOAPIC_MAP_CHECK, nullptr) == -1)
			return pin;
	}
	return -1;
}

irqreturn_t never_irq(int irq, void *dev)
{
	return IRQ_NONE;
}

void gsi_map_use_unmap(struct ktest *t)
{
	NEED_IOAPIC(t);
	int pin = free_pci_pin();
	if (pin < 0)
		KTEST_SKIP(t, "no free pin above the legacy range");
	u32 gsi = mp_ioapic_gsi_routing(0)->gsi_base + (u32)pin;
	unsigned int cpu = (unsigned int)smp_processor_id();

	struct irq_alloc_info level_low, edge_high;
	ioapic_set_alloc_attr(&level_low, NUMA_NO_NODE, IOAPIC_LEVEL, IOAPIC_POL_LOW);
	ioapic_set_alloc_attr(&edge_high, NUMA_NO_NODE, IOAPIC_EDGE, IOAPIC_POL_HIGH);

	int irq = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &level_low);
	KTEST_ASSERT(t, irq > 0);
	KTEST_EXPECT(t, irq_get_chip((unsigned int)irq) == &ioapic_chip);
	struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
	KTEST_ASSERT(t, cfg && cfg->vector);
	u8 vector = cfg->vector;
	KTEST_EXPECT(t, per_cpu(vector_irq, cpu)[vector] == irq_to_desc((unsigned int)irq));

	/* Nothing reaches the pin before the line is requested. */
	KTEST_EXPECT(t, ioapic_read_entry(0, pin).mask);

	/* Look-up finds it; a second user must agree on the attributes. */
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), irq);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &edge_high), -EBUSY);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &level_low), irq);

	/* Requesting unmasks the pin, freeing masks it again. */
	KTEST_ASSERT(t, request_irq((unsigned int)irq, never_irq, IRQ_REQ_SHARED, "ktest-gsi",
				    &pin) == 0);
	struct IO_APIC_route_entry e = ioapic_read_entry(0, pin);
	KTEST_EXPECT(t, !e.mask);
	KTEST_EXPECT_EQ(t, (unsigned int)e.vector, (unsigned int)vector);
	KTEST_EXPECT_EQ(t, (unsigned int)e.dest, cfg->dest_apicid);
	KTEST_EXPECT_EQ(t, (unsigned int)e.trigger, (unsigned int)IOAPIC_LEVEL);
	KTEST_EXPECT_EQ(t, (unsigned int)e.polarity, (unsigned int)IOAPIC_POL_LOW);
	free_irq((unsigned int)irq, &pin);
	KTEST_EXPECT(t, ioapic_read_entry(0, pin).mask);

	/* The last unmap releases the vector and the pin. */
	mp_unmap_irq(irq);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), irq);
	mp_unmap_irq(irq);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), -ENOENT);
	KTEST_EXPECT(t, per_cpu(vector_irq, cpu)[vector] == nullptr);
	KTEST_EXPECT(t, irq_to_desc((unsigned int)irq) == nullptr);
	KTEST_EXPECT(t, ioapic_read_entry(0, pin).mask);

	/* The pin can be mapped again afresh. */
	irq = mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &edge_high);
	KTEST_ASSERT(t, irq > 0);
	KTEST_ASSERT(t, request_irq((unsigned int)irq, never_irq, IRQ_REQ_SHARED, "ktest-gsi",
				    &pin) == 0);
	e = ioapic_read_entry(0, pin);
	KTEST_EXPECT_EQ(t, (unsigned int)e.trigger, (unsigned int)IOAPIC_EDGE);
	KTEST_EXPECT_EQ(t, (unsigned int)e.polarity, (unsigned int)IOAPIC_POL_HIGH);
	free_irq((unsigned int)irq, &pin);
	mp_unmap_irq(irq);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), -ENOENT);
}

/* A legacy line keeps its number and its pin; unmapping never frees it. */
void legacy_line_is_kept(struct ktest *t)
{
	NEED_IOAPIC(t);
	int apic, pin;
	if (!isa_route(1, &apic, &pin))
		KTEST_SKIP(t, "the firmware routes the keyboard nowhere");
	u32 gsi = mp_ioapic_gsi_routing(apic)->gsi_base + (u32)pin;

	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, 0, nullptr), 1);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, nullptr), 1);
	mp_unmap_irq(1);
	KTEST_EXPECT(t, irq_get_chip(1) == &ioapic_chip);
	KTEST_EXPECT(t, irq_cfg(1) && irq_cfg(1)->vector);
}

/*
 * The boot-time routing gives legacy lines the firmware's attributes; their
 * first real user may still change them, a later one must agree. A second
 * pin wired to the same ISA line joins it when the attributes agree.
 *
 * Uses interrupt 3 (the second serial port, absent on QEMU), which keeps
 * the attributes and the extra pin afterwards; the firmware sources the
 * case adds are taken out of the table again.
 */
void legacy_line_attributes(struct ktest *t)
{
	NEED_IOAPIC(t);
	int apic, pin;
	if (!isa_route(3, &apic, &pin) || apic != 0)
		KTEST_SKIP(t, "the firmware routes interrupt 3 elsewhere");
	if (irq_has_action(3))
		KTEST_SKIP(t, "interrupt 3 has a handler");
	u32 gsi = mp_ioapic_gsi_routing(apic)->gsi_base + (u32)pin;

	/* Active high: the idle line does not fire once it is level-triggered. */
	struct irq_alloc_info level_high, edge_high;
	ioapic_set_alloc_attr(&level_high, NUMA_NO_NODE, IOAPIC_LEVEL, IOAPIC_POL_HIGH);
	ioapic_set_alloc_attr(&edge_high, NUMA_NO_NODE, IOAPIC_EDGE, IOAPIC_POL_HIGH);

	/* The first user changes the boot-time edge trigger to level. */
	KTEST_ASSERT(t, mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &level_high) == 3);
	KTEST_EXPECT(t, irqd_is_level_type(irq_get_irq_data(3)));
	/* The second may not change them back. */
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi, IOAPIC_MAP_ALLOC, &edge_high), -EBUSY);

	/* Two more firmware routes of ISA line 3 to free pins above the legacy range. */
	int p1 = free_pci_pin();
	if (p1 < 0)
		KTEST_SKIP(t, "no free pin above the legacy range");
	int p2 = -1;
	for (int q = p1 + 1; q < mp_ioapic_pin_count(0) && p2 < 0; q++) {
		u32 g = mp_ioapic_gsi_routing(0)->gsi_base + (u32)q;
		if (mp_map_gsi_to_irq(g, 0, nullptr) == -ENOENT &&
		    mp_map_gsi_to_irq(g, IOAPIC_MAP_CHECK, nullptr) == -1)
			p2 = q;
	}
	if (p2 < 0)
		KTEST_SKIP(t, "no second free pin above the legacy range");
	int isa_bus = find_first_bit(mp_bus_not_pci, MAX_MP_BUSSES);
	KTEST_ASSERT(t, isa_bus < MAX_MP_BUSSES);

	const int saved_entries = mp_irq_entries;
	struct mpc_intsrc same = {}, other = {};
	same.type = other.type = MP_INTSRC;
	same.irqtype = other.irqtype = mp_INT;
	same.srcbus = other.srcbus = (u8)isa_bus;
	same.srcbusirq = other.srcbusirq = 3;
	same.dstapic = other.dstapic = (u8)mpc_ioapic_id(0);
	same.dstirq = (u8)p1;
	same.irqflag = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH;
	other.dstirq = (u8)p2;
	other.irqflag = MP_IRQTRIG_EDGE | MP_IRQPOL_ACTIVE_HIGH;
	mp_save_irq(&same);
	mp_save_irq(&other);

	u32 gsi1 = mp_ioapic_gsi_routing(0)->gsi_base + (u32)p1;
	u32 gsi2 = mp_ioapic_gsi_routing(0)->gsi_base + (u32)p2;
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi1, IOAPIC_MAP_ALLOC, nullptr), 3);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(gsi2, IOAPIC_MAP_ALLOC, nullptr), -EBUSY);
	mp_irq_entries = saved_entries;

	/* Requesting the line programs both of its pins. */
	KTEST_ASSERT(t, request_irq(3, never_irq, IRQ_REQ_SHARED, "ktest-isa", &pin) == 0);
	struct IO_APIC_route_entry e0 = ioapic_read_entry(0, pin);
	struct IO_APIC_route_entry e1 = ioapic_read_entry(0, p1);
	KTEST_EXPECT(t, !e0.mask && !e1.mask);
	KTEST_EXPECT_EQ(t, (unsigned int)e0.vector, (unsigned int)e1.vector);
	KTEST_EXPECT_EQ(t, (unsigned int)e0.trigger, (unsigned int)IOAPIC_LEVEL);
	KTEST_EXPECT_EQ(t, (unsigned int)e1.trigger, (unsigned int)IOAPIC_LEVEL);
	KTEST_EXPECT(t, ioapic_read_entry(0, p2).mask);
	free_irq(3, &pin);
}

/* Spreading the boot-time lines leaves a one-CPU machine's routes as they are. */
void boot_lines_spread(struct ktest *t)
{
	NEED_IOAPIC(t);
	int apic, pin;
	if (!isa_route(1, &apic, &pin))
		KTEST_SKIP(t, "the firmware routes the keyboard nowhere");
	if (irq_has_action(1))
		KTEST_SKIP(t, "interrupt 1 has a handler");
	struct irq_cfg *cfg = irq_cfg(1);
	KTEST_ASSERT(t, cfg);
	u8 vector = cfg->vector;
	unsigned int dest = cfg->dest_apicid;

	KTEST_ASSERT(t, request_irq(1, never_irq, IRQ_REQ_SHARED, "ktest-kbd", &pin) == 0);
	setup_ioapic_dest();
	KTEST_EXPECT_EQ(t, (unsigned int)cfg->vector, (unsigned int)vector);
	KTEST_EXPECT_EQ(t, cfg->dest_apicid, dest);
	struct IO_APIC_route_entry e = ioapic_read_entry(apic, pin);
	KTEST_EXPECT(t, !e.mask);
	KTEST_EXPECT_EQ(t, (unsigned int)e.vector, (unsigned int)vector);
	KTEST_EXPECT_EQ(t, (unsigned int)e.dest, dest);
	free_irq(1, &pin);
}

/*
 * Shutdown hands legacy interrupts back to the 8259: every pin is cleared,
 * except that the 8259's own ExtINT pin, when there is one, is pointed at
 * this CPU (and LINT0 then masked); without it LINT0 takes ExtINT itself.
 * The machine is put back as it was afterwards.
 */
void shutdown_hands_back_to_8259(struct ktest *t)
{
	NEED_IOAPIC(t);
	static const struct {
		int i8259_pin;		/* where the 8259 reaches IO-APIC 0; -1: nowhere */
		u32 lvt0;		/* LINT0 afterwards, delivery mode and mask */
	} cases[] = {
		{ -1, APIC_DM_EXTINT },
		{ 0, APIC_LVT_MASKED },
	};
	const struct ioapic_i8259_route saved_route = ioapic_i8259;
	unsigned long flags;

	KTEST_ASSERT(t, save_ioapic_entries() == 0);
	for (const auto &c : cases) {
		local_irq_save(flags);
		u32 spiv = apic_read(APIC_SPIV), lvt0 = apic_read(APIC_LVT0);
		u32 lvt1 = apic_read(APIC_LVT1);
		ioapic_i8259.apic = c.i8259_pin < 0 ? -1 : 0;
		ioapic_i8259.pin = c.i8259_pin;

		disable_IO_APIC();

		u32 lvt0_after = apic_read(APIC_LVT0);
		for (int pin = 0; pin < mp_ioapic_pin_count(0); pin++) {
			struct IO_APIC_route_entry e = ioapic_read_entry(0, pin);
			if (pin != c.i8259_pin) {
				KTEST_EXPECT(t, e.mask);
				continue;
			}
			KTEST_EXPECT(t, !e.mask);
			KTEST_EXPECT_EQ(t, (unsigned int)e.delivery_mode, (unsigned int)dest_ExtINT);
			KTEST_EXPECT_EQ(t, (unsigned int)e.dest_mode, (unsigned int)IOAPIC_DEST_MODE_PHYSICAL);
			KTEST_EXPECT_EQ(t, (unsigned int)e.dest, read_apic_id());
			KTEST_EXPECT_EQ(t, (unsigned int)e.trigger, (unsigned int)IOAPIC_EDGE);
			KTEST_EXPECT_EQ(t, (unsigned int)e.polarity, (unsigned int)IOAPIC_POL_HIGH);
		}

		ioapic_i8259 = saved_route;
		restore_ioapic_entries();
		apic_write(APIC_LVT1, lvt1);
		apic_write(APIC_LVT0, lvt0);
		apic_write(APIC_SPIV, spiv);
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, lvt0_after & (APIC_LVT_MASKED | APIC_MODE_MASK), c.lvt0);
	}
}

/*
 * The firmware's ExtINT source for ISA interrupt 0 is taken as the 8259's
 * route only when it names a registered IO-APIC and one of its pins: a
 * source naming an unknown IO-APIC ID (or a pin past the last entry) would
 * leave an index of -1 (or a foreign register) for the timer check and the
 * shutdown path to program. Each case plants such a source behind the
 * table's own, runs the boot-time scan and puts everything back.
 */
void i8259_route_from_table(struct ktest *t)
{
	NEED_IOAPIC(t);
	if (find_isa_irq_pin(0, mp_ExtINT) >= 0)
		KTEST_SKIP(t, "the firmware has an ExtINT source for ISA interrupt 0");
	if (mp_irq_entries >= MAX_IRQ_SOURCES - 1)
		KTEST_SKIP(t, "the source table is full");
	int isa_bus = (int)find_first_bit(mp_bus_not_pci, MAX_MP_BUSSES);
	if (isa_bus >= MAX_MP_BUSSES)
		KTEST_SKIP(t, "no ISA bus in the source table");
	u8 unknown_id = 0;
	for (int i = 0; i < nr_ioapics; i++)
		if (mpc_ioapic_id(i) >= unknown_id)
			unknown_id = (u8)(mpc_ioapic_id(i) + 1);
	if (!unknown_id || unknown_id == MP_APIC_ALL)
		KTEST_SKIP(t, "no free IO-APIC ID");

	const int pins = mp_ioapic_pin_count(0);
	const struct {
		const char *name;
		u8 dstapic, dstirq;
		int apic, pin;		/* the route taken; -1: none */
	} cases[] = {
		{ "pin of IO-APIC 0", (u8)mpc_ioapic_id(0), 3, 0, 3 },
		{ "unknown IO-APIC ID", unknown_id, 3, -1, -1 },
		{ "pin past the last entry", (u8)mpc_ioapic_id(0), (u8)pins, -1, -1 },
	};
	const struct ioapic_i8259_route saved_route = ioapic_i8259;
	unsigned long flags;

	KTEST_ASSERT(t, save_ioapic_entries() == 0);
	for (const auto &c : cases) {
		struct mpc_intsrc *m = &mp_irqs[mp_irq_entries];
		memset(m, 0, sizeof(*m));
		m->type = MP_INTSRC;
		m->irqtype = mp_ExtINT;
		m->srcbus = (u8)isa_bus;
		m->srcbusirq = 0;
		m->dstapic = c.dstapic;
		m->dstirq = c.dstirq;

		local_irq_save(flags);
		mp_irq_entries++;
		ioapic_i8259.apic = -1;
		ioapic_i8259.pin = -1;
		enable_IO_APIC();
		const struct ioapic_i8259_route found = ioapic_i8259;
		mp_irq_entries--;
		ioapic_i8259 = saved_route;
		restore_ioapic_entries();
		local_irq_restore(flags);

		KTEST_CASE_EQ(t, c.name, found.apic, c.apic);
		KTEST_CASE_EQ(t, c.name, found.pin, c.pin);
	}
}

void noapic_keeps_8259(struct ktest *t)
{
	if (!skip_ioapic_setup)
		KTEST_SKIP(t, "the IO-APIC is in service");
	KTEST_EXPECT_EQ(t, nr_ioapics, 0);
	KTEST_EXPECT_EQ(t, ioapic_initialized, 0);
	for (unsigned int irq = 0; irq < (unsigned int)nr_legacy_irqs(); irq++)
		KTEST_EXPECT(t, irq_get_chip(irq) == &i8259A_chip);
	KTEST_EXPECT_EQ(t, mp_map_gsi_to_irq(0, IOAPIC_MAP_ALLOC, nullptr), -1);
}

} // namespace

KTEST_SUITE(ioapic, KTEST_CASE(legacy_lines_routed), KTEST_CASE(timer_check_left_state),
	    KTEST_CASE(pit_delivers), KTEST_CASE(rtc_through_ioapic),
	    KTEST_CASE(gsi_map_use_unmap), KTEST_CASE(legacy_line_is_kept),
	    KTEST_CASE(legacy_line_attributes), KTEST_CASE(boot_lines_spread),
	    KTEST_CASE(shutdown_hands_back_to_8259), KTEST_CASE(i8259_route_from_table),
	    KTEST_CASE(noapic_keeps_8259));
