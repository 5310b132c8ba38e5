/*
 * The processor side of the PAT set-up: identification and the PAT register.
 */
#include <asm/pat.h>
#include <asm/special_insns.h>

extern "C" void pat_hw_identify(struct pat_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;

	cpuid(0, &eax, &ebx, &ecx, &edx);
	const u32 max_leaf = eax;
	/* "GenuineIntel" in EBX, EDX, ECX order. */
	c->vendor = (ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e) ? 0 : 0xff;
	c->family = c->model = 0;
	c->has_pat = false;
	if (max_leaf < 1)
		return;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	c->family = (eax >> 8) & 0xf;
	c->model = (eax >> 4) & 0xf;
	if (c->family == 0xf)
		c->family += (eax >> 20) & 0xff;
	if (c->family >= 6)
		c->model += ((eax >> 16) & 0xf) << 4;
	c->has_pat = (edx >> 16) & 1;
}

extern "C" u64 pat_hw_read(void)
{
	return native_read_msr(MSR_IA32_CR_PAT);
}

extern "C" void pat_hw_write(u64 pat)
{
	native_write_msr(MSR_IA32_CR_PAT, (u32)pat, (u32)(pat >> 32));
}
