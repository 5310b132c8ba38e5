/* Driver selection: the MADT stage and the final probe over fake machine facts. */
#include "apic_env.h"
#include "host_prefix.h"
#include <asm/x86_init.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compares whole messages, so a longer line that merely contains the text does not count. Callers
// have to spell out the complete line, including its full stop where it has one.
bool logged(const std::string &text)
{
	for (const auto &t : host_log_texts())
		if (t == text)
			return true;
	return false;
}

TEST(ApicProbe, FinalChoiceFollowsThePreferenceOrder)
{
	struct Case {
		const char *name;
		bool x2apic;          /* the x2APIC decision turns x2APIC mode on */
		bool phys_option;     /* "x2apic_phys" */
		uint8_t fadt_rev;     /* 0: no FADT */
		bool fadt_phys;       /* FADT flag bit 19 */
		unsigned int ncpus;
		int cpuhp_result;
		struct apic *before;  /* chosen by the MADT stage */
		struct apic *want;
	} cases[] = {
		{ "xAPIC, few CPUs", false, false, 0, false, 4, 0, &apic_flat, &apic_flat },
		{ "xAPIC, 8 CPUs", false, false, 0, false, 8, 0, &apic_flat, &apic_flat },
		{ "xAPIC, 9 CPUs", false, false, 0, false, 9, 0, &apic_flat, &apic_physflat },
		{ "MADT chose physical flat", false, false, 0, false, 2, 0, &apic_physflat, &apic_physflat },
		{ "x2APIC", true, false, 0, false, 4, 0, &apic_flat, &apic_x2apic_cluster },
		{ "x2APIC, x2apic_phys", true, true, 0, false, 4, 0, &apic_flat, &apic_x2apic_phys },
		{ "x2APIC, FADT rev 3 physical", true, false, 3, true, 4, 0, &apic_flat, &apic_x2apic_phys },
		{ "x2APIC, FADT rev 2 physical", true, false, 2, true, 4, 0, &apic_flat, &apic_x2apic_cluster },
		{ "x2APIC, FADT without the flag", true, false, 5, false, 4, 0, &apic_flat, &apic_x2apic_cluster },
		{ "x2APIC, hotplug state refused", true, false, 0, false, 4, -ENOSPC, &apic_flat, &apic_flat },
		{ "x2APIC, hotplug refused, 12 CPUs", true, false, 0, false, 12, -ENOSPC, &apic_flat, &apic_physflat },
	};
	for (const auto &c : cases) {
		apic_fake_reset(c.ncpus);
		apic_fake().ir_sets_x2apic_mode = c.x2apic;
		apic_fake().fadt_present = c.fadt_rev != 0;
		apic_fake().fadt_revision = c.fadt_rev;
		// The flag is set independently of the revision, so one pair of rows can show that both
		// matter: revision 3 with the flag picks physical x2APIC, while revision 2 with the same
		// flag stays with cluster.
		apic_fake().fadt_flags = c.fadt_phys ? 1U << 19 : 0;
		apic_fake().cpuhp_result = c.cpuhp_result;
		x2apic_phys = c.phys_option;
		// The preset driver is an input too. With 2 CPUs and physical flat preset, physical flat
		// is kept, while 4 or 8 CPUs with flat preset keep flat.
		apic = c.before;

		default_setup_apic_routing();

		EXPECT_EQ(apic_fake().enable_ir_calls, 1) << c.name;
		EXPECT_STREQ(apic->name, c.want->name) << c.name;
		EXPECT_EQ(apic_fake().fadt_mapped, 0) << c.name << ": the FADT stays mapped";
		std::string line = std::string("Switched APIC routing to ") + c.want->name + ".";
		// The message is expected just when the driver changes: 9 CPUs move from flat to physical
		// flat and log it, 8 CPUs stay on flat and must not.
		EXPECT_EQ(logged(line), c.want != c.before) << c.name;
		// A negative hotplug result must be logged and x2APIC given up, which leaves flat for 4
		// CPUs and physical flat for 12.
		EXPECT_EQ(logged("Failed to register X2APIC_PREPARE"), c.cpuhp_result < 0) << c.name;
	}
}

