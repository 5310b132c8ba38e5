/*
 * The initial domain's start-up against the simulated hypervisor: the
 * firmware's video mode, BIOS disks and keyboard flags into the boot block,
 * a video description that does not fit the start-info page contained, and
 * the ACPI sleep entry handed to Xen.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "cpu_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/errno.h>
#include <varno/xen/acpi.h>
#include <varno/xen/interface_x86.h>
#include <asm/bootparam.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include "host_unprefix.h"

using namespace xensim;

namespace {

// Each test starts from a fresh simulator, an empty log and zeroed boot parameters. The hook has
// to be dropped at the end because some tests install lambdas that capture their own locals by
// reference; one left in place would reach into a finished test.
struct XenDom0 : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		csim = CpuSim{};
		boot_params = {};
	}
	void TearDown() override
	{
		platform_hook = nullptr;
		boot_params = {};
		x86_platform = {};
		x86_init.mpparse = {};
	}
};

// The initialiser is positional: font height 14, cursor column 5, cursor row 7, then the size.
// These values differ from the defaults (16 points, row 24), so the checks can tell a copied field
// from a default one.
struct dom0_vga_console_info text_mode(u16 rows, u16 cols)
{
	struct dom0_vga_console_info v = {};
	v.video_type = XEN_VGATYPE_TEXT_MODE_3;
	v.u.text_mode_3 = { 14, 5, 7, rows, cols };
	return v;
}

// The type is a parameter so that the same geometry can pass as VESA, EFI or an unknown kind. The
// numbers agree with each other: 1024 pixels of 4 bytes make 4096 bytes per line, and 768 such
// lines make 0x300000.
struct dom0_vga_console_info frame_buffer(u8 type)
{
	struct dom0_vga_console_info v = {};
	v.video_type = type;
	v.u.vesa_lfb.width = 1024;
	v.u.vesa_lfb.height = 768;
	v.u.vesa_lfb.bytes_per_line = 4096;
	v.u.vesa_lfb.bits_per_pixel = 32;
	v.u.vesa_lfb.lfb_base = 0xe0000000;
	v.u.vesa_lfb.lfb_size = 0x300000;
	v.u.vesa_lfb.red_pos = 16;
	v.u.vesa_lfb.red_size = 8;
	v.u.vesa_lfb.rsvd_pos = 24;
	v.u.vesa_lfb.rsvd_size = 8;
	v.u.vesa_lfb.gbl_caps = 0x5;
	v.u.vesa_lfb.mode_attrs = 0x9b;
	return v;
}

TEST_F(XenDom0, VideoModeIntoTheBootBlock)
{
	// Each row gives a description, how many of its bytes count, and the expected boot block. Text
	// mode needs 14 bytes, so 13 falls back to 25 by 80. A VESA description cut at 30 bytes keeps
	// the frame buffer but loses capabilities and attributes, which 34 bytes bring in; 27 bytes
	// lose the frame buffer too. The EFI row also has 34 bytes, yet expects 0 for both.
	const struct {
		const char *what;
		struct dom0_vga_console_info info;
		size_t size;
		u8 lines, cols, isvga;
		u16 lfb_width;
		u32 caps;
		u16 attrs;
	} table[] = {
		{ "text mode", text_mode(50, 132), 14, 50, 132, 1, 0, 0, 0 },
		{ "text mode, description too short", text_mode(50, 132), 13, 25, 80, 1, 0, 0, 0 },
		{ "VESA, 30 bytes", frame_buffer(XEN_VGATYPE_VESA_LFB), 30, 25, 80, 0x23, 1024, 0, 0 },
		{ "VESA, 34 bytes", frame_buffer(XEN_VGATYPE_VESA_LFB), 34, 25, 80, 0x23, 1024, 5, 0x9b },
		{ "VESA, too short for the frame buffer", frame_buffer(XEN_VGATYPE_VESA_LFB), 27, 25, 80, 1, 0, 0, 0 },
		{ "EFI frame buffer", frame_buffer(XEN_VGATYPE_EFI_LFB), 34, 25, 80, 0x70, 1024, 0, 0 },
		{ "unknown type", frame_buffer(0x42), 34, 25, 80, 1, 0, 0, 0 },
	};
	for (const auto &row : table) {
		// Without this a refused description would show the previous row's values: the 27-byte row
		// expects width 0 right after a row that left 1024.
		boot_params = {};
		xen_init_vga(&row.info, row.size);
		const struct screen_info &si = boot_params.screen_info;
		EXPECT_EQ(si.orig_video_mode, 3) << row.what;
		EXPECT_EQ(si.orig_video_lines, row.lines) << row.what;
		EXPECT_EQ(si.orig_video_cols, row.cols) << row.what;
		EXPECT_EQ(si.orig_video_isVGA, row.isvga) << row.what;
		EXPECT_EQ(si.lfb_width, row.lfb_width) << row.what;
		EXPECT_EQ(si.capabilities, row.caps) << row.what;
		EXPECT_EQ(si.vesa_attributes, row.attrs) << row.what;
		if (row.lfb_width) {
			EXPECT_EQ(si.lfb_depth, 32) << row.what;
			EXPECT_EQ(si.lfb_linelength, 4096) << row.what;
			EXPECT_EQ(si.lfb_base, 0xe0000000u) << row.what;
			EXPECT_EQ(si.red_pos, 16) << row.what;
			EXPECT_EQ(si.rsvd_size, 8) << row.what;
		}
		// 50 lines mark the row whose text description was accepted. Otherwise the cursor is
		// expected on the last of the 25 default lines, row 24.
		if (row.lines == 50) {
			EXPECT_EQ(si.orig_x, 5) << row.what;
			EXPECT_EQ(si.orig_y, 7) << row.what;
			EXPECT_EQ(si.orig_video_points, 14) << row.what;
		} else {
			EXPECT_EQ(si.orig_y, 24) << row.what;
			EXPECT_EQ(si.orig_video_points, 16) << row.what;
		}
	}
}

/* Xen's firmware information: three BIOS disks, two MBR signatures, the keyboard flags. */
void firmware(unsigned int disks, unsigned int signatures)
{
	// The counts are captured by value because this function has returned by the time the hook
	// runs.
	platform_hook = [disks, signatures](struct xen_platform_op *op, long *rc) {
		if (op->cmd != XENPF_firmware_info)
			return false;
		auto *fw = reinterpret_cast<struct xenpf_firmware_info *>(op->u.pad);
		*rc = -2;
		// The failure set beforehand stands for an index at or past the count, which is how the
		// enumeration meets its end: with 3 disks, index 3 gets -2.
		if (fw->type == XEN_FW_DISK_INFO && fw->index < disks) {
			u16 room;
			// The caller states its room in the first two bytes of the parameter block. The fill
			// below starts after them and writes 72 bytes, 74 in all, so the length survives. The
			// fill byte depends on the index, so mixed-up disks would show.
			memcpy(&room, fw->u.disk_info.edd_params, 2);
			EXPECT_EQ(room, 74) << "the block's length is set before each query";
			memset(static_cast<u8 *>(fw->u.disk_info.edd_params) + 2, 0x40 + fw->index, 72);
			fw->u.disk_info.device = (u8)(0x80 + fw->index);
			fw->u.disk_info.version = 0x30;
			fw->u.disk_info.interface_support = 7;
			fw->u.disk_info.legacy_max_cylinder = 1023;
			fw->u.disk_info.legacy_max_head = 254;
			fw->u.disk_info.legacy_sectors_per_track = 63;
			*rc = 0;
		} else if (fw->type == XEN_FW_DISK_MBR_SIGNATURE && fw->index < signatures) {
			fw->u.disk_mbr_signature.mbr_signature = 0xabcd0000 + fw->index;
			*rc = 0;
		} else if (fw->type == XEN_FW_KBD_SHIFT_FLAGS) {
			fw->u.kbd_shift_flags = 0x20;
			*rc = 0;
		}
		return true;
	};
}

