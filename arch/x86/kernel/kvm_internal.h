/*
 * The parts of the KVM guest code that are plain decisions on CPUID values:
 * finding the hypervisor's leaf base and reading its feature word.
 */
#pragma once
#include <varno/types.h>
#include <asm/kvm_para.h>

namespace kvm_detail {

/* EBX, ECX, EDX of a leaf spell "KVMKVMKVM" followed by three zero bytes. */
inline bool is_kvm_signature(u32 ebx, u32 ecx, u32 edx)
{
	static constexpr char SIG[12] = { 'K', 'V', 'M', 'K', 'V', 'M', 'K', 'V', 'M', 0, 0, 0 };
	const u32 regs[3] = { ebx, ecx, edx };
	for (int i = 0; i < 12; i++)
		if ((char)(regs[i / 4] >> (8 * (i % 4))) != SIG[i])
			return false;
	return true;
}

struct cpuid_out {
	u32 eax, ebx, ecx, edx;
};

/*
 * The first hypervisor leaf carrying KVM's signature, 0 when there is none.
 * Only asked when the processor says it runs under a hypervisor; Cpuid is
 * callable as cpuid_out(u32 leaf).
 */
template <class Cpuid>
inline u32 find_kvm_base(bool hypervisor, int cpuid_level, Cpuid cpuid)
{
	if (cpuid_level < 0 || !hypervisor)
		return 0;
	for (u32 base = KVM_CPUID_SIGNATURE; base < KVM_CPUID_SIGNATURE_END; base += 0x100) {
		cpuid_out r = cpuid(base);
		if (is_kvm_signature(r.ebx, r.ecx, r.edx))
			return base;
	}
	return 0;
}

} // namespace kvm_detail

/* How many waiters or early wake-ups are queued under an async page-fault token. */
extern "C" int kvm_apf_queued(u32 token);
