/*
 * What start-up takes from the simulated start-info page, the hypervisor's
 * version checks and the emergency console.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

TEST(XenStartup, BootBlockFromTheStartInfoPage)
{
	const struct {
		const char *what;
		u32 flags;
		unsigned long mod_start;
		u32 ramdisk_image;
		std::vector<std::string> consoles;
	} table[] = {
		{ "no ramdisk", 0, 0, 0, { "xenboot", "tty", "hvc" } },
		{ "ramdisk by frame number", (u32)SIF_MOD_START_PFN, 0x1234, 0x1234000, { "xenboot", "tty", "hvc" } },
		{ "initial domain", (u32)(SIF_INITDOMAIN | SIF_MOD_START_PFN), 0x10, 0x10000, {} },
	};
	for (const auto &row : table) {
		reset(false);
		static struct start_info si;
		si = {};
		si.flags = row.flags;
		si.mod_start = row.mod_start;
		si.mod_len = 0x5000;
		struct boot_params bp = {};
		xen_fill_boot_params(&si, &bp);
		EXPECT_EQ(bp.hdr.ramdisk_image, row.ramdisk_image) << row.what;
		EXPECT_EQ(bp.hdr.ramdisk_size, 0x5000u) << row.what;
		EXPECT_EQ(bp.hdr.type_of_loader, 0x90) << row.what;
		EXPECT_EQ(bp.hdr.hardware_subarch, (u32)X86_SUBARCH_XEN) << row.what;
		EXPECT_EQ(bp.hdr.cmd_line_ptr, (u32)__pa(si.cmd_line)) << row.what;
		EXPECT_EQ(hv.preferred_consoles, row.consoles) << row.what;
	}
}

TEST(XenStartup, VersionChecks)
{
	reset(false);
	const struct { long version; bool at_least_4_2; } table[] = {
		{ (4L << 16) | 1, false }, { (4L << 16) | 2, true }, { 5L << 16, true }, { 3L << 16 | 9, false },
	};
	for (const auto &row : table) {
		hv.version = row.version;
		EXPECT_EQ(xen_running_on_version_or_later(4, 2), row.at_least_4_2) << std::hex << row.version;
	}
	xen_domain_type = XEN_NATIVE;
	hv.version = 9L << 16;
	EXPECT_FALSE(xen_running_on_version_or_later(4, 2));
	xen_domain_type = XEN_PV_DOMAIN;
}

TEST(XenStartup, EmergencyConsoleReachesTheHypervisorOrTheDebugPort)
{
	reset(false);
	xen_raw_console_write("about to get started...\n");
	EXPECT_EQ(hv.console, "about to get started...\n");
	EXPECT_EQ(hv.debug_port, "");

	/* An HVM hypervisor without console I/O: the debug port. Outside Xen too. */
	hv.console_io_supported = false;
	xen_domain_type = XEN_HVM_DOMAIN;
	xen_raw_printk("physdev_op failed %d\n", -1);
	EXPECT_EQ(hv.debug_port, "physdev_op failed -1\n");
	xen_domain_type = XEN_NATIVE;
	xen_raw_console_write("x");
	EXPECT_EQ(hv.debug_port, "physdev_op failed -1\nx");
	xen_domain_type = XEN_PV_DOMAIN;
}

} // namespace
