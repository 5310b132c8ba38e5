/*
 * EFI of the initial domain through Xen: the run-time services as platform
 * calls against a simulated firmware behind the hypervisor, and the system
 * table built from what Xen tells of the firmware.
 */
#include <gtest/gtest.h>

#include "xen_sim.h"
#include "common/printk_host.h"

#include <cstring>

#include "host_prefix.h"
#include <varno/efi.h>
#include <varno/errno.h>
#include <varno/xen/xen.h>
#include <varno/xen/xen-efi.h>
#include <varno/xen/interface.h>
#include <varno/xen/interface_x86.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include "host_unprefix.h"

using namespace xensim;

namespace {

// EFI error codes have the top bit of the 64-bit status set; the error's number, 5, is in the low
// bits.
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = 0x8000000000000005UL;

/* The firmware behind Xen: what each service answers, and what the guest asked. */
struct Firmware {
	// Two results are kept apart here. A negative rc means the platform call itself failed, and
	// the caller sees EFI_UNSUPPORTED; status is the firmware's own answer, which is passed
	// through unchanged.
	std::vector<struct xenpf_efi_runtime_call> calls;
	long rc = 0;	/* the platform call's own result */
	efi_status_t status = EFI_SUCCESS;
	struct xenpf_efi_time now = { 2026, 12, 21, 5, 10, 30, 123456789, -60, 1 };
	// Five bytes are "hello" without its terminator. The literal that is copied from has 6 bytes,
	// so a larger size would read past it.
	u64 variable_size = 5;	/* what a variable holds */
	/* Firmware information by index; absent indexes fail. */
	std::map<u32, std::function<void(struct xenpf_firmware_info *)>> info;
};
Firmware fw;

// Stands in for Xen on two operations and returns false for others. True means that the operation
// was answered, even if rc holds an error.
bool answer(struct xen_platform_op *op, long *rc)
{
	if (op->cmd == XENPF_firmware_info) {
		auto *info = reinterpret_cast<struct xenpf_firmware_info *>(op->u.pad);
		// A query of another type is treated like an absent index: both end up as -ENOENT.
		auto it = info->type == XEN_FW_EFI_INFO ? fw.info.find(info->index) : fw.info.end();
		*rc = it == fw.info.end() ? -ENOENT : 0;
		if (it != fw.info.end())
			it->second(info);
		return true;
	}
	if (op->cmd != XENPF_efi_runtime_call)
		return false;
	EXPECT_EQ(op->interface_version, XENPF_INTERFACE_VERSION);
	auto *call = reinterpret_cast<struct xenpf_efi_runtime_call *>(op->u.pad);
	// The request is copied before outputs are written over it, so tests can see what the guest
	// sent: get_next_variable_name is recorded with size 64 although the answer puts 12 in the
	// same field.
	fw.calls.push_back(*call);
	*rc = fw.rc;
	if (fw.rc < 0) {
		/* A failed call may leave anything behind: nothing of it may reach the caller. */
		memset(&call->u, 0xa5, sizeof(call->u));
		// This field carries results too, such as the monotonic count or a variable's attributes,
		// so it is spoiled along with the union.
		call->misc = 0xa5a5a5a5;
		return true;
	}
	// Set before the switch, because the variable service may replace it with its own error.
	call->status = fw.status;
	switch (call->function) {
	case XEN_EFI_get_time:
		call->u.get_time.time = fw.now;
		call->u.get_time.resolution = 1;
		call->u.get_time.accuracy = 50;
		call->misc = XEN_EFI_GET_TIME_SET_CLEARS_NS;
		break;
	case XEN_EFI_get_wakeup_time:
		call->u.get_wakeup_time = fw.now;
		// The pending bit is set without the enabled bit, so the two outputs must differ and a
		// mix-up of them shows.
		call->misc = XEN_EFI_GET_WAKEUP_TIME_PENDING;
		break;
	case XEN_EFI_get_next_high_monotonic_count:
		call->misc = 77;
		break;
	case XEN_EFI_get_variable:
		if (call->u.get_variable.size >= fw.variable_size)
			memcpy(call->u.get_variable.data, "hello", fw.variable_size);
		else
			call->status = EFI_BUFFER_TOO_SMALL;
		// The size is reported whether or not the data fitted. With room for 2 bytes the caller
		// gets the error and the needed 5; with 16 it gets the data and 5.
		call->u.get_variable.size = fw.variable_size;
		call->misc = 7;	/* its attributes */
		break;
	case XEN_EFI_get_next_variable_name:
		call->u.get_next_variable_name.size = 12;
		call->u.get_next_variable_name.vendor_guid.data1 = 0x8be4df61;
		break;
	case XEN_EFI_query_variable_info:
		call->u.query_variable_info.max_store_size = 65536;
		call->u.query_variable_info.remain_store_size = 4096;
		call->u.query_variable_info.max_size = 1024;
		break;
	case XEN_EFI_query_capsule_capabilities:
		call->u.query_capsule_capabilities.max_capsule_size = 1 << 20;
		call->u.query_capsule_capabilities.reset_type = 2;
		break;
	}
	return true;
}

// The saved pointer and domain type must be put back, because a test may point xen_start_info at
// this fixture's own record, which goes away with it.
struct XenEfi : ::testing::Test {
	struct start_info si = {};
	struct start_info *saved_si;
	enum xen_domain_type saved_type;
	void SetUp() override
	{
		fw = Firmware{};
		platform_hook = answer;
		// Firmware of at least 2.00 is needed for the variable-info and capsule services; with an
		// older version they are refused before any call is made.
		efi_xen.runtime_version = EFI_2_00_SYSTEM_TABLE_REVISION;
		saved_si = xen_start_info;
		saved_type = xen_domain_type;
	}
	void TearDown() override
	{
		platform_hook = nullptr;
		efi_xen.runtime_version = 0;
		efi_xen.flags = 0;
		efi_xen.systab = nullptr;
		xen_start_info = saved_si;
		xen_domain_type = saved_type;
		boot_params = {};
	}
};

/* Each service is one call of its number; the outputs come back where the caller asked. */
TEST_F(XenEfi, ServicesAreOnePlatformCallEach)
{
	efi_time_t tm = {};
	efi_time_cap_t cap = {};
	EXPECT_EQ(xen_efi_get_time(&tm, &cap), EFI_SUCCESS);
	EXPECT_EQ(tm.year, 2026);
	EXPECT_EQ(tm.nanosecond, 123456789u);
	EXPECT_EQ(tm.timezone, -60);
	EXPECT_EQ(tm.daylight, 1);
	EXPECT_EQ(cap.resolution, 1u);
	EXPECT_EQ(cap.accuracy, 50u);
	EXPECT_EQ(cap.sets_to_zero, 1);
	EXPECT_EQ(xen_efi_get_time(&tm, nullptr), EFI_SUCCESS) << "the capabilities only if asked";

	tm.year = 2030;
	EXPECT_EQ(xen_efi_set_time(&tm), EFI_SUCCESS);
	EXPECT_EQ(fw.calls.back().u.set_time.year, 2030);

	// 9 is neither of the possible answers, so both outputs must really be written to pass.
	efi_bool_t enabled = 9, pending = 9;
	EXPECT_EQ(xen_efi_get_wakeup_time(&enabled, &pending, &tm), EFI_SUCCESS);
	EXPECT_EQ(enabled, 0);
	EXPECT_EQ(pending, 1);
	// The time held 2030 from the step before, so 2026 shows that the wake-up time was copied out.
	EXPECT_EQ(tm.year, 2026);

	u32 count = 0;
	EXPECT_EQ(xen_efi_get_next_high_mono_count(&count), EFI_SUCCESS);
	EXPECT_EQ(count, 77u);

	efi_char16_t name[] = { 'B', 'o', 'o', 't', 0 };
	efi_guid_t vendor = {};
	// The first byte of the GUID arrives as the low byte of data1, since x86 is little-endian.
	vendor.b[0] = 0x61;
	char data[16] = {};
	unsigned long size = sizeof(data);
	u32 attr = 0;
	EXPECT_EQ(xen_efi_get_variable(name, &vendor, &attr, &size, data), EFI_SUCCESS);
	EXPECT_EQ(fw.calls.back().u.get_variable.name, name) << "the name goes by reference";
	EXPECT_EQ(fw.calls.back().u.get_variable.vendor_guid.data1 & 0xff, 0x61u);
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(attr, 7u);
	EXPECT_STREQ(data, "hello");
	// Passing no attribute pointer must be accepted as well; the size is both input (room) and
	// output (length).
	size = 2;
	EXPECT_EQ(xen_efi_get_variable(name, &vendor, nullptr, &size, data), EFI_BUFFER_TOO_SMALL)
		<< "the firmware's status as it is";
	EXPECT_EQ(size, 5u) << "the size it needs";

	EXPECT_EQ(xen_efi_set_variable(name, &vendor, 6, 5, data), EFI_SUCCESS);
	// The attributes of a variable being set travel in misc, whereas the variable-info query below
	// has an attribute field of its own.
	EXPECT_EQ(fw.calls.back().misc, 6u);
	EXPECT_EQ(fw.calls.back().u.set_variable.size, 5u);
	EXPECT_EQ(fw.calls.back().u.set_variable.data, data);

	size = 64;
	EXPECT_EQ(xen_efi_get_next_variable(&size, name, &vendor), EFI_SUCCESS);
	EXPECT_EQ(fw.calls.back().u.get_next_variable_name.size, 64u);
	EXPECT_EQ(size, 12u);
	u32 data1;
	memcpy(&data1, vendor.b, sizeof(data1));
	EXPECT_EQ(data1, 0x8be4df61u) << "the next variable's vendor";

	u64 storage = 0, remaining = 0, largest = 0;
	EXPECT_EQ(xen_efi_query_variable_info(7, &storage, &remaining, &largest), EFI_SUCCESS);
	EXPECT_EQ(fw.calls.back().u.query_variable_info.attr, 7u);
	EXPECT_EQ(storage, 65536u);
	EXPECT_EQ(remaining, 4096u);
	EXPECT_EQ(largest, 1024u);

	efi_capsule_header_t capsule = {};
	efi_capsule_header_t *capsules[1] = { &capsule };
	u64 max_size = 0;
	int reset_type = -1;
	EXPECT_EQ(xen_efi_query_capsule_caps(capsules, 1, &max_size, &reset_type), EFI_SUCCESS);
	EXPECT_EQ(max_size, 1u << 20);
	EXPECT_EQ(reset_type, 2);
	EXPECT_EQ(xen_efi_update_capsule(capsules, 1, 0x123000), EFI_SUCCESS);
	EXPECT_EQ(fw.calls.back().u.update_capsule.capsule_header_array, capsules);
	EXPECT_EQ(fw.calls.back().u.update_capsule.capsule_count, 1u);
	EXPECT_EQ(fw.calls.back().u.update_capsule.sg_list, 0x123000u);

	// The service numbers in the order of the calls above. Time and get_variable appear twice
	// because each is called twice; 4, setting the wake-up time, is missing because the next test
	// covers it.
	const u32 numbers[] = { 1, 1, 2, 3, 5, 6, 6, 7, 8, 9, 10, 11 };
	// Fatal on mismatch, since the loop indexes the table by the number of recorded calls.
	ASSERT_EQ(fw.calls.size(), std::size(numbers));
	for (size_t i = 0; i < fw.calls.size(); i++)
		EXPECT_EQ(fw.calls[i].function, numbers[i]) << i;
}

/* With no time only the enable state changes; with one, it goes along. */
TEST_F(XenEfi, WakeUpTimeWithAndWithoutATime)
{
	efi_time_t tm = {};
	tm.year = 2027;
	// Without a time the request carries the enable-only bit and a zero year, so no time is passed
	// along by accident. The enable bit is independent of that, which gives the four combinations.
	const struct { efi_bool_t enable; efi_time_t *time; u32 misc; u16 year; } rows[] = {
		{ 1, &tm, XEN_EFI_SET_WAKEUP_TIME_ENABLE, 2027 },
		{ 0, &tm, 0, 2027 },
		{ 1, nullptr, XEN_EFI_SET_WAKEUP_TIME_ENABLE | XEN_EFI_SET_WAKEUP_TIME_ENABLE_ONLY, 0 },
		{ 0, nullptr, XEN_EFI_SET_WAKEUP_TIME_ENABLE_ONLY, 0 },
	};
	for (const auto &row : rows) {
		EXPECT_EQ(xen_efi_set_wakeup_time(row.enable, row.time), EFI_SUCCESS);
		EXPECT_EQ(fw.calls.back().misc, row.misc) << (int)row.enable << " " << (row.time != nullptr);
		EXPECT_EQ(fw.calls.back().u.set_wakeup_time.year, row.year);
	}
}

/*
 * A failing platform call is EFI_UNSUPPORTED and changes nothing of the
 * caller's; the EFI 2.0 services on older firmware are refused unasked.
 */
TEST_F(XenEfi, FailuresAndOldFirmware)
{
	// From here the simulated call fails and fills its outputs with 0xa5 bytes. Each variable
	// below therefore keeps its starting value only if the wrapper copies nothing back on failure;
	// a careless copy would turn the count 5 into 0xa5a5a5a5.
	fw.rc = -ENOSYS;
	efi_char16_t name[] = { 'X', 0 };
	efi_guid_t vendor = {};
	char data[8];
	unsigned long size = sizeof(data);
	u32 attr = 3;
	EXPECT_EQ(xen_efi_get_variable(name, &vendor, &attr, &size, data), EFI_UNSUPPORTED);
	EXPECT_EQ(size, sizeof(data));
	EXPECT_EQ(attr, 3u);
	u32 count = 5;
	EXPECT_EQ(xen_efi_get_next_high_mono_count(&count), EFI_UNSUPPORTED);
	EXPECT_EQ(count, 5u);
	efi_time_t tm = {};
	EXPECT_EQ(xen_efi_get_time(&tm, nullptr), EFI_UNSUPPORTED);
	EXPECT_EQ(tm.year, 0);
	unsigned long name_size = 4;
	EXPECT_EQ(xen_efi_get_next_variable(&name_size, name, &vendor), EFI_UNSUPPORTED);
	EXPECT_EQ(name_size, 4u);
	EXPECT_EQ(vendor.b[0], 0);

	fw.rc = 0;
	// The failed calls above were recorded too; they are dropped so that the emptiness check below
	// speaks for the refused services alone.
	fw.calls.clear();
	// The major version is in the upper 16 bits, so this is 1.00, below the 2.00 that the three
	// services need.
	efi_xen.runtime_version = 0x10000;
	u64 a, b, c;
	efi_capsule_header_t *capsules[1] = {};
	int reset_type;
	EXPECT_EQ(xen_efi_query_variable_info(7, &a, &b, &c), EFI_UNSUPPORTED);
	EXPECT_EQ(xen_efi_query_capsule_caps(capsules, 1, &a, &reset_type), EFI_UNSUPPORTED);
	EXPECT_EQ(xen_efi_update_capsule(capsules, 1, 0), EFI_UNSUPPORTED);
	EXPECT_TRUE(fw.calls.empty()) << "no call for what EFI 1.x lacks";
	EXPECT_EQ(xen_efi_get_next_high_mono_count(&count), EFI_SUCCESS) << "the older services still go";
}

// The system table stores physical addresses, so the string is read through its kernel mapping. It
// must be zero-terminated, as the length is found by scanning.
std::u16string utf16_at(unsigned long pa)
{
	return std::u16string(static_cast<const char16_t *>(__va(pa)));
}

/*
 * The initial domain's system table comes from Xen's answers: without the
 * configuration table there is no EFI, without a vendor it is "UNKNOWN".
 */
TEST_F(XenEfi, SystemTableFromXensAnswers)
{
	// Both the flag and the domain type make this the initial domain. The last step clears the
	// flag alone, and the probe then finds nothing.
	si.flags = SIF_INITDOMAIN;
	xen_start_info = &si;
	xen_domain_type = XEN_PV_DOMAIN;

	// No firmware answers are registered yet, so each query fails and the boot block must stay
	// without a loader signature.
	xen_efi_init();
	EXPECT_EQ(boot_params.efi_info.efi_loader_signature, 0u) << "no EFI without its configuration table";
	EXPECT_EQ(efi_xen.flags, 0u);

	fw.info[XEN_FW_EFI_CONFIG_TABLE] = [](struct xenpf_firmware_info *i) {
		i->u.efi_info.cfg.addr = 0x7fe00000;
		i->u.efi_info.cfg.nent = 9;
	};
	fw.info[XEN_FW_EFI_VERSION] = [](struct xenpf_firmware_info *i) { i->u.efi_info.version = 0x2001f; };
	// The two versions differ on purpose: 0x2001f must end up as the table's revision and 0x20028
	// as the run-time version, so swapping them would fail.
	fw.info[XEN_FW_EFI_RT_VERSION] = [](struct xenpf_firmware_info *i) { i->u.efi_info.version = 0x20028; };
	efi_system_table_t *t = xen_efi_probe();
	ASSERT_EQ(t, &efi_systab_xen);
	EXPECT_EQ(t->hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
	EXPECT_EQ(t->tables, 0x7fe00000u);
	EXPECT_EQ(t->nr_tables, 9u);
	EXPECT_EQ(t->hdr.revision, 0x2001fu);
	EXPECT_EQ(efi_xen.runtime_version, 0x20028u);
	EXPECT_EQ(utf16_at(t->fw_vendor), u"UNKNOWN");
	// There is no run-time table to point at: the services are reached through function pointers
	// such as get_variable, which make platform calls.
	EXPECT_EQ(t->runtime, EFI_INVALID_TABLE_ADDR);
	EXPECT_EQ(efi_xen.acpi20, EFI_INVALID_TABLE_ADDR);
	EXPECT_EQ(efi_xen.smbios, EFI_INVALID_TABLE_ADDR);
	EXPECT_EQ(efi_xen.get_variable, xen_efi_get_variable);
	EXPECT_EQ(efi_xen.reset_system, nullptr);

	// Static, so that the lambda can store into it without a capture.
	static u32 room;
	fw.info[XEN_FW_EFI_VENDOR] = [](struct xenpf_firmware_info *i) {
		room = i->u.efi_info.vendor.bufsz;
		static const char16_t name[] = u"Acme Firmware";
		// The copy includes the terminator: 14 characters of 2 bytes are 28 bytes, well inside the
		// 200 offered.
		memcpy(i->u.efi_info.vendor.name, name, sizeof(name));
		i->u.efi_info.vendor.revision = 0x10000;
	};
	// Run again now that all the answers exist; this time the boot block is filled in and the
	// vendor replaces "UNKNOWN".
	xen_efi_init();
	EXPECT_EQ(room, 200u) << "100 UTF-16 characters of room";
	EXPECT_EQ(utf16_at(efi_systab_xen.fw_vendor), u"Acme Firmware");
	EXPECT_EQ(efi_systab_xen.fw_revision, 0x10000u);
	// Four bytes are compared, the three letters and the terminating zero.
	EXPECT_EQ(memcmp(&boot_params.efi_info.efi_loader_signature, "Xen", 4), 0);
	// The boot block keeps the table's physical address in two 32-bit halves, so both are checked.
	const unsigned long pa = __pa(&efi_systab_xen);
	EXPECT_EQ(boot_params.efi_info.efi_systab, (u32)pa);
	EXPECT_EQ(boot_params.efi_info.efi_systab_hi, (u32)(pa >> 32));
	// Compared for equality, so an extra feature bit would fail as surely as a missing one.
	EXPECT_EQ(efi_xen.flags, (1UL << EFI_BOOT) | (1UL << EFI_PARAVIRT) | (1UL << EFI_64BIT));

	/* Only the initial domain sees the firmware. */
	si.flags = 0;
	EXPECT_EQ(xen_efi_probe(), nullptr);
}

} // namespace
