/*
 * The machine tables of ACPI start-up, matched against made-up machine
 * identities: which machines lose ACPI, its interrupt routing or its PCI
 * routing, which ignore the firmware's IRQ0 override, and "acpi=force".
 */
#include <varno/ktest.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <asm/acpi.h>

namespace {

// The five global switches the table callbacks can be judged by, held as one value. The brace
// initialisers in now() and in the machine loop are positional, so a member added or moved here
// has to be changed in those places as well.
struct acpi_switches {
	int disabled, pci_disabled, noirq, force, skip_timer_override;

	static acpi_switches now()
	{
		return { acpi_disabled, acpi_pci_disabled, acpi_noirq, acpi_force, acpi_skip_timer_override };
	}
	// Writes all five globals at once. Besides putting back a snapshot, it serves to set a made-up
	// starting state, as the machine loop does with a temporary.
	void restore() const
	{
		acpi_disabled = disabled;
		acpi_pci_disabled = pci_disabled;
		acpi_noirq = noirq;
		acpi_force = force;
		acpi_skip_timer_override = skip_timer_override;
	}
};

// One machine's identity strings; a null member stands for a string the firmware does not report.
struct identity {
	const char *bios_version, *bios_date, *sys_vendor, *product, *board_vendor, *board_name;

	// Clears every slot first, since callers reuse one array across machines and it starts
	// uninitialised. Only pointers are stored, so the strings must outlive their use through the
	// array.
	void fill(const char *fields[DMI_STRING_MAX]) const
	{
		for (int i = 0; i < DMI_STRING_MAX; i++)
			fields[i] = nullptr;
		fields[DMI_BIOS_VERSION] = bios_version;
		fields[DMI_BIOS_DATE] = bios_date;
		fields[DMI_SYS_VENDOR] = sys_vendor;
		fields[DMI_PRODUCT_NAME] = product;
		fields[DMI_BOARD_VENDOR] = board_vendor;
		fields[DMI_BOARD_NAME] = board_name;
	}
};

// The first three effects are nested when checked: ACPI_OFF implies PCI_NOACPI, which implies
// NOIRQ. SKIP_IRQ0 stands apart and implies none of them.
enum effect { NONE, ACPI_OFF, NOIRQ, PCI_NOACPI, SKIP_IRQ0 };

struct machine {
	const char *what;
	identity id;
	bool force;
	// Expected return values of dmi_check_system for each table. They are separate from the
	// result: the ThinkPad with force still counts one match but ends with NONE.
	int early_matches, late_matches;
	effect result;
};

const machine machines[] = {
	{ "QEMU", { "1.16", "04/01/2014", "QEMU", "Standard PC (i440FX + PIIX, 1996)", nullptr, nullptr },
	  false, 0, 0, NONE },
	{ "ThinkPad", { nullptr, nullptr, "IBM", nullptr, "IBM", "2629H1G" }, false, 1, 0, ACPI_OFF },
	{ "ThinkPad, acpi=force", { nullptr, nullptr, "IBM", nullptr, "IBM", "2629H1G" }, true, 1, 0, NONE },
	{ "ThinkPad 600 2645", { nullptr, nullptr, nullptr, nullptr, "IBM", "2645" }, false, 1, 0, NOIRQ },
	{ "ThinkPad 600 2646", { nullptr, nullptr, nullptr, nullptr, "IBM", "2646" }, false, 1, 0, NOIRQ },
	{ "A7V", { "ASUS A7V ACPI BIOS Revision 1007", nullptr, nullptr, nullptr, "ASUSTeK Computer INC", "<A7V>" },
	  false, 1, 0, NOIRQ },
	/* Every condition counts: a newer BIOS is not on the list. */
	{ "A7V, other BIOS", { "ASUS A7V ACPI BIOS Revision 1011", nullptr, nullptr, nullptr, "ASUSTeK Computer INC",
			       "<A7V>" }, false, 0, 0, NONE },
	{ "PR-DLS", { "ASUS PR-DLS ACPI BIOS Revision 1010", "03/21/2003", nullptr, nullptr, "ASUSTeK Computer INC.",
		      "PR-DLS" }, false, 1, 0, PCI_NOACPI },
	{ "PR-DLS, no BIOS date", { "ASUS PR-DLS ACPI BIOS Revision 1010", nullptr, nullptr, nullptr,
				    "ASUSTeK Computer INC.", "PR-DLS" }, false, 0, 0, NONE },
	{ "TravelMate 360", { nullptr, nullptr, "Acer", "TravelMate 360", nullptr, nullptr }, false, 1, 0, PCI_NOACPI },
	{ "TravelMate 360, acpi=force", { nullptr, nullptr, "Acer", "TravelMate 360", nullptr, nullptr }, true, 1, 0,
	  NONE },
	{ "nx6115", { nullptr, nullptr, "Hewlett-Packard", "HP Compaq nx6115", nullptr, nullptr }, false, 0, 1, SKIP_IRQ0 },
	{ "nx6125", { nullptr, nullptr, "Hewlett-Packard", "HP Compaq nx6125", nullptr, nullptr }, false, 0, 1, SKIP_IRQ0 },
	{ "nx6325", { nullptr, nullptr, "Hewlett-Packard", "HP Compaq nx6325", nullptr, nullptr }, false, 0, 1, SKIP_IRQ0 },
	{ "6715b", { nullptr, nullptr, "Hewlett-Packard", "HP Compaq 6715b", nullptr, nullptr }, false, 0, 1, SKIP_IRQ0 },
	{ "AMILO", { nullptr, nullptr, "FUJITSU SIEMENS", "AMILO PRO V2030", nullptr, nullptr }, false, 0, 1, SKIP_IRQ0 },
	/* The timer-override list is not silenced by "acpi=force": it is no black-list. */
	{ "AMILO, acpi=force", { nullptr, nullptr, "FUJITSU SIEMENS", "AMILO PRO V2030", nullptr, nullptr }, true, 0, 1,
	  SKIP_IRQ0 },
	{ "other HP", { nullptr, nullptr, "Hewlett-Packard", "HP Compaq nc6400", nullptr, nullptr }, false, 0, 0, NONE },
};

void acpi_dmi_machine_tables(struct ktest *t)
{
	// Taken before the loop, because the callbacks write the running kernel's own switches.
	const acpi_switches saved = acpi_switches::now();
	const char *fields[DMI_STRING_MAX];

	for (const machine &m : machines) {
		// Each row starts with everything but force at zero, so neither the real boot's settings
		// nor the previous row can pass for an effect of this one.
		acpi_switches{ 0, 0, 0, m.force ? 1 : 0, 0 }.restore();
		m.id.fill(fields);
		dmi_made_up_machine(fields);

		// Both tables run on the same identity and switches, so a row also proves that the other
		// table leaves the machine alone.
		int early = dmi_check_system(acpi_dmi_table);
		int late = dmi_check_system(acpi_dmi_table_late);
		// The outcome is copied before the real switches return; restoring first would leave
		// nothing to compare. Reporting comes after both restores.
		const acpi_switches got = acpi_switches::now();
		dmi_made_up_restore();
		saved.restore();

		if (early != m.early_matches || late != m.late_matches)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d/%d matches", m.what, early, late);
		// Widens the single result into the switches it must leave. For PCI_NOACPI, off is false
		// while pci and noirq are true, so disabled/pci/noirq must read 0/1/1; ACPI_OFF gives
		// 1/1/1 and NOIRQ 0/0/1.
		bool off = m.result == ACPI_OFF, pci = off || m.result == PCI_NOACPI;
		bool noirq = pci || m.result == NOIRQ;
		if (got.disabled != off || got.pci_disabled != pci || got.noirq != noirq ||
		    got.skip_timer_override != (m.result == SKIP_IRQ0))
			ktest_fail(t, __FILE__, __LINE__, "%s: disabled %d pci %d noirq %d skip-irq0 %d", m.what,
				   got.disabled, got.pci_disabled, got.noirq, got.skip_timer_override);
	}
}

/* The callbacks' own conditions: an IRQ0 override already ignored is not counted twice. */
void acpi_dmi_callbacks(struct ktest *t)
{
	const acpi_switches saved = acpi_switches::now();
	const char *fields[DMI_STRING_MAX];
	identity{ nullptr, nullptr, "Hewlett-Packard", "HP Compaq nx6325", nullptr, nullptr }.fill(fields);
	dmi_made_up_machine(fields);

	// With the switch already set, the entry must still return one match and leave the value at 1.
	acpi_skip_timer_override = 1;
	KTEST_EXPECT_EQ(t, dmi_check_system(acpi_dmi_table_late), 1);
	KTEST_EXPECT_EQ(t, acpi_skip_timer_override, 1);

	/* Without a firmware table nothing matches. */
	dmi_made_up_machine(nullptr);
	// Cleared so that a callback run by mistake would show up as 1.
	acpi_skip_timer_override = 0;
	KTEST_EXPECT_EQ(t, dmi_check_system(acpi_dmi_table_late), 0);
	KTEST_EXPECT_EQ(t, acpi_skip_timer_override, 0);
	dmi_made_up_restore();
	saved.restore();
}

/* The firmware's date as numbers: two- and four-digit years, parts out of range or missing. */
void dmi_bios_dates(struct ktest *t)
{
	struct Case {
		const char *date;
		bool exists;
		int year, month, day;
	};
	// A part that cannot be used reads 0, and exists stays true for an unparsable string. A bad
	// month also loses the day: "13/01/2010" gives 2010, 0, 0, whereas "01/32/2010" keeps month 1.
	// Two-digit years split between centuries: 95 becomes 2095 but 99 becomes 1999.
	static const Case cases[] = {
		{"03/15/05", true, 2005, 3, 15},    {"03/15/99", true, 1999, 3, 15},
		{"03/15/95", true, 2095, 3, 15},    {"12/31/2015", true, 2015, 12, 31},
		{"20150101", true, 0, 0, 0},        {"13/01/2010", true, 2010, 0, 0},
		{"01/2010", true, 2010, 1, 0},      {"01/32/2010", true, 2010, 1, 0},
		{"01/15/123456", true, 0, 1, 15},   {nullptr, false, 0, 0, 0},
	};
	const char *fields[DMI_STRING_MAX];
	for (const Case &c : cases) {
		identity{ nullptr, c.date, "QEMU", nullptr, nullptr, nullptr }.fill(fields);
		dmi_made_up_machine(fields);
		// Starting at -1 tells a stored 0 from a variable that was never written.
		int year = -1, month = -1, day = -1;
		const char *name = c.date ? c.date : "no date";
		KTEST_CASE_EQ(t, name, dmi_get_date(DMI_BIOS_DATE, &year, &month, &day), c.exists);
		KTEST_CASE_EQ(t, name, year, c.year);
		KTEST_CASE_EQ(t, name, month, c.month);
		KTEST_CASE_EQ(t, name, day, c.day);
		/* Only the parts asked for are stored. */
		year = -1;
		KTEST_CASE_EQ(t, name, dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr), c.exists);
		KTEST_CASE_EQ(t, name, year, c.year);
	}
	/* Without a firmware table no date is known. */
	dmi_made_up_machine(nullptr);
	// The call must return false and still overwrite the -1 with 0.
	int year = -1;
	KTEST_EXPECT(t, !dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr));
	KTEST_EXPECT_EQ(t, year, 0);
	dmi_made_up_restore();
}

} // namespace

KTEST_SUITE(acpi_dmi, KTEST_CASE(acpi_dmi_machine_tables), KTEST_CASE(acpi_dmi_callbacks),
	    KTEST_CASE(dmi_bios_dates));
