/* The local-APIC core: x2APIC decisions, set-up, clearing, the two handlers and the options. */
#include "apic_env.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <asm/ptrace.h>
#include <asm/hw_irq.h>
#include <asm/acpi.h>
#include "host_unprefix.h"

namespace {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// True only if one logged line equals the text in full; a message with an extra word or number
// doesn't match, so expected lines must be spelled out whole.
bool logged(const std::string &text)
{
	auto t = host_log_texts();
	return std::find(t.begin(), t.end(), text) != t.end();
}

// Counts the recorded memory-mapped writes by register offset and ignores the values, so two EOIs
// with the same value count as two.
int count_writes(uint32_t reg)
{
	int n = 0;
	for (auto &[r, v] : apic_fake().mem_writes)
		n += r == reg;
	return n;
}

// Several tests call SetUp themselves between table rows, so it must put back everything a row may
// change and can't rely on running just once per test.
class ApicCore : public ::testing::Test {
protected:
	void SetUp() override
	{
		apic_fake_reset(1);
		core_fake = CoreFake();
		pic_mode = 0;
		apic_extnmi = APIC_EXTNMI_BSP;
		// Zero stands for "no register page mapped". Tests of code that checks for a mapping, such
		// as clear_local_APIC, must set apic_phys first or they see no writes at all.
		mp_lapic_addr = apic_phys = 0;
		boot_cpu_physical_apicid = -1U;
		boot_cpu_apic_version = 0;
		max_physical_apicid = 0;
		skip_ioapic_setup = 0;
		acpi_lapic = 0;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		/* An integrated APIC, version 0x14, LVT entries up to thermal (maxlvt 5). */
		apic_fake().mem[APIC_LVR] = 0x00050014;
		apic_fake().mem[APIC_SPIV] = 0xff;
		apic_fake().msr[MSR_IA32_APICBASE] = 0xfee00000 | MSR_IA32_APICBASE_ENABLE |
						     MSR_IA32_APICBASE_BSP;
	}

	/* The firmware left x2APIC on with this APIC ID. */
	void firmware_x2apic(uint32_t id)
	{
		// Feature bit, enable bit and ID together form the state firmware would leave. The core's
		// own x2apic_mode and x2apic_state are not touched here; callers set them when the code
		// under test expects the decision to have been made.
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		apic_fake().msr[MSR_IA32_APICBASE] |= X2APIC_ENABLE;
		// In x2APIC mode the ID register at offset 0x20 is MSR 0x800 + (0x20 >> 4) = 0x802. It
		// holds the full 32-bit ID, unshifted, so IDs above 255 can be given.
		apic_fake().msr[0x802] = id;
	}

