/*
 * The hardware behind processor identification: CPUID, model-specific
 * registers, CR4 and the few instructions identification probes. CPUID and
 * the register accesses go through the paravirtual processor operations, so a
 * guest port sees them; the register-image forms execute the instructions
 * themselves.
 */
#include <asm/msr.h>
#include <asm/irqflags.h>
#include <asm/tlbflush.h>
#include <asm/pci-direct.h>
#include "cpu.h"

cpuid_regs cpu_cpuid(u32 leaf, u32 subleaf)
{
	cpuid_regs r;
	r.eax = leaf;
	r.ecx = subleaf;
	paravirt_cpuid(&r.eax, &r.ebx, &r.ecx, &r.edx);
	return r;
}

u64 cpu_rdmsr(u32 msr)
{
	u64 val;
	rdmsrl(msr, val);
	return val;
}

void cpu_wrmsr(u32 msr, u64 val)
{
	wrmsrl(msr, val);
}

int cpu_rdmsr_safe(u32 msr, u64 *val)
{
	u64 v;
	int err = rdmsrl_safe(msr, &v);
	if (!err)
		*val = v;
	return err;
}

int cpu_wrmsr_safe(u32 msr, u64 val)
{
	return wrmsrl_safe(msr, val);
}

int cpu_msr_set_bit(u32 msr, unsigned int bit)
{
	return msr_set_bit(msr, bit);
}

int cpu_msr_clear_bit(u32 msr, unsigned int bit)
{
	return msr_clear_bit(msr, bit);
}

/*
 * Register-image accesses for the few registers that want more than ECX set
 * up (a password in EDI). ESP and EBP of the image are not loaded.
 */
static int msr_regs_access(u32 regs[8], bool write)
{
	u32 a = regs[0], c = regs[1], d = regs[2], b = regs[3], si = regs[6], di = regs[7];
	int err;

	if (write)
		asm volatile("mov $%c[eio], %[err]\n"
			     "1: wrmsr\n"
			     "xor %[err], %[err]\n"
			     "2:\n"
			     _ASM_EXTABLE(1b, 2b)
			     : [err] "=&r"(err), "+a"(a), "+c"(c), "+d"(d), "+b"(b), "+S"(si), "+D"(di)
			     : [eio] "i"(-EIO)
			     : "memory");
	else
		asm volatile("mov $%c[eio], %[err]\n"
			     "1: rdmsr\n"
			     "xor %[err], %[err]\n"
			     "2:\n"
			     _ASM_EXTABLE(1b, 2b)
			     : [err] "=&r"(err), "+a"(a), "+c"(c), "+d"(d), "+b"(b), "+S"(si), "+D"(di)
			     : [eio] "i"(-EIO)
			     : "memory");
	if (!err) {
		regs[0] = a;
		regs[1] = c;
		regs[2] = d;
		regs[3] = b;
		regs[6] = si;
		regs[7] = di;
	}
	return err;
}

int cpu_rdmsr_safe_regs(u32 regs[8])
{
	return msr_regs_access(regs, false);
}

int cpu_wrmsr_safe_regs(u32 regs[8])
{
	return msr_regs_access(regs, true);
}

void cpu_cr4_set_bits(unsigned long mask)
{
	cr4_set_bits(mask);
}

bool cpu_eflags_ac(void)
{
	return native_save_fl() & X86_EFLAGS_AC;
}

bool cpu_null_sel_keeps_base(void)
{
	u64 old_base, base;
	rdmsrl(MSR_FS_BASE, old_base);
	wrmsrl(MSR_FS_BASE, 1);
	asm volatile("mov %0, %%fs" : : "r"(0) : "memory");
	rdmsrl(MSR_FS_BASE, base);
	wrmsrl(MSR_FS_BASE, old_base);
	return base != 0;
}

bool cpu_rdrand_long(unsigned long *v)
{
	bool ok;
	asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
	return ok;
}

u32 cpu_early_pci_read(u8 bus, u8 slot, u8 func, u8 offset)
{
	return read_pci_config(bus, slot, func, offset);
}

#define VMWARE_HYPERVISOR_MAGIC 0x564d5868
#define VMWARE_HYPERVISOR_PORT  0x5658

cpuid_regs cpu_vmware_backdoor(u32 cmd)
{
	cpuid_regs r;
	asm volatile("inl (%%dx), %%eax"
		     : "=a"(r.eax), "=c"(r.ecx), "=d"(r.edx), "=b"(r.ebx)
		     : "0"(VMWARE_HYPERVISOR_MAGIC), "1"(cmd), "2"(VMWARE_HYPERVISOR_PORT), "3"(0xffffffffU)
		     : "memory");
	return r;
}
