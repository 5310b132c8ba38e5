/*
 * Checks how a guest recognises KVM through CPUID and whether the structures it shares with the
 * host have the expected layout. sig builds register values from a 12-byte text; the signature
 * test feeds them straight to the matcher, while the search test serves them from a map of fake
 * leaves through a callback. The layout test compares offsets and sizes only.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <map>

#include "host_prefix.h"
#include <asm/kvm_para.h>
#include <asm/pvclock-abi.h>
#include "kvm_internal.h"
#include "host_unprefix.h"

using kvm_detail::cpuid_out;

namespace {

// Bytes 0-3 go to ebx, 4-7 to ecx and 8-11 to edx, so a KVM signature arrives as "KVMK", "VMKV"
// and "M" with three NULs. eax stays 0.
cpuid_out sig(const char s[12])
{
	cpuid_out r{};
	std::memcpy(&r.ebx, s, 4);
	std::memcpy(&r.ecx, s + 4, 4);
	std::memcpy(&r.edx, s + 8, 4);
	return r;
}

TEST(KvmDetect, SignatureTable)
{
	struct Case {
		const char *s; /* 12 bytes */
		bool kvm;
	} cases[] = {
		{ "KVMKVMKVM\0\0\0", true },
		{ "KVMKVMKVMKVM", false },
		{ "Microsoft Hv", false },
		{ "VMwareVMware", false },
		{ "KVMKVMKVM\0\0X", false },
	};
	for (const Case &c : cases) {
		cpuid_out r = sig(c.s);
		EXPECT_EQ(kvm_detail::is_kvm_signature(r.ebx, r.ecx, r.edx), c.kvm) << c.s;
	}
}

// The rows mark the edges of the search: bases lie 0x100 apart, 0x4000ff00 is still found and
// 0x40010000 is not. An unknown hypervisor at one base must not end the search.
TEST(KvmDetect, BaseSearchTable)
{
	struct Case {
		const char *what;
		bool hypervisor;
		int cpuid_level;
		std::map<u32, cpuid_out> leaves;
		u32 want;
	} cases[] = {
		{ "KVM at the first base", true, 0xd, { { 0x40000000, sig("KVMKVMKVM\0\0\0") } }, 0x40000000 },
		{ "Hyper-V first, KVM behind it", true, 0xd,
		  { { 0x40000000, sig("Microsoft Hv") }, { 0x40000100, sig("KVMKVMKVM\0\0\0") } }, 0x40000100 },
		{ "the last base probed", true, 0xd, { { 0x4000ff00, sig("KVMKVMKVM\0\0\0") } }, 0x4000ff00 },
		{ "beyond the probed range", true, 0xd, { { 0x40010000, sig("KVMKVMKVM\0\0\0") } }, 0 },
		{ "no hypervisor bit: not asked", false, 0xd, { { 0x40000000, sig("KVMKVMKVM\0\0\0") } }, 0 },
		{ "no CPUID", true, -1, { { 0x40000000, sig("KVMKVMKVM\0\0\0") } }, 0 },
		{ "another hypervisor only", true, 0xd, { { 0x40000000, sig("VMwareVMware") } }, 0 },
	};
	for (const Case &c : cases) {
		int probes = 0;
		u32 got = kvm_detail::find_kvm_base(c.hypervisor, c.cpuid_level, [&](u32 leaf) {
			probes++;
			EXPECT_EQ(leaf & 0xff, 0u) << c.what;
			auto it = c.leaves.find(leaf);
			// An absent leaf answers with all registers zero, which matches no signature, so the
			// search moves on.
			return it == c.leaves.end() ? cpuid_out{} : it->second;
		});
		EXPECT_EQ(got, c.want) << c.what;
		// Without the hypervisor bit or without CPUID the callback must not run at all; a result
		// of 0 alone would not show that.
		if (!c.hypervisor || c.cpuid_level < 0)
			EXPECT_EQ(probes, 0) << c.what;
	}
}

// The host accesses these areas by fixed offsets, so a moved field would still compile but make
// the two sides use different bytes.
TEST(KvmAbi, SharedAreaLayouts)
{
	EXPECT_EQ(offsetof(kvm_steal_time, version), 8u);
	EXPECT_EQ(offsetof(kvm_steal_time, flags), 12u);
	EXPECT_EQ(sizeof(kvm_steal_time), 64u);
	EXPECT_EQ(offsetof(kvm_vcpu_pv_apf_data, enabled), 64u);
	EXPECT_EQ(offsetof(pvclock_vcpu_time_info, tsc_to_system_mul), 24u);
	EXPECT_EQ(offsetof(pvclock_vcpu_time_info, flags), 29u);
}

} // namespace