	uint64_t apicbase() { return apic_fake().msr[MSR_IA32_APICBASE]; }
};

// A missing feature gives X2APIC_DISABLED, which is final, while a present but unused one gives
// X2APIC_OFF, which still lets enable_IR_x2apic turn it on later.
TEST_F(ApicCore, CheckX2apicFollowsTheFirmware)
{
	struct Case {
		bool feature, on;
		int mode, state;
	} cases[] = {
		{ false, false, 0, X2APIC_DISABLED },
		{ true, false, 0, X2APIC_OFF },
		{ true, true, 1, X2APIC_ON },
	};
	for (const auto &c : cases) {
		SetUp();
		if (c.feature)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		if (c.on)
			apic_fake().msr[MSR_IA32_APICBASE] |= X2APIC_ENABLE;
		check_x2apic();
		EXPECT_EQ(x2apic_mode, c.mode);
		EXPECT_EQ(x2apic_state, c.state);
		EXPECT_EQ(logged("x2apic: enabled by BIOS, switching to x2apic ops"), c.on);
		EXPECT_EQ(apic_is_x2apic_enabled(), c.on);
	}
}

// No remapping unit exists here, so x2APIC is accepted only when the hypervisor offers it and
// every APIC ID fits in 8 bits, and then in physical mode. Each row checks the variables, the base
// MSR, the log and the IO-APIC calls together.
TEST_F(ApicCore, X2apicWithoutRemappingNeedsAHypervisor)
{
	static const char *refused = "x2apic: IRQ remapping doesn't support X2APIC mode";
	/* Entries saved and masked around the decision, restored without remapping. */
	static const char *AROUND = "save mask restore ";
	// state_before and max_apicid are inputs; mode, state, phys, refused_line and ioapic_calls are
	// the expected results. An empty ioapic_calls means the function returned before it saved any
	// entries.
	struct Case {
		const char *name;
		bool feature, firmware_on, hv, skip_ioapic;
		int state_before;
		unsigned int max_apicid;
		int mode, state, phys;
		bool refused_line;
		const char *ioapic_calls;
	} cases[] = {
		{ "bare metal falls back to xAPIC", true, false, false, false, X2APIC_OFF, 3, 0,
		  X2APIC_DISABLED, 0, true, AROUND },
		{ "hypervisor offers x2APIC: physical mode", true, false, true, false, X2APIC_OFF, 3, 1,
		  X2APIC_ON, 1, false, AROUND },
		{ "IDs above 255 need remapping", true, false, true, false, X2APIC_OFF, 300, 0,
		  X2APIC_DISABLED, 0, true, AROUND },
		{ "firmware x2APIC turned off", true, true, false, false, X2APIC_ON, 5, 0,
		  X2APIC_DISABLED, 0, true, AROUND },
		{ "no x2APIC at all", false, false, true, false, X2APIC_OFF, 3, 0, X2APIC_OFF, 0, false, "" },
		{ "\"nox2apic\" decided already", true, false, true, false, X2APIC_DISABLED, 3, 0,
		  X2APIC_DISABLED, 0, false, AROUND },
		{ "IO-APIC set-up skipped", true, false, true, true, X2APIC_OFF, 3, 0, X2APIC_OFF, 0, false, "" },
	};
	for (const auto &c : cases) {
		SetUp();
		if (c.feature)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		// Only this row starts with the mode already on, so being refused also means switching the
		// hardware back, which the MSR check below confirms.
		if (c.firmware_on) {
			firmware_x2apic(5);
			x2apic_mode = 1;
		}
		mp_lapic_addr = 0xfee00000;
		x2apic_state = c.state_before;
		core_fake.hv_x2apic = c.hv;
		skip_ioapic_setup = c.skip_ioapic;
		max_physical_apicid = c.max_apicid;

		enable_IR_x2apic();

		EXPECT_EQ(x2apic_mode, c.mode) << c.name;
		EXPECT_EQ(x2apic_state, c.state) << c.name;
		EXPECT_EQ(x2apic_phys, c.phys) << c.name;
		EXPECT_EQ(logged(refused), c.refused_line) << c.name;
		// The enable bit in the MSR must agree with x2apic_mode; otherwise registers would be
		// accessed through the wrong interface.
		EXPECT_EQ((apicbase() & X2APIC_ENABLE) != 0, c.mode == 1) << c.name;
		EXPECT_EQ(core_fake.ioapic_calls, c.ioapic_calls) << c.name;
		// The decision is made with interrupts off, and each path has to turn them on again.
		EXPECT_FALSE(irqs_disabled()) << c.name;
	}

	/* Without the saved entries nothing may be changed. */
	SetUp();
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
	core_fake.hv_x2apic = true;
	// -ENOMEM is -12, the number in the log line. The call list then ends at "save ": nothing was
	// masked, so there is nothing to restore.
	core_fake.save_ioapic_result = -ENOMEM;
	enable_IR_x2apic();
	EXPECT_TRUE(logged("Saving IO-APIC state failed: -12"));
	EXPECT_EQ(x2apic_state, X2APIC_OFF);
	EXPECT_EQ(core_fake.ioapic_calls, "save ");
}

// The architecture forbids going straight from x2APIC to xAPIC mode: the APIC must be disabled in
// between. With the base at 0xfee00d00, the writes are 0xfee00100 (both enable bits clear) and
// then 0xfee00900 (xAPIC enabled).
TEST_F(ApicCore, FirmwareX2apicIsLeftInTwoSteps)
{
	firmware_x2apic(5);
	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	mp_lapic_addr = 0xfee00000;
	// Read before the call, since the call itself rewrites this MSR.
	uint64_t base = apicbase();

	enable_IR_x2apic();

	std::vector<std::pair<uint32_t, uint64_t>> want = {
		{ MSR_IA32_APICBASE, base & ~(uint64_t)(X2APIC_ENABLE | MSR_IA32_APICBASE_ENABLE) },
		{ MSR_IA32_APICBASE, base & ~(uint64_t)X2APIC_ENABLE },
	};
	EXPECT_EQ(apic_fake().msr_writes, want);
	/* Back in xAPIC mode the register page is mapped again. */
	EXPECT_EQ(core_fake.fixmap_idx, FIX_APIC_BASE);
	EXPECT_EQ(core_fake.fixmap_phys, 0xfee00000U);
}

// ID 0x100 needs nine bits and xAPIC has eight, so leaving x2APIC would make the processor
// unaddressable. The death test runs the call in a child process, so the panic doesn't end the
// test program.
TEST_F(ApicCore, FirmwareX2apicWithAHighIdCannotBeLeft)
{
	firmware_x2apic(0x100);
	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	EXPECT_DEATH(enable_IR_x2apic(), "Cannot disable x2apic, id: 00000100");
}

TEST_F(ApicCore, Nox2apicOption)
{
	/* Enabled by the firmware with an ID xAPIC can reach: switched off. */
	firmware_x2apic(5);
	x2apic_state = X2APIC_ON;
	x2apic_mode = 1;
	EXPECT_EQ(setup_nox2apic(nullptr), 0);
	EXPECT_TRUE(logged("x2apic already enabled."));
	EXPECT_EQ(apicbase() & X2APIC_ENABLE, 0U);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_X2APIC));
	EXPECT_EQ(x2apic_state, X2APIC_DISABLED);
	EXPECT_EQ(x2apic_mode, 0);

	/* An ID of 255 or more keeps x2APIC, with a warning. */
	SetUp();
	firmware_x2apic(0x1ff);
	x2apic_state = X2APIC_ON;
	x2apic_mode = 1;
	EXPECT_EQ(setup_nox2apic(nullptr), 0);
	EXPECT_TRUE(logged("Apicid: 000001ff, cannot enforce nox2apic"));
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_X2APIC));
	EXPECT_EQ(x2apic_state, X2APIC_ON);
	EXPECT_NE(apicbase() & X2APIC_ENABLE, 0U);
}