TEST_F(XenDom0, BiosDisksIntoTheBootBlock)
{
	const struct { unsigned int disks, signatures; } table[] = { { 3, 2 }, { 0, 0 }, { 9, 20 } };
	for (const auto &row : table) {
		boot_params = {};
		firmware(row.disks, row.signatures);
		xen_boot_params_init_edd();
		// The boot block has room for 6 disks and 16 signatures, so the last row's 9 and 20 must
		// be cut to these instead of running past the arrays.
		unsigned int disks = std::min(row.disks, 6u), sigs = std::min(row.signatures, 16u);
		EXPECT_EQ(boot_params.eddbuf_entries, disks) << row.disks;
		EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, sigs) << row.signatures;
		for (unsigned int i = 0; i < disks; i++) {
			EXPECT_EQ(boot_params.eddbuf[i].device, 0x80 + i) << i;
			EXPECT_EQ(boot_params.eddbuf[i].legacy_max_cylinder, 1023) << i;
			EXPECT_EQ(boot_params.eddbuf[i].legacy_sectors_per_track, 63) << i;
			EXPECT_EQ(boot_params.eddbuf[i].params[2], 0x40 + i) << i;
		}
		for (unsigned int i = 0; i < sigs; i++)
			EXPECT_EQ(boot_params.edd_mbr_sig_buffer[i], 0xabcd0000 + i) << i;
	}
}

