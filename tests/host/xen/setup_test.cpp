/*
 * The architecture set-up of a PV guest against the simulated hypervisor:
 * the entry points it registers, what a refusal costs, and the settings a
 * guest under Xen runs with.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "xen_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include <asm/numa.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

struct XenArchSetup : ::testing::Test {
	struct start_info si {};
	struct start_info *saved_si;
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		setup = SetupSim{};
		saved_si = xen_start_info;
		si = xen_start_info ? *xen_start_info : start_info{};
		xen_start_info = &si;
		numa_off = 0;
	}
	void TearDown() override
	{
		xen_start_info = saved_si;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
	}
};

using Cb = SetupSim::Callback;
const unsigned long EVENT = (unsigned long)xen_hypervisor_callback, FAILSAFE = (unsigned long)xen_failsafe_callback,
		    SYSCALL = (unsigned long)xen_syscall_target, SYSCALL32 = (unsigned long)xen_syscall32_target,
		    SYSENTER = (unsigned long)xen_sysenter_target;

TEST_F(XenArchSetup, EntryPointsAreRegisteredAndARefusedOneCostsItsFeature)
{
	const struct Row {
		const char *what;
		bool sysenter32, syscall32;
		std::map<uint16_t, long> refused;
		std::vector<Cb> want;
		std::vector<unsigned int> cleared;
		bool syscall_error;
	} rows[] = {
		{ "a 64-bit processor only", false, false, {},
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 2, 1, SYSCALL } }, {}, false },
		{ "with both 32-bit entries", true, true, {},
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 5, 1, SYSENTER }, { 0, 2, 1, SYSCALL },
		    { 0, 7, 1, SYSCALL32 } }, {}, false },
		{ "the 32-bit entries refused", true, true, { { 5, -22 }, { 7, -22 } },
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 5, 1, SYSENTER }, { 0, 2, 1, SYSCALL },
		    { 0, 7, 1, SYSCALL32 } },
		  { X86_FEATURE_SYSENTER32, X86_FEATURE_SYSCALL32 }, false },
		{ "the 64-bit entry refused", false, true, { { 2, -38 } },
		  { { 0, 0, 1, EVENT }, { 0, 1, 1, FAILSAFE }, { 0, 2, 1, SYSCALL }, { 0, 7, 1, SYSCALL32 } }, {},
		  true },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		setup = SetupSim{};
		host_log_reset();
		if (row.sysenter32)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		if (row.syscall32)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
		setup.callback_results = row.refused;
		xen_arch_setup();
		EXPECT_EQ(setup.callbacks, row.want);
		EXPECT_EQ(setup.cleared_caps, row.cleared);
		for (unsigned int bit : row.cleared)
			EXPECT_FALSE(boot_cpu_has(bit));
		EXPECT_EQ(logged("Failed to set syscall callback: -38"), row.syscall_error);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSENTER32);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_SYSCALL32);
	}
}

TEST_F(XenArchSetup, WithoutItsEventEntryTheGuestStops)
{
	setup.callback_results = { { 1, -22 } };
	EXPECT_DEATH(xen_arch_setup(), "BUG");
}

TEST_F(XenArchSetup, AGuestRunsWithXensCommandLineHaltIdleAndNoAcpiOrNuma)
{
	strcpy((char *)si.cmd_line, "console=hvc0 root=/dev/xvda1");
	const auto assists = tsim.vm_assists.size();
	xen_arch_setup();
	EXPECT_STREQ(boot_command_line, "console=hvc0 root=/dev/xvda1");
	EXPECT_TRUE(setup.acpi_disabled);
	EXPECT_TRUE(logged("ACPI in unprivileged domain disabled"));
	EXPECT_TRUE(setup.cpuidle_disabled && setup.cpufreq_disabled && setup.halt_idle);
	EXPECT_EQ(numa_off, 1);
	ASSERT_EQ(tsim.vm_assists.size() - assists, 3u);
	using Assists = std::vector<std::pair<unsigned int, unsigned int>>;
	const Assists enabled(tsim.vm_assists.end() - 3, tsim.vm_assists.end());
	EXPECT_EQ(enabled, (Assists{ { 0, 0 }, { 0, 2 }, { 0, 3 } }));

	/* The initial domain keeps ACPI; an auto-translated guest registers no PV entries. */
	setup = SetupSim{};
	si.flags |= SIF_INITDOMAIN;
	xen_features[XENFEAT_auto_translated_physmap] = 1;
	xen_arch_setup();
	xen_features[XENFEAT_auto_translated_physmap] = 0;
	EXPECT_FALSE(setup.acpi_disabled);
	EXPECT_TRUE(setup.callbacks.empty());
}

} // namespace