TEST_F(ApicCore, MappingsWithAndWithoutAnApic)
{
	// In xAPIC mode the ID sits in the top byte of its register, so 3 << 24 reads back as ID 3.
	apic_fake().mem[APIC_ID] = 3U << 24;
	init_apic_mappings();
	EXPECT_EQ(mp_lapic_addr, APIC_DEFAULT_PHYS_BASE);
	EXPECT_EQ(apic_phys, APIC_DEFAULT_PHYS_BASE);
	EXPECT_EQ(core_fake.fixmap_idx, FIX_APIC_BASE);
	EXPECT_EQ(core_fake.fixmap_phys, APIC_DEFAULT_PHYS_BASE);
	EXPECT_EQ(boot_cpu_physical_apicid, 3U);
	// The version is the low byte of APIC_LVR, which SetUp loads with 0x00050014.
	EXPECT_EQ(boot_cpu_apic_version, 0x14);
	EXPECT_EQ(apic, &apic_flat);

	EXPECT_EQ(lapic_insert_resource(), 0);
	ASSERT_NE(core_fake.inserted, nullptr);
	EXPECT_STREQ(core_fake.inserted->name, "Local APIC");
	EXPECT_EQ(core_fake.inserted->start, 0xfee00000U);
	// Resource ends are inclusive: one 4 KiB page from 0xfee00000 ends at 0xfee00fff.
	EXPECT_EQ(core_fake.inserted->end, 0xfee00fffU);

	/* The MADT pass registered (and mapped) another address: it is kept. */
	SetUp();
	acpi_lapic = smp_found_config = 1;
	mp_lapic_addr = 0xfed00000;
	init_apic_mappings();
	EXPECT_EQ(apic_phys, 0xfed00000U);
	EXPECT_EQ(core_fake.fixmap_idx, -1);
	// SetUp assigns acpi_lapic itself but not this variable, so it is cleared by hand.
	smp_found_config = 0;

	SetUp();
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	init_apic_mappings();
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "No local APIC present",
							       "APIC: disable apic facility",
							       "APIC: switched to apic NOOP" }));
	EXPECT_EQ(apic, &apic_noop);
	EXPECT_EQ(core_fake.fixmap_idx, -1);
	EXPECT_EQ(lapic_insert_resource(), -1);
	// apic is a global pointer; the flat driver goes back in so that later code doesn't run on the
	// no-op one.
	apic = &apic_flat;
}

