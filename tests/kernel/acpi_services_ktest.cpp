/*
 * The ACPI run-time services of the architecture: the firmware global lock
 * (on a local word and on QEMU's FACS), GSI to interrupt number in both
 * interrupt models, the ISA IRQ table after QEMU's IRQ0 override, and the
 * SCI trigger in the 8259's edge/level registers.
 */
#include <varno/ktest.h>
#include <varno/acpi.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/acpi.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <varno/pci.h>

namespace {

void acpi_global_lock_word(struct ktest *t)
{
	/* Bit 1 owned, bit 0 pending; the other bits are the firmware's. */
	struct {
		unsigned int before, after;
		int result;
	} const acquire[] = {
		{ 0, 2, -1 },           /* free: taken */
		{ 2, 3, 0 },            /* owned: pending set, not taken */
		{ 3, 3, 0 },            /* owned and pending already */
		{ 1, 2, -1 },           /* stale pending, not owned: taken */
		/* Reserved bits set by the firmware are kept and do not hide the result. */
		{ 0xf0, 0xf2, -1 },
		{ 0xf2, 0xf3, 0 },
	};
	for (const auto &row : acquire) {
		unsigned int word = row.before;
		KTEST_EXPECT_EQ(t, __acpi_acquire_global_lock(&word), row.result);
		KTEST_EXPECT_EQ(t, word, row.after);
	}

	struct {
		unsigned int before, after;
		int pending;
	} const release[] = {
		{ 3, 0, 1 },
		{ 2, 0, 0 },
		{ 0xf3, 0xf0, 1 },
	};
	for (const auto &row : release) {
		unsigned int word = row.before;
		KTEST_EXPECT_EQ(t, __acpi_release_global_lock(&word), row.pending);
		KTEST_EXPECT_EQ(t, word, row.after);
	}
}

/* FADT fields naming the FACS; FACS: signature, then the lock word at 16. */
constexpr u32 FADT_FACS_OFFSET = 36;
constexpr u32 FADT_X_FACS_OFFSET = 132;
constexpr u32 FACS_LOCK_OFFSET = 16;

void acpi_global_lock_facs(struct ktest *t)
{
	struct acpi_table_header *fadt;
	if (acpi_disabled || ACPI_FAILURE(acpi_get_table(ACPI_SIG_FADT, 1, &fadt)))
		KTEST_SKIP(t, "needs the firmware's FADT");

	u64 facs_pa = 0;
	u32 facs32 = 0;
	if (fadt->length >= FADT_X_FACS_OFFSET + 8)
		memcpy(&facs_pa, (u8 *)fadt + FADT_X_FACS_OFFSET, 8);
	memcpy(&facs32, (u8 *)fadt + FADT_FACS_OFFSET, 4);
	if (!facs_pa)
		facs_pa = facs32;
	acpi_os_unmap_memory(fadt, fadt->length);
	KTEST_ASSERT(t, facs_pa != 0);

	u8 *facs = (u8 *)acpi_os_map_memory(facs_pa, 64);
	KTEST_ASSERT(t, facs);
	KTEST_EXPECT(t, !memcmp(facs, "FACS", 4));
	auto *lock = (unsigned int *)(facs + FACS_LOCK_OFFSET);

	/* Nothing else uses the lock while the interpreter is not built. */
	unsigned int before = *lock;
	KTEST_EXPECT_EQ(t, before & 3, 0);
	KTEST_EXPECT_EQ(t, __acpi_acquire_global_lock(lock), -1);
	KTEST_EXPECT_EQ(t, *lock & 3, 2);
	/* A second owner finds it taken and leaves the pending mark. */
	KTEST_EXPECT_EQ(t, __acpi_acquire_global_lock(lock), 0);
	KTEST_EXPECT_EQ(t, *lock & 3, 3);
	/* The release tells the owner to signal the waiter. */
	KTEST_EXPECT_EQ(t, __acpi_release_global_lock(lock), 1);
	KTEST_EXPECT_EQ(t, *lock, before & ~3u);
	acpi_os_unmap_memory(facs, 64);
}

void acpi_isa_irq_table(struct ktest *t)
{
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "needs the IO-APIC interrupt model");

	/* QEMU's MADT moves IRQ0 to GSI 2; IRQ 2 is then left without one. */
	struct {
		unsigned int irq;
		int result;
		u32 gsi;
	} const table[] = {
		{ 0, 0, 2 }, { 1, 0, 1 }, { 2, -1, 0 }, { 9, 0, 9 }, { 15, 0, 15 }, { 16, -1, 0 },
	};
	for (const auto &row : table) {
		u32 gsi = 0xdead;
		KTEST_EXPECT_EQ(t, acpi_isa_irq_to_gsi(row.irq, &gsi), row.result);
		if (!row.result)
			KTEST_EXPECT_EQ(t, gsi, row.gsi);
		else
			KTEST_EXPECT_EQ(t, gsi, 0xdead);
	}
}

void acpi_gsi_to_irq_ioapic(struct ktest *t)
{
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "needs the IO-APIC interrupt model");

	KTEST_EXPECT(t, __acpi_register_gsi == acpi_register_gsi_ioapic);
	KTEST_EXPECT(t, __acpi_unregister_gsi == acpi_unregister_gsi_ioapic);

	/* GSI 2 carries the timer, IRQ 0; the SCI's GSI 9 is IRQ 9. */
	struct {
		u32 gsi;
		unsigned int irq;
	} const table[] = { { 2, 0 }, { 9, 9 }, { 4, 4 } };
	for (const auto &row : table) {
		unsigned int irq = ~0u;
		KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(row.gsi, &irq), 0);
		KTEST_EXPECT_EQ(t, irq, row.irq);
	}
	/* A GSI beyond every IO-APIC has no override and no interrupt. */
	unsigned int irq = 1234;
	KTEST_EXPECT_EQ(t, acpi_gsi_to_irq(gsi_top + 100, &irq), -1);
	KTEST_EXPECT_EQ(t, irq, 1234);
}