TEST_F(XenDom0, StartUpOfTheInitialDomain)
{
	alignas(4096) static unsigned char page[4096];
	auto *si = reinterpret_cast<struct start_info *>(page);
	// Offsets count from the start of the page, where the record itself lies. The last row leaves
	// 12 bytes, two short of a text description, so the default 25 lines remain. Its sum also
	// wraps in 32 bits: 4084 + 0xffffffff gives 4083, which would look like an end inside the
	// page.
	const struct {
		const char *what;
		u32 off, size;
		u8 lines;	/* what the boot block says after */
	} table[] = {
		{ "description after the record", 2048, 14, 50 },
		{ "offset beyond the page", 8192, 14, 25 },
		{ "offset inside the record itself", 16, 14, 25 },
		{ "size beyond the page: only what is inside", 4096 - 12, 0xffffffff, 25 },
	};
	for (const auto &row : table) {
		memset(page, 0, sizeof(page));
		boot_params = {};
		si->flags = SIF_INITDOMAIN;
		si->console.dom0.info_off = row.off;
		si->console.dom0.info_size = row.size;
		// At offset 16 a well-formed 50-line description really is present, so the expected 25
		// lines there can come only from refusing the offset.
		if (row.off + 14 <= sizeof(page)) {
			struct dom0_vga_console_info v = text_mode(50, 132);
			memcpy(page + row.off, &v, std::min<size_t>(sizeof(v), sizeof(page) - row.off));
		}
		firmware(1, 1);
		// Cleared for each row, so that the pointers checked below were installed by this row's
		// call and not left by the one before.
		x86_platform = {};
		x86_init.mpparse = {};
		xen_dom0_boot_setup(si);
		EXPECT_EQ(boot_params.screen_info.orig_video_lines, row.lines) << row.what;
		// The console field is a union: the offset and size written above would read as a frame
		// number and an event channel if they were left behind.
		EXPECT_EQ(si->console.domU.mfn, 0u) << row.what;
		EXPECT_EQ(si->console.domU.evtchn, 0u) << row.what;
		EXPECT_EQ(boot_params.kbd_status, 0x20) << row.what;
		EXPECT_EQ(boot_params.eddbuf_entries, 1) << row.what;
		EXPECT_EQ(csim.prepare_sleep, &xen_acpi_notify_hypervisor_sleep) << row.what;
		EXPECT_EQ(csim.prepare_extended_sleep, &xen_acpi_notify_hypervisor_extended_sleep) << row.what;
		EXPECT_NE(x86_init.mpparse.find_smp_config, nullptr) << row.what;
		EXPECT_NE(x86_init.mpparse.get_smp_config, nullptr) << row.what;
		// Fatal on mismatch, because the next line calls through this pointer.
		ASSERT_EQ(x86_platform.set_legacy_features, &xen_dom0_set_legacy_features) << row.what;
		x86_platform.set_legacy_features();
		EXPECT_EQ(x86_platform.legacy.rtc, 1) << row.what;
	}
	// The recorded calls are not reset inside the loop, so four rows with one request each add up
	// to 4.
	EXPECT_EQ(std::count(csim.calls.begin(), csim.calls.end(), "pci_request_acs"), 4);
}