TEST_F(ApicCore, SetupProgramsPriorityVectorsAndPins)
{
	// LVT0 carries ExtINT (0x700) and LVT1 NMI (0x400); 0x10000 is the mask bit. The boot
	// processor keeps an LVT0 that was already masked unless pic_mode is set, and CPU 1 masks it
	// regardless. LVT1 is open on the boot processor for BSP, on both for ALL and on none for
	// NONE.
	struct Case {
		unsigned int cpu;
		int extnmi, pic;
		bool lvt0_masked;
		uint32_t lvt0, lvt1;
		const char *line;
	} cases[] = {
		{ 0, APIC_EXTNMI_BSP, 0, false, 0x700, 0x400, "enabled ExtINT on CPU#0" },
		{ 0, APIC_EXTNMI_BSP, 0, true, 0x10700, 0x400, "masked ExtINT on CPU#0" },
		{ 0, APIC_EXTNMI_BSP, 1, true, 0x700, 0x400, "enabled ExtINT on CPU#0" },
		{ 0, APIC_EXTNMI_NONE, 0, false, 0x700, 0x10400, "enabled ExtINT on CPU#0" },
		{ 1, APIC_EXTNMI_BSP, 0, false, 0x10700, 0x10400, "masked ExtINT on CPU#1" },
		{ 1, APIC_EXTNMI_ALL, 0, false, 0x10700, 0x400, "masked ExtINT on CPU#1" },
	};
	for (const auto &c : cases) {
		SetUp();
		apic_fake_cpus(2);
		apic_fake_as_cpu(c.cpu);
		apic_verbosity = APIC_VERBOSE;
		apic_extnmi = c.extnmi;
		pic_mode = c.pic;
		// The APIC IDs 4 and 5 differ from the CPU numbers, so the LDR check can tell them apart:
		// CPU 1 with ID 5 must get logical bit 1 << 1, not one derived from 5.
		apic_fake().mem[APIC_ID] = (4 + c.cpu) << 24;
		physid_set(4 + c.cpu, phys_cpu_present_map);
		apic_fake().mem[APIC_TASKPRI] = 0x20;
		apic_fake().mem[APIC_SPIV] = 0x20f; /* disabled, focus checking off, vector 0x0f */
		apic_fake().mem[APIC_LVT0] = 0x700 | (c.lvt0_masked ? APIC_LVT_MASKED : 0);

		setup_local_APIC();

		auto &m = apic_fake().mem;
		EXPECT_EQ(m[APIC_TASKPRI], 0U);
		// 0x20f becomes 0x3ff: vector 0xff, the enable bit 0x100, and the focus bit 0x200 kept.
		EXPECT_EQ(m[APIC_SPIV], 0x3ffU) << c.cpu;
		EXPECT_EQ(m[APIC_DFR], APIC_DFR_FLAT);
		EXPECT_EQ(m[APIC_LDR], (1U << c.cpu) << 24);
		EXPECT_EQ(m[APIC_LVT0], c.lvt0) << c.cpu << " " << c.extnmi << " " << c.pic;
		EXPECT_EQ(m[APIC_LVT1], c.lvt1) << c.cpu << " " << c.extnmi;
		EXPECT_TRUE(logged(c.line)) << c.line;
		EXPECT_EQ(count_writes(APIC_EOI), 0);
		/* Every processor's counter interrupt is programmed, the boot one's too. */
		EXPECT_EQ(core_fake.perf_lvt_inits, 1) << c.cpu;
	}
}

TEST_F(ApicCore, SetupEndsInterruptsLeftInService)
{
	physid_set(0, phys_cpu_present_map);
	apic_fake().mem[APIC_ISR + 0x00] = 1U << 5;
	// The in-service registers are 0x10 apart and hold 32 vectors each, so offset 0x70, bit 31 is
	// vector 7 * 32 + 31 = 255. With vector 5 that makes two interrupts to end.
	apic_fake().mem[APIC_ISR + 0x70] = 1U << 31;
	setup_local_APIC();
	EXPECT_EQ(count_writes(APIC_EOI), 2);
	EXPECT_FALSE(logged("LAPIC pending interrupts after 257 EOI"));

	/* In-service bits that never clear: give up after 257 EOIs, still enable. */
	SetUp();
	physid_set(0, phys_cpu_present_map);
	for (int i = 0; i < APIC_ISR_NR; i++)
		apic_fake().mem[APIC_ISR + i * 0x10] = ~0U;
	apic_fake().mem[APIC_IRR] = 1; /* and something pending */
	setup_local_APIC();
	// Eight registers of 32 bits cover 256 vectors, so 257 EOIs is one more than could be in
	// service at once. The count is what stops the loop here.
	EXPECT_EQ(count_writes(APIC_EOI), 257);
	EXPECT_TRUE(logged("LAPIC pending interrupts after 257 EOI"));
	EXPECT_NE(apic_fake().mem[APIC_SPIV] & APIC_SPIV_APIC_ENABLED, 0U);
	EXPECT_TRUE(host_warnings().empty());
}

