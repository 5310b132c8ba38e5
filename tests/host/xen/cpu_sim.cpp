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
#include "host_unprefix.h"

namespace xensim {
CpuSim csim;
std::function<bool(struct ::xen_platform_op *, long *)> platform_hook;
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
#undef ENTRY_STUB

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

void *extend_brk(size_t size, size_t align)
{
	csim.brk_takes++;
	unsigned long pfn;
	return guest_page(&pfn);
}

} // extern "C"