/* A made-up PCI function whose configuration space holds only its interrupt pin. */
constinit u8 fake_pin;

int fake_pin_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	*val = where == PCI_INTERRUPT_PIN ? fake_pin : 0;
	return 0;
}

struct pci_ops fake_pin_ops = {.read = fake_pin_read, .write = nullptr};

bool mp_record_saved(const struct mpc_intsrc &want, int from)
{
	for (int i = from; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], &want, sizeof(want)))
			return true;
	return false;
}

void acpi_gsi_update_mptable(struct ktest *t)
{
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
		KTEST_SKIP(t, "needs the IO-APIC interrupt model");

	static struct pci_bus bus;
	static struct pci_dev pdev;
	static struct device plain;
	bus.ops = &fake_pin_ops;
	bus.number = 0;
	pdev.bus = &bus;
	pdev.devfn = PCI_DEVFN(5, 0);
	pdev.dev.bus = &pci_bus_type;

	/* GSI 11 is level, active high on QEMU: registering it again changes nothing else. */
	const u32 gsi = 11;
	const int entries = mp_irq_entries;
	const int saved_option = enable_update_mptable;
	struct mpc_intsrc want = {};
	want.type = MP_INTSRC;
	want.irqtype = mp_INT;
	want.irqflag = MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH;
	want.srcbus = 0;
	want.srcbusirq = (5 << 2) | 1; /* INTB */
	want.dstapic = (u8)mpc_ioapic_id(mp_find_ioapic(gsi));
	want.dstirq = (u8)gsi;

	struct {
		const char *what;
		int option;
		struct device *dev;
		u8 pin;
		u32 gsi;
		bool saved;
	} const table[] = {
		{ "option off", 0, &pdev.dev, 2, gsi, false },
		{ "not a PCI device", 1, &plain, 2, gsi, false },
		{ "no device", 1, nullptr, 2, gsi, false },
		{ "no interrupt pin", 1, &pdev.dev, 0, gsi, false },
		{ "the SCI", 1, &pdev.dev, 2, (u32)acpi_sci_override_gsi, false },
		{ "a PCI device's route", 1, &pdev.dev, 2, gsi, true },
	};
	for (const auto &row : table) {
		enable_update_mptable = row.option;
		fake_pin = row.pin;
		int irq = acpi_register_gsi_ioapic(row.dev, row.gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH);
		if (irq < 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: GSI %u gave %d", row.what, row.gsi, irq);
		else
			acpi_unregister_gsi_ioapic(row.gsi);
		bool saved = row.gsi == gsi ? mp_record_saved(want, entries) : mp_irq_entries > entries;
		if (saved != row.saved)
			ktest_fail(t, __FILE__, __LINE__, "%s: record saved %d", row.what, saved);
		/* Leave the table as the firmware's pass made it. */
		for (int i = entries; i < mp_irq_entries; i++)
			memset(&mp_irqs[i], 0, sizeof(mp_irqs[i]));
		mp_irq_entries = entries;
	}
	enable_update_mptable = saved_option;
}

unsigned int read_elcr(void)
{
	return inb(0x4d0) | (inb(0x4d1) << 8);
}

void write_elcr(unsigned int v)
{
	outb((u8)v, 0x4d0);
	outb((u8)(v >> 8), 0x4d1);
}

void acpi_pic_model(struct ktest *t)
{
	unsigned int saved = read_elcr();

	/* In the PIC model the GSI is the IRQ; a level one is marked so in the ELCR. */
	write_elcr(saved & ~(1u << 10) & ~(1u << 11));
	KTEST_EXPECT_EQ(t, acpi_register_gsi_pic(nullptr, 10, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 10);
	KTEST_EXPECT(t, read_elcr() & (1u << 10));
	KTEST_EXPECT_EQ(t, acpi_register_gsi_pic(nullptr, 11, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 11);
	KTEST_EXPECT(t, !(read_elcr() & (1u << 11)));

	/* The SCI's trigger: level sets its bit, edge clears it. */
	int noirq = acpi_noirq;
	acpi_noirq = 0;
	write_elcr(0);
	acpi_pic_sci_set_trigger(9, 3);
	KTEST_EXPECT_EQ(t, read_elcr(), 1u << 9);
	acpi_pic_sci_set_trigger(9, 1);
	KTEST_EXPECT_EQ(t, read_elcr(), 0);
	/* With acpi=noirq the bits already set stay. */
	acpi_noirq = 1;
	write_elcr(1u << 5);
	acpi_pic_sci_set_trigger(9, 3);
	KTEST_EXPECT_EQ(t, read_elcr(), (1u << 5) | (1u << 9));
	acpi_noirq = noirq;
	write_elcr(saved);
}

} // namespace

KTEST_SUITE(acpi_services, KTEST_CASE(acpi_global_lock_word), KTEST_CASE(acpi_global_lock_facs),
	    KTEST_CASE(acpi_isa_irq_table), KTEST_CASE(acpi_gsi_to_irq_ioapic), KTEST_CASE(acpi_gsi_update_mptable),
	    KTEST_CASE(acpi_pic_model));