// The error entry is masked first because writing an entry with a zero vector can itself raise an
// APIC error. A first pass masks entries with their contents kept, a second leaves just the mask
// bit.
TEST_F(ApicCore, ClearMasksEveryEntryErrorEntryFirst)
{
	constexpr uint32_t M = APIC_LVT_MASKED;
	struct Case {
		// Bits 16 to 23 give the highest LVT index. With 3, the counter and thermal entries are
		// skipped although the test fills them; with 6 they are handled and the error status is
		// cleared at the end.
		uint32_t lvr;
		Writes want;
	} cases[] = {
		{ 0x00030014,
		  { { APIC_LVTERR, 0x100fe }, { APIC_LVTT, 0xef | M }, { APIC_LVT0, 0x700 | M },
		    { APIC_LVT1, 0x400 | M }, { APIC_LVTT, M }, { APIC_LVT0, M }, { APIC_LVT1, M },
		    { APIC_LVTERR, M } } },
		{ 0x00060014,
		  { { APIC_LVTERR, 0x100fe }, { APIC_LVTT, 0xef | M }, { APIC_LVT0, 0x700 | M },
		    { APIC_LVT1, 0x400 | M }, { APIC_LVTPC, 0x400 | M }, { APIC_LVTTHMR, 0xfa | M },
		    /* CMCI already masked: left alone */
		    { APIC_LVTT, M }, { APIC_LVT0, M }, { APIC_LVT1, M }, { APIC_LVTERR, M },
		    { APIC_LVTPC, M }, { APIC_ESR, 0 } } },
	};
	for (const auto &c : cases) {
		SetUp();
		apic_phys = 0xfee00000;
		auto &m = apic_fake().mem;
		m[APIC_LVR] = c.lvr;
		m[APIC_LVTT] = 0xef;
		m[APIC_LVT0] = 0x700;
		m[APIC_LVT1] = 0x400;
		m[APIC_LVTPC] = 0x400;
		m[APIC_LVTTHMR] = 0xfa;
		m[APIC_LVTCMCI] = 0xf9 | M;
		clear_local_APIC();
		EXPECT_EQ(apic_fake().mem_writes, c.want) << std::hex << c.lvr;
	}

	/* Not mapped: nothing to touch. */
	SetUp();
	clear_local_APIC();
	disable_local_APIC();
	EXPECT_TRUE(apic_fake().mem_writes.empty());
}

TEST_F(ApicCore, BspWithoutFirmwareTablesIsVirtualWire)
{
	struct Case {
		int found_config, extnmi;
		uint32_t spiv, lvt0, lvt1;
	} cases[] = {
		{ 0, APIC_EXTNMI_BSP, 0x3ff, 0x700, 0x400 },
		{ 0, APIC_EXTNMI_NONE, 0x3ff, 0x700, 0x10400 },
		{ 1, APIC_EXTNMI_BSP, 0xff, 0x12345, 0x12345 }, /* the firmware tables rule */
	};
	for (const auto &c : cases) {
		SetUp();
		apic_phys = 0xfee00000;
		smp_found_config = c.found_config;
		apic_extnmi = c.extnmi;
		// A marker value: the row with firmware tables must find it unchanged in both entries,
		// which shows that init_bsp_APIC returned without writing them.
		apic_fake().mem[APIC_LVT0] = apic_fake().mem[APIC_LVT1] = 0x12345;
		init_bsp_APIC();
		EXPECT_EQ(apic_fake().mem[APIC_SPIV], c.spiv);
		EXPECT_EQ(apic_fake().mem[APIC_LVT0], c.lvt0);
		EXPECT_EQ(apic_fake().mem[APIC_LVT1], c.lvt1);
	}
}