TEST_F(XenDom0, SleepEntryGoesToXen)
{
	struct xenpf_enter_acpi_sleep seen = {};
	unsigned int calls = 0;
	platform_hook = [&](struct xen_platform_op *op, long *rc) {
		if (op->cmd != XENPF_enter_acpi_sleep)
			return false;
		memcpy(&seen, op->u.pad, sizeof(seen));
		calls++;
		*rc = -22;	/* whatever Xen answers, the sleep was the platform's */
		return true;
	};
	// The PM1 values may have 16 bits and the extended ones 8, so 0x10000 and 0x100 are the first
	// values refused. An accepted row returns 1 although the hook answers -22.
	const struct {
		const char *what;
		bool extended;
		u32 a, b;
		int result;
		unsigned int flags;
	} table[] = {
		{ "PM1 control values", false, 0x1c01, 0x2001, 1, 0 },
		{ "PM1 value of 17 bits", false, 0x10000, 0, -1, 0 },
		{ "second PM1 value of 17 bits", false, 0, 0x10000, -1, 0 },
		{ "extended, 8 bits", true, 0xff, 0x01, 1, 1 },
		{ "extended, 9 bits", true, 0x100, 0, -1, 0 },
	};
	for (const auto &row : table) {
		calls = 0;
		seen = {};
		host_log_reset();
		int rc = row.extended ? xen_acpi_notify_hypervisor_extended_sleep(3, row.a, row.b)
				      : xen_acpi_notify_hypervisor_sleep(3, row.a, row.b);
		EXPECT_EQ(rc, row.result) << row.what;
		// A refused value must not reach Xen at all and leaves exactly one warning, which is why
		// the log is reset for each row.
		if (row.result < 0) {
			EXPECT_EQ(calls, 0u) << row.what;
			ASSERT_EQ(host_warnings().size(), 1u) << row.what;
			EXPECT_NE(host_warnings()[0].find("bits of sleep control values"), std::string::npos) << row.what;
			continue;
		}
		EXPECT_EQ(calls, 1u) << row.what;
		EXPECT_EQ(seen.val_a, row.a) << row.what;
		EXPECT_EQ(seen.val_b, row.b) << row.what;
		EXPECT_EQ(seen.sleep_state, 3u) << row.what;
		EXPECT_EQ(seen.flags, row.flags) << row.what;
	}
}

/* Processors kept idle: Xen's core parking is asked, and tells how many it idles. */
TEST_F(XenDom0, CoreParkingSetsAndReadsTheIdleCount)
{
	// A small model of Xen whose idle count survives between calls. The two result codes can be
	// set separately, so setting and reading can be made to fail independently.
	struct { unsigned int idle = 0; long set_rc = 0, get_rc = 0; std::vector<u32> types; } xen;
	platform_hook = [&](struct xen_platform_op *op, long *rc) {
		if (op->cmd != XENPF_core_parking)
			return false;
		EXPECT_EQ(op->interface_version, XENPF_INTERFACE_VERSION);
		auto *parking = reinterpret_cast<struct xenpf_core_parking *>(op->u.pad);
		xen.types.push_back(parking->type);
		if (parking->type == XEN_CORE_PARKING_SET) {
			*rc = xen.set_rc;
			if (!*rc)
				xen.idle = parking->idle_nums > 6 ? 6 : parking->idle_nums;	/* 6 of 8 at most */
		} else {
			*rc = xen.get_rc;
			parking->idle_nums = xen.idle;
		}
		return true;
	};

	EXPECT_EQ(xen_acpi_pad_idle_cpus(3), 0);
	EXPECT_EQ(xen_acpi_pad_idle_cpus_num(), 3);
	EXPECT_EQ(xen_acpi_pad_idle_cpus(8), 0);
	EXPECT_EQ(xen_acpi_pad_idle_cpus_num(), 6) << "what Xen really idles";
	// Setting does not read back and reading does not set: each call made exactly one request, in
	// this order.
	EXPECT_EQ(xen.types, (std::vector<u32>{ XEN_CORE_PARKING_SET, XEN_CORE_PARKING_GET, XEN_CORE_PARKING_SET,
						 XEN_CORE_PARKING_GET }));

	xen.set_rc = -EINVAL;
	EXPECT_EQ(xen_acpi_pad_idle_cpus(2), -EINVAL);
	// The model still holds 6, since the refused request for 2 changed nothing, and it fills that
	// count in even when failing. The error has to win over it.
	xen.get_rc = -ENOSYS;
	EXPECT_EQ(xen_acpi_pad_idle_cpus_num(), -ENOSYS) << "an error, not a count";
}

} // namespace
