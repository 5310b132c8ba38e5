/*
 * What start-up takes from the simulated start-info page, the hypervisor's
 * version checks and the emergency console.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "cpu_sim.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pci_x86.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include <varno/acpi_tables_standin.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/xen/hypercall.h>
#include "host_unprefix.h"

// Each test resets the simulator, sets its inputs in hv, mmu or csim and in the start-info page,
// calls the kernel's start-up code, then checks the calls the simulator recorded and the kernel
// globals left behind. The first two tests walk tables, one row per kind of guest, and label
// failures with the row's text. Kernel globals such as xen_domain_type and xen_features outlive a
// test, so the tests set them before use and put them back at the end.
extern "C" int nx_configured;

using namespace xensim;

namespace {

TEST(XenStartup, BootBlockFromTheStartInfoPage)
{
	// With SIF_MOD_START_PFN, mod_start is a frame number and must come out as a byte address:
	// 0x1234 << 12 is 0x1234000. The initial domain is expected to add no preferred consoles.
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
		// The page is static and keeps the previous row's contents until cleared here.
		si = {};
		si.flags = row.flags;
		si.mod_start = row.mod_start;
		si.mod_len = 0x5000;
		struct boot_params bp = {};
		xen_fill_boot_params(&si, &bp);
		EXPECT_EQ(bp.hdr.ramdisk_image, row.ramdisk_image) << row.what;
		// The length is passed on even in the row whose ramdisk address is 0.
		EXPECT_EQ(bp.hdr.ramdisk_size, 0x5000u) << row.what;
		EXPECT_EQ(bp.hdr.type_of_loader, 0x90) << row.what;
		EXPECT_EQ(bp.hdr.hardware_subarch, (u32)X86_SUBARCH_XEN) << row.what;
		EXPECT_EQ(bp.hdr.cmd_line_ptr, (u32)__pa(si.cmd_line)) << row.what;
		EXPECT_EQ(hv.preferred_consoles, row.consoles) << row.what;
	}
}

TEST(XenStartup, StartKernelFromThePvEntry)
{
	// In physdev, the first number is the command, negative when it went through the compat call,
	// and the second is the first word of its argument, here the requested I/O privilege level 1.
	const struct {
		const char *what;
		bool started_by_xen;
		u32 features;
		bool physdev_enosys;
		long physdev_result;
		/* physdev calls seen: modern set_iopl (6), compat set_iopl (-7), none. */
		std::vector<std::pair<int, uint32_t>> physdev;
		const char *console;
	} table[] = {
		{ "not started by Xen", false, 0, false, 0, {}, "" },
		{ "unprivileged PV guest", true, 0, false, 0, { { 6, 1 } },
		  "mapping kernel into physical memory\nabout to get started...\n" },
		{ "old hypervisor: set_iopl through the compat call", true, 0, true, 0, { { -7, 1 } },
		  "mapping kernel into physical memory\nabout to get started...\n" },
		{ "set_iopl refused: reported, start-up goes on", true, 0, false, -1, { { 6, 1 } },
		  "mapping kernel into physical memory\nphysdev_op failed -1\nabout to get started...\n" },
		{ "PVH guest: no I/O privilege call", true, (1u << XENFEAT_auto_translated_physmap) |
		  (1u << XENFEAT_hvm_callback_vector), false, 0, {},
		  "mapping kernel into physical memory\nabout to get started...\n" },
	};
	for (const auto &row : table) {
		reset(false);
		// The values from here on differ from what a PV start must leave, so each later check
		// proves that the entry wrote the variable and did not just find it right.
		xen_domain_type = XEN_NATIVE;
		hv.features = row.features;
		mmu.physdev_enosys = row.physdev_enosys;
		mmu.physdev_result = row.physdev_result;
		pv_info = { 3, 1, 0, "bare hardware" };
		x86_init.oem.banner = nullptr;
		__supported_pte_mask = ~0ULL;
		__userpte_alloc_gfp = GFP_KERNEL | __GFP_HIGHMEM;
		acpi_numa = 0;
		early_boot_irqs_disabled = false;
		// The extra bit 2 shows that only the BIOS probe flag is dropped and other bits survive.
		pci_probe = PCI_PROBE_BIOS | 2;
		nx_configured = 0;
		xen_have_vector_callback = 0;
		install_native_cpu_ops();
		static struct start_info si;
		si = {};
		si.flags = SIF_MOD_START_PFN;
		si.mod_start = 0x40;
		si.mod_len = 0x1000;
		// A null pointer is how the entry learns that Xen did not start it; it must then return
		// with everything untouched.
		xen_start_info = row.started_by_xen ? &si : nullptr;

		kernel_pagetable_takeovers = 0;
		// The shadow starts at 0 while the register holds 0x6f0, so reading 0x6f0 back later
		// proves the shadow was loaded.
		this_cpu_write(cpu_tlbstate.cr4, 0UL);
		csim.cr4 = 0x6f0;
		xen_start_kernel();
		EXPECT_EQ(kernel_pagetable_takeovers, row.started_by_xen ? 1u : 0u) << row.what;

		EXPECT_EQ(hv.console, row.console) << row.what;
		EXPECT_EQ(mmu.physdev, row.physdev) << row.what;
		if (!row.started_by_xen) {
			EXPECT_EQ(xen_domain_type, XEN_NATIVE) << row.what;
			EXPECT_EQ(hv.started_with, nullptr) << row.what;
			EXPECT_EQ(pv_info.kernel_rpl, 3u) << row.what;
			EXPECT_TRUE(arch_local_save_flags() & X86_EFLAGS_IF) << row.what;
			continue;
		}
		// Any non-zero features count as PVH here, so a row with other feature bits would need its
		// own flag.
		bool pvh = row.features != 0;
		EXPECT_EQ(xen_domain_type, XEN_PV_DOMAIN) << row.what;
		EXPECT_EQ(xen_have_vector_callback, pvh ? 1 : 0) << row.what;
		EXPECT_EQ(pv_info.kernel_rpl, 0u) << row.what;
		EXPECT_EQ(pv_info.shared_kernel_pmd, 0) << row.what;
		EXPECT_EQ(pv_info.extra_user_64bit_cs, 0xe033) << row.what;
		EXPECT_STREQ(pv_info.name, "Xen") << row.what;
		EXPECT_EQ(x86_init.oem.banner, &xen_banner) << row.what;
		EXPECT_EQ(__supported_pte_mask & _PAGE_GLOBAL, 0u) << row.what;
		EXPECT_NE(__supported_pte_mask & _PAGE_NX, 0u) << row.what;
		EXPECT_EQ(__userpte_alloc_gfp, GFP_KERNEL) << row.what;
		EXPECT_EQ(nx_configured, 1) << row.what;
		EXPECT_EQ(acpi_numa, -1) << row.what;
		EXPECT_FALSE(arch_local_save_flags() & X86_EFLAGS_IF) << row.what;
		EXPECT_TRUE(early_boot_irqs_disabled) << row.what;
		EXPECT_EQ(pci_probe, 2u) << row.what;
		EXPECT_EQ(per_cpu(xen_vcpu, 0), &HYPERVISOR_shared_info->vcpu_info[0]) << row.what;
		/* The native entry that fills the CR4 shadow is skipped: the PV entry fills it from CR4. */
		EXPECT_EQ(cr4_read_shadow(), 0x6f0u) << row.what;
		// Frame 0x40 << 12 gives 0x40000.
		EXPECT_EQ(boot_params.hdr.ramdisk_image, 0x40000u) << row.what;
		EXPECT_EQ(boot_params.hdr.type_of_loader, 0x90) << row.what;
		/* The generic start is reached with the boot block's physical address. */
		EXPECT_EQ(hv.started_with, reinterpret_cast<char *>(__pa(&boot_params))) << row.what;
		// The PV entry leaves interrupts off; turn them on so that the next row or test does not
		// inherit that.
		arch_local_irq_enable();
	}
	// The last row is a PVH guest, and its feature bits and callback flag would otherwise reach
	// later tests, along with a pointer to this test's page.
	xen_start_info = nullptr;
	memset(xen_features, 0, sizeof(xen_features));
	xen_have_vector_callback = 0;
}