TEST_F(ApicCore, DisconnectReturnsToVirtualWire)
{
	auto &m = apic_fake().mem;
	for (int virt_wire : { 0, 1 }) {
		SetUp();
		m[APIC_SPIV] = 0x1ff;
		m[APIC_LVT0] = 0x10700 | APIC_LVT_LEVEL_TRIGGER;
		m[APIC_LVT1] = 0x10400;
		disconnect_bsp_APIC(virt_wire);
		EXPECT_EQ(m[APIC_SPIV], 0x10fU);
		// Without virt_wire the mask and level bits go, ExtINT stays and bits 12 and 14 are set:
		// 0x18700 becomes 0x5700. With it, ExtINT arrives another way, so LVT0 is left with only
		// the mask bit.
		EXPECT_EQ(m[APIC_LVT0], virt_wire ? 0x10000U : 0x5700U);
		EXPECT_EQ(m[APIC_LVT1], 0x5400U);
	}
}

TEST_F(ApicCore, ErrorInterruptLatchesCountsAndExplains)
{
	struct pt_regs regs = {};
	// The handlers recover the vector by inverting orig_ax, so it is stored inverted, as interrupt
	// entry does.
	regs.orig_ax = ~(unsigned long)ERROR_APIC_VECTOR;
	// 0x41 has bits 0 and 6 set, the two causes named in the debug line below.
	apic_fake().esr_pending = 0x41;

	smp_error_interrupt(&regs);
	// The status register shows new errors only after a write to it, so that write must come
	// before the read.
	EXPECT_EQ(apic_fake().mem_writes[0], std::make_pair((uint32_t)APIC_ESR, 0U));
	EXPECT_EQ(count_writes(APIC_EOI), 1);
	EXPECT_EQ(atomic_read(&irq_err_count), 1);
	EXPECT_TRUE(host_log_texts().empty()); /* only at debug verbosity */
	EXPECT_EQ(core_fake.irq_depth, 0);

	apic_verbosity = APIC_DEBUG;
	apic_fake().esr_pending = 0x41;
	smp_trace_error_interrupt(&regs);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{
		"APIC error on CPU0: 41 : Send CS error : Received illegal vector" });
	EXPECT_EQ(atomic_read(&irq_err_count), 2);
}

// A truly spurious interrupt sets no in-service bit, and an EOI for it would end some other
// interrupt. The handler therefore looks at the bit for vector 0xff first; both kinds are counted.
TEST_F(ApicCore, SpuriousInterruptEndsOnlyARealOne)
{
	struct pt_regs regs = {};
	regs.orig_ax = ~(unsigned long)SPURIOUS_APIC_VECTOR;

	smp_spurious_interrupt(&regs);
	EXPECT_EQ(count_writes(APIC_EOI), 0);
	EXPECT_EQ(irq_stat.irq_spurious_count, 1U);
	EXPECT_TRUE(logged("spurious APIC interrupt through vector ff on CPU#0, should never happen."));

	apic_fake().mem[APIC_ISR + 0x70] = 1U << 31; /* vector 0xff in service */
	smp_trace_spurious_interrupt(&regs);
	EXPECT_EQ(count_writes(APIC_EOI), 1);
	EXPECT_EQ(irq_stat.irq_spurious_count, 2U);
	EXPECT_EQ(core_fake.irq_depth, 0);
}

TEST_F(ApicCore, ErrorStatusSetUp)
{
	lapic_setup_esr();
	// The status is cleared before the vector is enabled, to drop old errors, and again after, to
	// drop one caused by enabling it.
	Writes want = { { APIC_ESR, 0 }, { APIC_LVTERR, ERROR_APIC_VECTOR }, { APIC_ESR, 0 } };
	EXPECT_EQ(apic_fake().mem_writes, want);

	SetUp();
	struct apic quiet = apic_flat;
	quiet.disable_esr = 1;
	apic = &quiet;
	lapic_setup_esr();
	// quiet is a local copy, so the global pointer must leave it before the test returns.
	apic = &apic_flat;
	EXPECT_TRUE(apic_fake().mem_writes.empty());
	EXPECT_TRUE(logged("Leaving ESR disabled."));
}

