/*
 * The processor as the PV guest's processor operations see it: the
 * instructions only a processor (or Xen's emulation) answers, its MSRs,
 * the native entry points a trap table names, and the APIC and IO-APIC
 * state the guest's APIC driver replaces.
 */
#include "xen_sim.h"
#include "cpu_sim.h"

#include <cstring>

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/io_apic.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/mm_space.h>
#include <asm/tlbflush.h>
#include "host_unprefix.h"

namespace xensim {
CpuSim csim;
std::function<bool(struct ::xen_platform_op *, long *)> platform_hook;
std::function<uint32_t(uint16_t port, int width)> port_in_hook;
std::function<void(uint16_t port, uint32_t value, int width)> port_out_hook;
}

using namespace xensim;

extern "C" {

struct pv_cpu_ops pv_cpu_ops;
alignas(4096) struct gdt_page gdt_page;
struct cpuinfo_x86 cpu_info;
struct apic *apic;
struct x86_io_apic_ops x86_io_apic_ops;

void xen_emulated_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	csim.emulated_cpuids.push_back(*ax);
	auto it = csim.cpuid.find(*ax);
	CpuidLeaf l = it == csim.cpuid.end() ? CpuidLeaf{} : it->second;
	*ax = l.ax;
	*bx = l.bx;
	*cx = l.cx;
	*dx = l.dx;
}

void xen_raw_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	csim.raw_cpuids.push_back(*ax);
	auto it = csim.raw_cpuid.find(*ax);
	CpuidLeaf l = it == csim.raw_cpuid.end() ? CpuidLeaf{} : it->second;
	*ax = l.ax;
	*bx = l.bx;
	*cx = l.cx;
	*dx = l.dx;
}

unsigned long xen_raw_read_cr0(void)
{
	csim.cr0_reads++;
	return csim.cr0;
}

unsigned long xen_raw_read_cr4(void)
{
	return csim.cr4;
}

void xen_raw_write_cr4(unsigned long cr4)
{
	csim.cr4_writes.push_back(cr4);
}

void xen_raw_load_fs_null(void)
{
	csim.fs_nulls++;
}

void xen_pvh_reload_segments(void)
{
	csim.calls.push_back("reload segments");
}

unsigned long xen_host_per_cpu_offset(int cpu)
{
	return 0x10000UL * (unsigned long)(cpu + 1);
}

u64 native_read_msr_safe(u32 msr, int *err)
{
	auto it = csim.msrs.find(msr);
	if (it == csim.msrs.end()) {
		*err = -EIO;
		return 0;
	}
	*err = 0;
	return it->second;
}

int native_write_msr_safe(u32 msr, u32 lo, u32 hi)
{
	csim.msr_writes.emplace_back(msr, ((u64)hi << 32) | lo);
	if (csim.msrs.find(msr) == csim.msrs.end())
		return -EIO;
	csim.msrs[msr] = ((u64)hi << 32) | lo;
	return 0;
}

void switch_to_new_gdt(int cpu)
{
	csim.calls.push_back("switch_to_new_gdt " + std::to_string(cpu));
}

void load_percpu_segment(int cpu)
{
	csim.calls.push_back("load_percpu_segment " + std::to_string(cpu));
}

/* The native entry points: only their addresses matter. */
#define ENTRY_STUB(name) \
	void name(void) { csim.calls.push_back(#name); }
ENTRY_STUB(debug)
ENTRY_STUB(nmi)
ENTRY_STUB(int3)
ENTRY_STUB(double_fault)
ENTRY_STUB(stack_segment)
ENTRY_STUB(machine_check)
ENTRY_STUB(xen_debug)
ENTRY_STUB(xen_int3)
ENTRY_STUB(xen_stack_segment)
ENTRY_STUB(xen_adjust_exception_frame)
ENTRY_STUB(xen_iret)
ENTRY_STUB(xen_sysret64)
#undef ENTRY_STUB

struct pv_init_ops pv_init_ops;
struct mm_struct init_mm;
struct cpuinfo_x86 boot_cpu_data;
struct tlb_state cpu_tlbstate;
unsigned long mmu_cr4_features;
alignas(4096) char hypercall_page[4096];

/* The generic patcher: what the Xen one falls back to, recorded. */
unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
	csim.calls.push_back("patch_default " + std::to_string(type));
	return len;
}

unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end)
{
	unsigned insn_len = (unsigned)(end - start);
	if (insn_len > len || start == nullptr)
		return len;
	memcpy(insnbuf, start, insn_len);
	return insn_len;
}