/* The platform's step sees the driver already chosen, once. */
TEST(ApicProbe, PlatformStepAfterTheChoice)
{
	// Static, because the hook below is a lambda without captures and so can reach no automatic
	// variables of the test.
	static int calls;
	static const char *seen;
	// Nine CPUs force a move away from flat. The name the hook records therefore tells whether it
	// ran before or after the choice.
	apic_fake_reset(9);
	apic = &apic_flat;
	calls = 0;
	x86_platform.apic_post_init = [] {
		calls++;
		seen = apic->name;
	};
	default_setup_apic_routing();
	// The hook is global state. It is cleared for the second half of this test and so that later
	// tests do not call it.
	x86_platform.apic_post_init = nullptr;
	EXPECT_EQ(calls, 1);
	EXPECT_STREQ(seen, apic_physflat.name);

	/* None set: the choice alone. */
	calls = 0;
	apic_fake_reset(4);
	default_setup_apic_routing();
	EXPECT_EQ(calls, 0);
}

TEST(ApicProbe, MadtStageAnswersForTheMachine)
{
	struct Case {
		const char *name;
		bool x2apic_on;  /* feature present and enabled in the APIC base MSR */
		bool phys_option;
		const char *oem_id, *oem_table_id;
		struct apic *want;
		// A null line means that the log must stay empty, not that the message is unchecked.
		const char *line;
	} cases[] = {
		{ "plain", false, false, "BOCHS ", "BXPC    ", &apic_flat, nullptr },
		{ "IBM Summit", false, false, "IBM   ", "EXA01   ", &apic_physflat,
		  "Setting APIC routing to physical flat." },
		{ "x2APIC on", true, false, "BOCHS ", "BXPC    ", &apic_x2apic_cluster,
		  "Setting APIC routing to cluster x2apic." },
		{ "x2APIC on, x2apic_phys", true, true, "BOCHS ", "BXPC    ", &apic_x2apic_phys,
		  "Setting APIC routing to physical x2apic." },
	};
	for (const auto &c : cases) {
		apic_fake_reset();
		if (c.x2apic_on) {
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
			// The capability bit and the enable bits in the MSR are set together, since the x2APIC
			// rows stand for a CPU already running in that mode.
			apic_fake().msr[MSR_IA32_APICBASE] = 0xfee00000 | MSR_IA32_APICBASE_ENABLE | X2APIC_ENABLE;
		}
		x2apic_phys = c.phys_option;
		// Room for the padded IDs and their terminator: 6 + 1 characters fit in 8 bytes, and 8 + 1
		// fill all 9.
		char oem[8], table[9];
		snprintf(oem, sizeof(oem), "%s", c.oem_id);
		snprintf(table, sizeof(table), "%s", c.oem_table_id);

		// The answer is 1 in every row, also for the plain machine that keeps flat and logs
		// nothing.
		EXPECT_EQ(default_acpi_madt_oem_check(oem, table), 1) << c.name;
		EXPECT_EQ(apic, c.want) << c.name;
		if (c.line)
			EXPECT_TRUE(logged(c.line)) << c.name;
		else
			EXPECT_TRUE(host_log_texts().empty()) << c.name;
	}
}

TEST(ApicNoop, SilentOnAMachineWithoutAnApic)
{
	apic_fake_reset();
	EXPECT_EQ(apic_noop.read(APIC_ID), 0U);
	apic_noop.write(APIC_SPIV, 0x1ff);
	EXPECT_TRUE(host_warnings().empty());
	EXPECT_TRUE(apic_fake().mem_writes.empty());
	EXPECT_EQ(apic_noop.wakeup_secondary_cpu(1, 0x9000), -1);
	EXPECT_EQ(apic_noop.probe(), 0);

	/* A CPU that has an APIC must not be driven through it. */
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	// Two rounds make four accesses but may add just two warnings, which shows that the read and
	// write warnings each fire once and independently.
	for (int i = 0; i < 2; i++) {
		apic_noop.read(APIC_ID);
		apic_noop.write(APIC_ID, 0);
	}
	EXPECT_EQ(host_warnings().size(), 2U); /* once for reads, once for writes */
}

TEST(ApicEoiWrite, ReplacedInEveryDriver)
{
	// The drivers are global objects, so their callbacks are saved here and put back at the end.
	// Otherwise later tests would run with the empty callback.
	struct apic *drivers[] = { &apic_flat, &apic_physflat, &apic_x2apic_cluster, &apic_x2apic_phys };
	void (*saved[4])(u32, u32);
	for (int i = 0; i < 4; i++)
		saved[i] = drivers[i]->eoi_write;

	apic_fake_reset();
	auto pv_eoi = [](u32 reg, u32 v) {};
	apic_set_eoi_write(pv_eoi);
	for (auto *d : drivers)
		EXPECT_EQ(d->eoi_write, (void (*)(u32, u32))pv_eoi) << d->name;
	EXPECT_TRUE(host_warnings().empty());

	for (int i = 0; i < 4; i++)
		drivers[i]->eoi_write = saved[i];
}

} // namespace