TEST_F(ApicCore, UniprocessorSetUp)
{
	disable_apic = 1;
	EXPECT_EQ(APIC_init_uniprocessor(), -1);
	EXPECT_TRUE(logged("Apic disabled"));

	SetUp();
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	EXPECT_EQ(APIC_init_uniprocessor(), -1);
	EXPECT_TRUE(logged("Apic disabled by BIOS"));
	EXPECT_EQ(disable_apic, 1);

	SetUp();
	boot_cpu_physical_apicid = 2;
	physid_set(7, phys_cpu_present_map);
	apic_fake().mem[APIC_ID] = 2U << 24;
	EXPECT_EQ(APIC_init_uniprocessor(), 0);
	EXPECT_EQ(core_fake.ioapic_calls, "disable "); /* no firmware tables: no IO-APIC */
	EXPECT_EQ(apic, &apic_flat);
	EXPECT_TRUE(physid_isset(2, phys_cpu_present_map));
	// The present map is rebuilt from the boot processor's ID alone, so the 7 registered earlier
	// must be gone.
	EXPECT_FALSE(physid_isset(7, phys_cpu_present_map));
	EXPECT_EQ(apic_fake().mem[APIC_SPIV] & 0x1ff, 0x1ffU);
	EXPECT_EQ(apic_fake().mem[APIC_LVTERR], (uint32_t)ERROR_APIC_VECTOR);
}

TEST_F(ApicCore, BootOptions)
{
	struct Case {
		int (*fn)(char *);
		const char *arg;
		int ret;
		const char *line;
	} cases[] = {
		{ apic_set_extnmi, nullptr, -EINVAL, nullptr },
		{ apic_set_extnmi, "all", 0, nullptr },
		{ apic_set_extnmi, "none", 0, nullptr },
		{ apic_set_extnmi, "bsp", 0, nullptr },
		{ apic_set_extnmi, "some", -EINVAL, "Unknown external NMI delivery mode `some' ignored" },
		{ apic_set_verbosity, "verbose", 0, nullptr },
		{ apic_set_verbosity, "debug", 0, nullptr },
		{ apic_set_verbosity, "loud", -EINVAL,
		  "APIC Verbosity level loud not recognised use apic=verbose or apic=debug" },
		{ apic_set_disabled_cpu_apicid, nullptr, -EINVAL, nullptr },
		{ apic_set_disabled_cpu_apicid, "x7", -EINVAL, nullptr },
		{ apic_set_disabled_cpu_apicid, "0x10", 0, nullptr },
	};
	// Indexed by row number in cases, so the apic_set_extnmi rows must stay first and in this
	// order. Entry 0 is never read, as that row has no argument.
	int extnmi_after[] = { APIC_EXTNMI_BSP, APIC_EXTNMI_ALL, APIC_EXTNMI_NONE, APIC_EXTNMI_BSP };
	for (const auto &c : cases) {
		host_log_reset();
		// The option parsers take a writable char *, so each literal is copied; an option given
		// without a value is passed as null instead.
		std::string arg = c.arg ? c.arg : "";
		EXPECT_EQ(c.fn(c.arg ? arg.data() : nullptr), c.ret) << (c.arg ? c.arg : "(none)");
		if (c.line)
			EXPECT_TRUE(logged(c.line));
		if (c.fn == apic_set_extnmi && c.arg && c.ret == 0)
			EXPECT_EQ(apic_extnmi, extnmi_after[&c - cases]);
	}
	// The rejected "loud" came after "debug" and must not have changed the level.
	EXPECT_EQ(apic_verbosity, (unsigned int)APIC_DEBUG);
	EXPECT_EQ(disabled_cpu_apicid, 0x10U);

	skip_ioapic_setup = 1;
	// With no value, the option changes no verbosity but allows IO-APIC set-up again.
	EXPECT_EQ(apic_set_verbosity(nullptr), 0);
	EXPECT_EQ(skip_ioapic_setup, 0);

	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_DEADLINE_TIMER);
	char other[] = "other", notsc[] = "notscdeadline";
	parse_lapic(other);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER));
	parse_lapic(notsc);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER));

	EXPECT_EQ(setup_nolapic(nullptr), 0);
	EXPECT_EQ(disable_apic, 1);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_APIC));

	EXPECT_EQ(set_x2apic_phys_mode(nullptr), 0);
	EXPECT_EQ(x2apic_phys, 1);
}

} // namespace