TEST(XenStartup, PhysdevCompatCopiesBackOnlyWhatTheCommandReturns)
{
	reset(false);
	// Refusing the modern call with ENOSYS forces the compat path.
	mmu.physdev_enosys = true;
	/* The IRQ status query returns its flags word; set_iopl returns nothing. */
	struct { u32 irq, flags; } query = { 9, 0 };
	EXPECT_EQ(xen_physdev(5, &query), 0);
	EXPECT_EQ(query.irq, 9u);
	// The simulator's answer replaces the initial 0, which shows that the result was copied back.
	EXPECT_EQ(query.flags, 0xababababu);
	struct physdev_set_iopl iopl = { .iopl = 3 };
	EXPECT_EQ(xen_physdev(PHYSDEVOP_set_iopl, &iopl), 0);
	// The caller's 3 must survive: copying back after a command that returns nothing would
	// overwrite it.
	EXPECT_EQ(iopl.iopl, 3u);
	EXPECT_EQ(mmu.physdev, (std::vector<std::pair<int, uint32_t>>{ { -6, 9 }, { -7, 3 } }));
}

TEST(XenStartup, VersionChecks)
{
	reset(false);
	// The major number sits above bit 16 and the minor below it. 5.0 passes although its minor is
	// under 2, and 3.9 fails although its minor is over 2, so the major must be compared first.
	const struct { long version; bool at_least_4_2; } table[] = {
		{ (4L << 16) | 1, false }, { (4L << 16) | 2, true }, { 5L << 16, true }, { 3L << 16 | 9, false },
	};
	for (const auto &row : table) {
		hv.version = row.version;
		EXPECT_EQ(xen_running_on_version_or_later(4, 2), row.at_least_4_2) << std::hex << row.version;
	}
	// Outside Xen the answer is false even with 9.0 on offer.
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
	// This also covers the formatting done by xen_raw_printk before the text is written.
	xen_raw_printk("physdev_op failed %d\n", -1);
	EXPECT_EQ(hv.debug_port, "physdev_op failed -1\n");
	xen_domain_type = XEN_NATIVE;
	xen_raw_console_write("x");
	// The debug port's text accumulates, so the earlier line is still in front of the new "x".
	EXPECT_EQ(hv.debug_port, "physdev_op failed -1\nx");
	xen_domain_type = XEN_PV_DOMAIN;
}

} // namespace