unsigned int mpc_ioapic_addr(int ioapic_idx)
{
	return 0xfec00000u + 0x1000u * (unsigned int)ioapic_idx;
}

int default_check_phys_apicid_present(int phys_apicid) { return 1; }

int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
				unsigned int *apicid)
{
	return 0;
}

/* What the initial domain's start-up hands to the ACPI core and the PCI layer. */
void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl))
{
	csim.prepare_sleep = func;
}
void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b))
{
	csim.prepare_extended_sleep = func;
}
void pci_request_acs(void) { csim.calls.push_back("pci_request_acs"); }
void x86_init_uint_noop(unsigned int unused) {}

void *extend_brk(size_t size, size_t align)
{
	csim.brk_takes++;
	unsigned long pfn;
	return guest_page(&pfn);
}

} // extern "C"

/*
 * Stand-ins for the direct interrupt-flag routines with their labels: byte
 * patterns of the real sizes, the enable and restore ones with a relative
 * call whose displacement is 0x100. A routine without a call has its
 * relocation label at its start (a position-independent test cannot take
 * the kernel's absolute 0).
 */
asm(".pushsection .rodata\n"
    ".globl xen_irq_enable_direct, xen_irq_enable_direct_end, xen_irq_enable_direct_reloc\n"
    "xen_irq_enable_direct: .byte 0x65, 0xc6, 0x04, 0x25, 0, 0, 0, 0, 0, 0x74, 0x05\n"
    "1: .byte 0xe8\n .long 0x100\n"
    "xen_irq_enable_direct_end: .byte 0xc3\n"
    ".set xen_irq_enable_direct_reloc, 1b + 1\n"
    ".globl xen_irq_disable_direct, xen_irq_disable_direct_end, xen_irq_disable_direct_reloc\n"
    "xen_irq_disable_direct: .byte 0x65, 0xc6, 0x04, 0x25, 1, 0, 0, 0, 1\n"
    "xen_irq_disable_direct_end: .byte 0xc3\n"
    ".set xen_irq_disable_direct_reloc, xen_irq_disable_direct\n"
    ".globl xen_save_fl_direct, xen_save_fl_direct_end, xen_save_fl_direct_reloc\n"
    "xen_save_fl_direct: .byte 0x65, 0xf6, 0x04, 0x25, 1, 0, 0, 0, 0xff, 0x0f, 0x94, 0xc4, 0x00, 0xe4\n"
    "xen_save_fl_direct_end: .byte 0xc3\n"
    ".set xen_save_fl_direct_reloc, xen_save_fl_direct\n"
    ".globl xen_restore_fl_direct, xen_restore_fl_direct_end, xen_restore_fl_direct_reloc\n"
    "xen_restore_fl_direct: .byte 0x66, 0xf7, 0xc7, 0, 2, 0x65, 0x0f, 0x94, 0x04, 0x25, 1, 0, 0, 0\n"
    " .byte 0x65, 0x66, 0x81, 0x3c, 0x25, 0, 0, 0, 0, 1, 0, 0x75, 0x05\n"
    "2: .byte 0xe8\n .long 0x100\n"
    "xen_restore_fl_direct_end: .byte 0xc3\n"
    ".set xen_restore_fl_direct_reloc, 2b + 1\n"
    ".popsection\n");

/* What a PVH guest keeps of the native processor operations, answered by the simulated processor. */
void xensim::install_native_cpu_ops()
{
	pv_cpu_ops = {};
	pv_cpu_ops.cpuid = xen_raw_cpuid;
	pv_cpu_ops.read_cr0 = [] { return csim.cr0; };
	pv_cpu_ops.write_cr0 = [](unsigned long cr0) { csim.cr0 = cr0; };
	pv_cpu_ops.read_cr4 = [] { return csim.cr4; };
}
