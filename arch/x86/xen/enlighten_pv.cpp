/*
 * Start-up of a paravirtualised guest: Xen enters with a start-info page
 * instead of firmware and a boot loader, and this turns it into what the
 * generic x86-64 start expects.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/xen/xen-efi.h>
#include <varno/console.h>
#include <varno/init.h>
#include <varno/printk.h>
#include "mmu.h"
#include "xen-ops.h"
#include <varno/xen/interface_x86.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen/acpi.h>
#include <varno/acpi_osl.h>
#include <varno/pci.h>
#include "multicalls.h"
#include "../kernel/setup_percpu.h"
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/apicdef.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/thread_struct.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>

#include <asm/bootparam.h>
#include <asm/reboot.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pci_x86.h>
#include <varno/xen/pci.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/x86_init.h>
#include <varno/xen/xen_pmu.h>
#include <varno/acpi_tables_standin.h>
#include <varno/irqflags.h>

extern "C" void x86_64_start_reservations(char *real_mode_data);

#ifdef __VARNO_HOST_TEST
/* Host tests give each simulated CPU its own offset. */
extern "C" unsigned long xen_host_per_cpu_offset(int cpu);
#define per_cpu_offset(cpu) xen_host_per_cpu_offset(cpu)
#endif

/*
 * Processor operations of a PV guest. Its kernel runs outside ring 0, so
 * control and debug registers, descriptor tables, the kernel stack pointer
 * and the I/O privilege are Xen's to change: these ask it, batching what a
 * context switch changes into one multicall.
 */

DEFINE_PER_CPU(unsigned long, xen_cr0_value);
/* The three TLS descriptors last loaded into this CPU's GDT. */
DEFINE_PER_CPU(struct tls_descs, shadow_tls_desc);
/* The IDT last loaded on this CPU, for its conversion into a trap table. */
DEFINE_PER_CPU(struct desc_ptr, idt_desc);

extern "C" {
u32 cpuid_leaf1_edx_mask = ~0u;
u32 cpuid_leaf1_ecx_mask = ~0u;
u32 cpuid_leaf1_ecx_set_mask;
u32 cpuid_leaf5_ecx_val;
u32 cpuid_leaf5_edx_val;
}

/* Descriptor types Xen keeps for itself (write_gdt_entry's type argument). */
constexpr int DESC_LDT = 2;
constexpr int DESC_TSS = 9;

/* The trap table handed to Xen, shared by all CPUs. */
static struct trap_info traps[257];
static DEFINE_SPINLOCK(lock);

#ifndef __VARNO_HOST_TEST
/* UD2 and "xen": Xen emulates the CPUID that follows, with its filtered view. */
static void xen_emulated_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	asm volatile(".byte 0x0f, 0x0b, 0x78, 0x65, 0x6e\n\tcpuid"
		     : "=a"(*ax), "=b"(*bx), "=c"(*cx), "=d"(*dx)
		     : "0"(*ax), "2"(*cx));
}
static void xen_raw_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	native_cpuid(ax, bx, cx, dx);
}
static unsigned long xen_raw_read_cr0(void)
{
	return native_read_cr0();
}
static unsigned long xen_raw_read_cr4(void)
{
	return native_read_cr4();
}
static void xen_raw_write_cr4(unsigned long cr4)
{
	native_write_cr4(cr4);
}
static void xen_raw_load_fs_null(void)
{
	asm volatile("movl %0, %%fs" : : "r"(0) : "memory");
}
/* PVH: CS by a far return to the kernel code selector, then null data selectors. */
static void xen_pvh_reload_segments(void)
{
	asm volatile("pushq %0\n\t"
		     "leaq 1f(%%rip), %%rax\n\t"
		     "pushq %%rax\n\t"
		     "lretq\n"
		     "1:\n\t"
		     "movl %1, %%es\n\t"
		     "movl %1, %%ds\n\t"
		     "movl %1, %%fs\n\t"
		     : : "i"((unsigned long)__KERNEL_CS), "r"(0) : "rax", "memory");
}
#else
/* Host tests answer the instructions only a processor (or Xen) can. */
extern "C" void xen_emulated_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx);
extern "C" void xen_raw_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx);
extern "C" unsigned long xen_raw_read_cr0(void);
extern "C" unsigned long xen_raw_read_cr4(void);
extern "C" void xen_raw_write_cr4(unsigned long cr4);
extern "C" void xen_raw_load_fs_null(void);
extern "C" void xen_pvh_reload_segments(void);
#endif

static unsigned long xen_get_debugreg(int reg)
{
	return (unsigned long)HYPERVISOR_get_debugreg(reg);
}

static void xen_set_debugreg(int reg, unsigned long val)
{
	(void)HYPERVISOR_set_debugreg(reg, val);
}

static void queue_fpu_taskswitch(int set)
{
	struct multicall_space mcs = xen_mc_entry(0);
	MULTI_fpu_taskswitch(mcs.mc, set);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

static void xen_clts(void)
{
	queue_fpu_taskswitch(0);
}

extern "C" unsigned long xen_read_cr0(void)
{
	unsigned long cr0 = this_cpu_read(xen_cr0_value);
	if (unlikely(cr0 == 0)) {
		cr0 = xen_raw_read_cr0();
		this_cpu_write(xen_cr0_value, cr0);
	}
	return cr0;
}

extern "C" void xen_write_cr0(unsigned long cr0)
{
	this_cpu_write(xen_cr0_value, cr0);
	/* Only TS is the guest's to change. */
	queue_fpu_taskswitch((cr0 & 8) != 0	/* CR0.TS */);
}

static unsigned long xen_native_read_cr4(void)
{
	return xen_raw_read_cr4();
}

static void xen_write_cr4(unsigned long cr4)
{
	/* Large pages, global pages and user RDPMC are Xen's. */
	cr4 &= ~(X86_CR4_PSE | X86_CR4_PGE | X86_CR4_PCE);
	xen_raw_write_cr4(cr4);
}

static unsigned long xen_read_cr8(void)
{
	return 0;
}

static void xen_write_cr8(unsigned long val)
{
	BUG_ON(val);
}

static unsigned long xen_store_tr(void)
{
	return 0;
}

static void xen_io_delay(void) {}

extern "C" void xen_cpuid(u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	u32 maskebx = ~0u, maskecx = ~0u, maskedx = ~0u, setecx = 0;

	switch (*ax) {
	case 1:
		maskecx = cpuid_leaf1_ecx_mask;
		setecx = cpuid_leaf1_ecx_set_mask;
		maskedx = cpuid_leaf1_edx_mask;
		break;
	case 5:
		/* The MWAIT leaf is what the start-up probe learned, never the processor's. */
		*ax = 0;
		*bx = 0;
		*cx = cpuid_leaf5_ecx_val;
		*dx = cpuid_leaf5_edx_val;
		return;
	case 6:
		maskecx &= ~1u;
		break;
	case 0xb:
		/* The extended topology is the host's, not the guest's. */
		maskebx = 0;
		break;
	}
	xen_emulated_cpuid(ax, bx, cx, dx);
	*bx &= maskebx;
	*cx &= maskecx;
	*cx |= setecx;
	*dx &= maskedx;
}

extern "C" bool xen_check_mwait(void)
{
	if (!xen_initial_domain() || !xen_running_on_version_or_later(4, 2))
		return false;

	u32 ax = 1, bx = 0, cx = 0, dx = 0;
	xen_raw_cpuid(&ax, &bx, &cx, &dx);
	constexpr u32 mwait_est = (1u << 3) | (1u << 7);
	if ((cx & mwait_est) != mwait_est)
		return false;

	u32 ax5 = 5, bx5 = 0, cx5 = 0, dx5 = 0;
	xen_raw_cpuid(&ax5, &bx5, &cx5, &dx5);

	/* PDC revision 1, one word: SMP C-states and EST; Xen says which it allows. */
	u32 buf[3] = { 1, 1, 0xb3b };
	struct xen_platform_op op = {};
	op.cmd = XENPF_set_processor_pminfo;
	auto *pm = reinterpret_cast<struct xenpf_set_processor_pminfo *>(op.u.pad);
	pm->id = ~0u;
	pm->type = XEN_PM_PDC;
	pm->pdc = buf;
	if (HYPERVISOR_platform_op(&op) == 0 && (buf[2] & 0x300)) {
		cpuid_leaf5_ecx_val = cx5;
		cpuid_leaf5_edx_val = dx5;
	}
	return true;
}

/* The CPUID masks of start-up: what a PV guest must not believe it has. */
extern "C" void xen_init_cpuid_mask(void)
{
	/* MTRR and thermal control; ACPI too outside the initial domain. */
	cpuid_leaf1_edx_mask = ~((1u << 12) | (1u << 29));
	if (!xen_initial_domain())
		cpuid_leaf1_edx_mask &= ~(1u << 22);
	/* PCID and x2APIC. */
	cpuid_leaf1_ecx_mask &= ~((1u << 17) | (1u << 21));

	u32 ax = 1, bx = 0, cx = 0, dx = 0;
	pv_cpu_ops.cpuid(&ax, &bx, &cx, &dx);
	constexpr u32 xsave_mask = (1u << 26) | (1u << 27);
	if ((cx & xsave_mask) != xsave_mask)
		cpuid_leaf1_ecx_mask &= ~xsave_mask;
	if (xen_check_mwait())
		cpuid_leaf1_ecx_set_mask = 1u << 3;
}

extern "C" u64 xen_read_msr_safe(u32 msr, int *err)
{
	u64 val;
	/* The PMU's registers go to its emulation first. */
	if (pmu_msr_read(msr, &val, err))
		return val;
	/* The guarded read, traced as read_msr. */
	val = native_read_msr_safe(msr, err);
	if (msr == MSR_IA32_APICBASE) {
		u32 ax = 1, bx = 0, cx = 0, dx = 0;
		pv_cpu_ops.cpuid(&ax, &bx, &cx, &dx);
		if (!(cx & (1u << 21)))
			val &= ~(u64)X2APIC_ENABLE;
	}
	return val;
}

extern "C" int xen_write_msr_safe(u32 msr, u32 low, u32 high)
{
	unsigned long base = ((unsigned long)high << 32) | low;
	int which;

	switch (msr) {
	case MSR_FS_BASE:
		which = SEGBASE_FS;
		break;
	case MSR_KERNEL_GS_BASE:
		which = SEGBASE_GS_USER;
		break;
	case MSR_GS_BASE:
		which = SEGBASE_GS_KERNEL;
		break;
	case MSR_STAR:
	case MSR_LSTAR:
	case MSR_CSTAR:
	case MSR_SYSCALL_MASK:
	case MSR_SYSENTER_CS:
	case MSR_SYSENTER_ESP:
	case MSR_IA32_SYSENTER_EIP:
		/* Xen owns the system-call entry points. */
		return 0;
	default: {
		int err = 0;
		if (pmu_msr_write(msr, low, high, &err))
			return err;
		/* The guarded write, traced as write_msr. */
		return native_write_msr_safe(msr, low, high);
	}
	}
	return HYPERVISOR_set_segment_base(which, base) ? -EIO : 0;
}

static u64 xen_read_msr(u32 msr)
{
	int err;
	return xen_read_msr_safe(msr, &err);
}

static void xen_write_msr(u32 msr, u32 low, u32 high)
{
	(void)xen_write_msr_safe(msr, low, high);
}

/* Descriptor tables. */

/* The kernel mapping's frame and the direct-map alias of each page of a table. */
static unsigned long table_page_pfn(unsigned long va)
{
	unsigned int level;
	pte_t *ptep = lookup_address(va, &level);
	BUG_ON(ptep == nullptr);
	return pte_pfn(__pte(xen_pte_val(*ptep)));
}

extern "C" void xen_load_gdt(const struct desc_ptr *dtr)
{
	unsigned long va = dtr->address;
	unsigned int size = dtr->size + 1u;
	unsigned int pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned long frames[16];

	BUG_ON(size > 65536);
	BUG_ON(va & ~PAGE_MASK);
	for (unsigned int f = 0; f < pages; f++, va += PAGE_SIZE) {
		unsigned long pfn = table_page_pfn(va);
		frames[f] = pfn_to_mfn(pfn);
		/* Xen refuses a descriptor page the guest could still write. */
		make_lowmem_page_readonly((void *)va);
		make_lowmem_page_readonly(__va(pfn << PAGE_SHIFT));
	}
	if (HYPERVISOR_set_gdt(frames, size / sizeof(struct desc_struct)))
		BUG();
}

/* Before the kernel's mappings can be walked: the image address gives the frame. */
static void __init xen_load_gdt_boot(const struct desc_ptr *dtr)
{
	unsigned long va = dtr->address;
	unsigned int size = dtr->size + 1u;
	unsigned int pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned long frames[16];

	BUG_ON(size > 65536);
	BUG_ON(va & ~PAGE_MASK);
	for (unsigned int f = 0; f < pages; f++, va += PAGE_SIZE) {
		unsigned long pfn = __pa(va) >> PAGE_SHIFT;
		frames[f] = pfn_to_mfn(pfn);
		pte_t pte = xen_make_pte((pfn << PAGE_SHIFT) | (__PAGE_KERNEL_RO & __supported_pte_mask));
		if (HYPERVISOR_update_va_mapping(va, pte.pte, 0))
			BUG();
	}
	if (HYPERVISOR_set_gdt(frames, size / sizeof(struct desc_struct)))
		BUG();
}

static u64 desc_value(const void *desc)
{
	u64 v;
	memcpy(&v, desc, sizeof(v));
	return v;
}

extern "C" void xen_write_gdt_entry(struct desc_struct *dt, int entry, const void *desc, int type)
{
	trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
	/* The LDT and TSS descriptors are Xen's. */
	if (type == DESC_LDT || type == DESC_TSS)
		return;
	preempt_disable();
	xen_mc_flush();
	if (HYPERVISOR_update_descriptor(arbitrary_virt_to_machine(&dt[entry]), desc_value(desc)))
		BUG();
	preempt_enable();
}

static void __init xen_write_gdt_entry_boot(struct desc_struct *dt, int entry, const void *desc, int type)
{
	trace_xen_cpu_write_gdt_entry(dt, entry, desc, type);
	if (type == DESC_LDT || type == DESC_TSS)
		return;
	u64 maddr = ((u64)pfn_to_mfn(__pa(&dt[entry]) >> PAGE_SHIFT) << PAGE_SHIFT) |
		    ((unsigned long)&dt[entry] & ~PAGE_MASK);
	if (HYPERVISOR_update_descriptor(maddr, desc_value(desc)))
		dt[entry].raw = desc_value(desc);
}

extern "C" void xen_write_ldt_entry(struct desc_struct *dt, int entry, const void *desc)
{
	trace_xen_cpu_write_ldt_entry(dt, entry, desc_value(desc));
	preempt_disable();
	xen_mc_flush();
	if (HYPERVISOR_update_descriptor(arbitrary_virt_to_machine(&dt[entry]), desc_value(desc)))
		BUG();
	preempt_enable();
}

extern "C" void xen_set_ldt(const void *addr, unsigned entries)
{
	trace_xen_cpu_set_ldt(addr, entries);
	struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = MMUEXT_SET_LDT;
	op->arg1.linear_addr = (unsigned long)addr;
	op->arg2.nr_ents = entries;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

/* Kernel protections of descriptor pages: read-only while Xen uses them. */
constexpr pgprotval_t XEN_PAGE_KERNEL_RO = 0x8000000000000161ULL;
constexpr pgprotval_t XEN_PAGE_KERNEL = 0x8000000000000163ULL;

extern "C" void set_aliased_prot(void *v, pgprot_t prot)
{
	unsigned long va = (unsigned long)v;
	unsigned long pfn = table_page_pfn(va);
	pgprotval_t p = pgprot_val(prot);
	if (p & _PAGE_PRESENT)
		p &= __supported_pte_mask;
	pte_t pte = xen_make_pte((pfn << PAGE_SHIFT) | p);
	void *alias = __va(pfn << PAGE_SHIFT);
	unsigned char dummy;

	preempt_disable();
	/*
	 * Touch the page first: a hole in Xen's table faults here, where the
	 * probe takes it, rather than inside the hypercall.
	 */
	(void)__probe_kernel_read(&dummy, v, 1);
	if (HYPERVISOR_update_va_mapping(va, pte.pte, 0))
		BUG();
	if (alias != v && HYPERVISOR_update_va_mapping((unsigned long)alias, pte.pte, 0))
		BUG();
	preempt_enable();
}

static void set_ldt_prot(struct desc_struct *ldt, unsigned entries, pgprotval_t prot)
{
	constexpr unsigned int per_page = PAGE_SIZE / sizeof(struct desc_struct);
	for (unsigned int i = 0; i < entries; i += per_page)
		set_aliased_prot(&ldt[i], __pgprot(prot));
}

extern "C" void xen_alloc_ldt(struct desc_struct *ldt, unsigned entries)
{
	set_ldt_prot(ldt, entries, XEN_PAGE_KERNEL_RO);
}

extern "C" void xen_free_ldt(struct desc_struct *ldt, unsigned entries)
{
	set_ldt_prot(ldt, entries, XEN_PAGE_KERNEL);
}

extern "C" void xen_load_tls(struct thread_struct *t, unsigned int cpu)
{
	/*
	 * In a context switch FS may still hold a selector of the old
	 * task's TLS entry, which Xen would refuse to change under it.
	 */
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_CPU)
		xen_raw_load_fs_null();

	xen_mc_batch();
	struct tls_descs *shadow = &per_cpu(shadow_tls_desc, cpu);
	struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
		if (shadow->desc[i].raw == t->tls_array[i].raw)
			continue;
		shadow->desc[i] = t->tls_array[i];
		struct multicall_space mcs = __xen_mc_entry(0);
		MULTI_update_descriptor(mcs.mc, arbitrary_virt_to_machine(&gdt[GDT_ENTRY_TLS_MIN + i]),
					t->tls_array[i].raw);
	}
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

extern "C" void xen_load_gs_index(unsigned int idx)
{
	if (HYPERVISOR_set_segment_base(SEGBASE_GS_USER_SEL, idx))
		BUG();
}

/* Trap table. */

/*
 * One gate as a trap-table entry. The entry points that expect their own
 * interrupt stack get Xen forms that run on the current stack; the double
 * fault is Xen's to handle, and any other gate asking for a stack switch
 * is left out.
 */
static bool cvt_gate_to_trap(int vector, const struct gate_desc *val, struct trap_info *info)
{
	u8 type = val->type_attr & 0xf;
	if (type != GATE_INTERRUPT && type != GATE_TRAP)
		return false;

	unsigned long addr = gate_offset(val);
	info->vector = (u8)vector;
	if (addr == (unsigned long)debug) {
		addr = (unsigned long)xen_debug;
	} else if (addr == (unsigned long)int3) {
		addr = (unsigned long)xen_int3;
	} else if (addr == (unsigned long)stack_segment) {
		addr = (unsigned long)xen_stack_segment;
	} else if (addr == (unsigned long)double_fault) {
		return false;
	} else if (addr == (unsigned long)machine_check || addr == (unsigned long)nmi) {
		/* Xen delivers these on the kernel stack: the native entry copes. */
	} else if (val->ist != 0) {
		pr_warn("xen: vector %d needs an interrupt stack, left out of the trap table\n", vector);
		return false;
	}
	info->address = addr;
	info->cs = val->segment;
	info->flags = (val->type_attr >> 5) & 3;
	if (type == GATE_INTERRUPT)
		info->flags |= 4;	/* mask events on entry, as an interrupt gate clears IF */
	return true;
}

extern "C" void xen_convert_trap_info(const struct desc_ptr *desc, struct trap_info *traps_out)
{
	unsigned int count = (desc->size + 1u) / sizeof(struct gate_desc);
	BUG_ON(count > 256);
	const auto *gates = reinterpret_cast<const struct gate_desc *>(desc->address);
	unsigned int out = 0;
	for (unsigned int in = 0; in < count; in++) {
		if (cvt_gate_to_trap((int)in, &gates[in], &traps_out[out]))
			out++;
	}
	traps_out[out].address = 0;
}

extern "C" void xen_copy_trap_info(struct trap_info *traps_out)
{
	xen_convert_trap_info(this_cpu_ptr(&idt_desc), traps_out);
}

extern "C" void xen_load_idt(const struct desc_ptr *desc)
{
	trace_xen_cpu_load_idt(desc);
	spin_lock(&lock);
	*this_cpu_ptr(&idt_desc) = *desc;
	xen_convert_trap_info(desc, traps);
	preempt_disable();
	xen_mc_flush();
	preempt_enable();
	if (HYPERVISOR_set_trap_table(traps))
		BUG();
	spin_unlock(&lock);
}

extern "C" void xen_write_idt_entry(struct gate_desc *dt, int entrynum, const struct gate_desc *g)
{
	trace_xen_cpu_write_idt_entry(dt, entrynum, g);
	preempt_disable();
	xen_mc_flush();
	native_write_idt_entry(dt, entrynum, g);

	const struct desc_ptr *loaded = this_cpu_ptr(&idt_desc);
	unsigned long p = (unsigned long)&dt[entrynum];
	unsigned long start = loaded->address, end = start + loaded->size + 1;
	if (p >= start && p + sizeof(*g) <= end) {
		struct trap_info info[2] = {};
		if (cvt_gate_to_trap(entrynum, g, &info[0]) && HYPERVISOR_set_trap_table(info))
			BUG();
	}
	preempt_enable();
}

extern "C" void xen_load_sp0(struct tss_struct *tss, struct thread_struct *thread)
{
	struct multicall_space mcs = xen_mc_entry(0);
	MULTI_stack_switch(mcs.mc, __KERNEL_DS, thread->sp0);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
	tss->x86_tss.sp0 = thread->sp0;
}

extern "C" void xen_set_iopl_mask(unsigned mask)
{
	/* I/O privilege 0 would lock the kernel out of its own ports: 1 is the floor. */
	struct physdev_set_iopl set_iopl = { .iopl = mask ? (mask >> 12) & 3 : 1 };
	(void)xen_physdev(PHYSDEVOP_set_iopl, &set_iopl);
}

/* The descriptor, CR0 and stack changes of the switch go to Xen in one multicall. */
static void xen_end_context_switch(struct task_struct *next)
{
	xen_mc_flush();
	paravirt_end_context_switch(next);
}

extern "C" unsigned char xen_get_nmi_reason(void)
{
	unsigned long reason = READ_ONCE(HYPERVISOR_shared_info->arch.nmi_reason);
	unsigned char ret = 0;
	if (reason & 1)
		ret |= NMI_REASON_IOCHK;
	if (reason & 2)
		ret |= NMI_REASON_SERR;
	return ret;
}

extern "C" {
void *xen_initial_gdt;
}

/* Filled at start-up from the native table for the slots a PV guest keeps. */
struct pv_cpu_ops xen_cpu_ops;

extern "C" void xen_fill_cpu_ops(void)
{
	/* Slots not listed keep the native operation. */
	xen_cpu_ops = pv_cpu_ops;
	xen_cpu_ops.get_debugreg = xen_get_debugreg;
	xen_cpu_ops.set_debugreg = xen_set_debugreg;
	xen_cpu_ops.clts = xen_clts;
	xen_cpu_ops.read_cr0 = xen_read_cr0;
	xen_cpu_ops.write_cr0 = xen_write_cr0;
	xen_cpu_ops.read_cr4 = xen_native_read_cr4;
	xen_cpu_ops.write_cr4 = xen_write_cr4;
	xen_cpu_ops.read_cr8 = xen_read_cr8;
	xen_cpu_ops.write_cr8 = xen_write_cr8;
	xen_cpu_ops.load_tr_desc = _paravirt_nop;
	xen_cpu_ops.load_gdt = xen_load_gdt;
	xen_cpu_ops.load_idt = xen_load_idt;
	xen_cpu_ops.set_ldt = xen_set_ldt;
	xen_cpu_ops.store_tr = xen_store_tr;
	xen_cpu_ops.load_tls = xen_load_tls;
	xen_cpu_ops.load_gs_index = xen_load_gs_index;
	xen_cpu_ops.write_ldt_entry = xen_write_ldt_entry;
	xen_cpu_ops.write_gdt_entry = xen_write_gdt_entry;
	xen_cpu_ops.write_idt_entry = xen_write_idt_entry;
	xen_cpu_ops.alloc_ldt = xen_alloc_ldt;
	xen_cpu_ops.free_ldt = xen_free_ldt;
	xen_cpu_ops.load_sp0 = xen_load_sp0;
	xen_cpu_ops.set_iopl_mask = xen_set_iopl_mask;
	xen_cpu_ops.io_delay = xen_io_delay;
	xen_cpu_ops.cpuid = xen_cpuid;
	xen_cpu_ops.read_msr = xen_read_msr;
	xen_cpu_ops.write_msr = xen_write_msr;
	xen_cpu_ops.read_msr_safe = xen_read_msr_safe;
	xen_cpu_ops.write_msr_safe = xen_write_msr_safe;
	xen_cpu_ops.read_pmc = xen_read_pmc;
	xen_cpu_ops.usergs_sysret64 = xen_sysret64;
	xen_cpu_ops.iret = xen_iret;
	xen_cpu_ops.swapgs = _paravirt_nop;
	xen_cpu_ops.start_context_switch = paravirt_start_context_switch;
	xen_cpu_ops.end_context_switch = xen_end_context_switch;
}

extern "C" void __init xen_setup_gdt(int cpu)
{
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		/* PVH: a real GDT, loaded as on bare hardware. */
		load_percpu_segment(cpu);
		switch_to_new_gdt(cpu);
		xen_pvh_reload_segments();
		return;
	}
	/*
	 * The generic switch loads with LGDT and WRMSR, which a PV kernel
	 * cannot execute: the same two steps go to Xen, with the boot
	 * variants in the table while the kernel's mappings cannot be walked.
	 */
	pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry_boot;
	pv_cpu_ops.load_gdt = xen_load_gdt_boot;
	struct desc_ptr gdt_descr = { GDT_ENTRIES * 8 - 1, (unsigned long)per_cpu(gdt_page, 0).gdt };
	pv_cpu_ops.load_gdt(&gdt_descr);
	unsigned long base = per_cpu_offset(0);
	(void)xen_write_msr_safe(MSR_GS_BASE, (u32)base, (u32)(base >> 32));
	pv_cpu_ops.write_gdt_entry = xen_write_gdt_entry;
	pv_cpu_ops.load_gdt = xen_load_gdt;
}

/* Boot loader type 9 (Xen), version 0. */
constexpr u8 XEN_LOADER_TYPE = 0x90;

extern "C" void xen_fill_boot_params(const struct start_info *si, struct boot_params *bp)
{
	unsigned long initrd_start = 0;
	if (si->mod_start) {
		if (si->flags & SIF_MOD_START_PFN)
			initrd_start = si->mod_start << PAGE_SHIFT;
		else
			initrd_start = __pa(si->mod_start);
	}

	bp->hdr.type_of_loader = XEN_LOADER_TYPE;
	bp->hdr.ramdisk_image = (u32)initrd_start;
	bp->hdr.ramdisk_size = (u32)si->mod_len;
	bp->hdr.cmd_line_ptr = (u32)__pa(si->cmd_line);
	bp->hdr.hardware_subarch = X86_SUBARCH_XEN;

	if (!(si->flags & SIF_INITDOMAIN)) {
		/* An unprivileged guest's consoles, in the order it prefers them. */
		add_preferred_console(const_cast<char *>("xenboot"), 0, nullptr);
		add_preferred_console(const_cast<char *>("tty"), 0, nullptr);
		add_preferred_console(const_cast<char *>("hvc"), 0, nullptr);
		x86_init.pci.arch_init = pci_xen_init;
	}
}

extern "C" void xen_dom0_set_legacy_features(void)
{
	x86_platform.legacy.rtc = 1;
}

/* A firmware-information query of type and index, not yet issued. */
static struct xenpf_firmware_info *firmware_query(struct xen_platform_op *op, u32 type, u32 index)
{
	*op = {};
	op->cmd = XENPF_firmware_info;
	auto *info = reinterpret_cast<struct xenpf_firmware_info *>(op->u.pad);
	info->type = type;
	info->index = index;
	return info;
}

/* The BIOS disk records Xen kept from the firmware, as the boot block carries them. */
extern "C" void __init xen_boot_params_init_edd(void)
{
	struct xen_platform_op op;
	struct xenpf_firmware_info *info;
	unsigned int nr;

	for (nr = 0; nr < EDDMAXNR; nr++) {
		struct edd_info *edd = &boot_params.eddbuf[nr];
		/* Xen writes the parameter block in place; its first word is the room it has. */
		u16 room = sizeof(edd->params);
		memcpy(edd->params, &room, sizeof(room));
		info = firmware_query(&op, XEN_FW_DISK_INFO, nr);
		info->u.disk_info.edd_params = edd->params;
		if (HYPERVISOR_platform_op(&op))
			break;
		edd->device = info->u.disk_info.device;
		edd->version = info->u.disk_info.version;
		edd->interface_support = info->u.disk_info.interface_support;
		edd->legacy_max_cylinder = info->u.disk_info.legacy_max_cylinder;
		edd->legacy_max_head = info->u.disk_info.legacy_max_head;
		edd->legacy_sectors_per_track = info->u.disk_info.legacy_sectors_per_track;
	}
	boot_params.eddbuf_entries = (u8)nr;

	for (nr = 0; nr < EDD_MBR_SIG_MAX; nr++) {
		info = firmware_query(&op, XEN_FW_DISK_MBR_SIGNATURE, nr);
		if (HYPERVISOR_platform_op(&op))
			break;
		boot_params.edd_mbr_sig_buffer[nr] = info->u.disk_mbr_signature.mbr_signature;
	}
	boot_params.edd_mbr_sig_buf_entries = (u8)nr;
}

/*
 * The initial domain drives the real hardware: what Xen learned from the
 * firmware goes where the generic start-up looks for it.
 */
extern "C" void __init xen_dom0_boot_setup(struct start_info *si)
{
	x86_platform.set_legacy_features = xen_dom0_set_legacy_features;

	/* The video description lies inside the start-info page, or is not there. */
	u32 off = si->console.dom0.info_off, size = si->console.dom0.info_size;
	if (off >= sizeof(*si) && off < PAGE_SIZE) {
		if (size > PAGE_SIZE - off)
			size = (u32)(PAGE_SIZE - off);
		xen_init_vga(reinterpret_cast<const struct dom0_vga_console_info *>((char *)si + off), size);
	} else {
		xen_init_vga(nullptr, 0);
	}
	/* The same bytes are the unprivileged guest's console ring: there is none. */
	si->console.domU.mfn = 0;
	si->console.domU.evtchn = 0;

	struct xen_platform_op op;
	struct xenpf_firmware_info *info;
	info = firmware_query(&op, XEN_FW_KBD_SHIFT_FLAGS, 0);
	if (HYPERVISOR_platform_op(&op) == 0)
		boot_params.kbd_status = info->u.kbd_shift_flags;

	pci_request_acs();
	acpi_os_set_prepare_sleep(xen_acpi_notify_hypervisor_sleep);
	acpi_os_set_prepare_extended_sleep(xen_acpi_notify_hypervisor_extended_sleep);
	/* FIXME: acpi_suspend_lowlevel = xen_acpi_suspend_lowlevel with ACPI sleep states. */

	/* No BIOS MP table to look for. */
	x86_init.mpparse.find_smp_config = x86_init_noop;
	x86_init.mpparse.get_smp_config = x86_init_uint_noop;

	xen_boot_params_init_edd();
}

/*
 * Reached from startup_xen with the start-info page in xen_start_info, on
 * the boot vCPU alone; what it installs the rest of the boot reaches
 * through the operation tables and hooks.
 */
extern "C" void __init xen_start_kernel(void)
{
	if (!xen_start_info)
		return;

	xen_domain_type = XEN_PV_DOMAIN;
	xen_setup_features();
	if (xen_feature(XENFEAT_auto_translated_physmap) && xen_feature(XENFEAT_hvm_callback_vector)) {
		xen_have_vector_callback = 1;
		xen_pvh_early_cpu_init(0, false);
		xen_pvh_set_cr_flags(0);
	}

	xen_setup_machphys_mapping();
	pv_init_ops.patch = xen_patch;
	pv_info.kernel_rpl = 0;
	pv_info.shared_kernel_pmd = 0;
	/* Xen's flat 64-bit user code selector. */
	pv_info.extra_user_64bit_cs = 0xe033;
	pv_info.name = "Xen";
	if (!xen_pvh_domain()) {
		xen_fill_cpu_ops();
		pv_cpu_ops = xen_cpu_ops;
		x86_platform.get_nmi_reason = xen_get_nmi_reason;
	}
	x86_init.resources.memory_setup = xen_feature(XENFEAT_auto_translated_physmap) ?
		xen_auto_xlated_memory_setup : xen_memory_setup;
	x86_init.oem.arch_setup = xen_arch_setup;
	x86_init.oem.banner = xen_banner;
	xen_init_time_ops();
	xen_init_mmu_ops();

	/* Xen refuses global kernel mappings and high-memory page tables. */
	__supported_pte_mask &= ~_PAGE_GLOBAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	x86_configure_nx();

	xen_build_dynamic_phys_to_machine();

	/* The kernel's own GDT and segment registers, then events and what CPUID may show. */
	xen_setup_gdt(0);
	xen_init_irq_ops();
	xen_init_cpuid_mask();
	xen_init_apic();

	if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
		pv_mmu_ops.ptep_modify_prot_start = xen_ptep_modify_prot_start;
		pv_mmu_ops.ptep_modify_prot_commit = xen_ptep_modify_prot_commit;
	}

	machine_ops = xen_machine_ops;
	xen_initial_gdt = &per_cpu(gdt_page, 0);
	xen_smp_init();

	/* ACPI NUMA information is not used under Xen. */
	acpi_numa = -1;
	per_cpu(xen_vcpu, 0) = &HYPERVISOR_shared_info->vcpu_info[0];
	WARN_ON(xen_cpuhp_setup());

	local_irq_disable();
	early_boot_irqs_disabled = true;

	xen_raw_console_write("mapping kernel into physical memory\n");
	xen_setup_kernel_pagetable(reinterpret_cast<pgd_t *>(xen_start_info->pt_base), xen_start_info->nr_pages);
	xen_reserve_special_pages();
	xen_reserve_top();
	pv_info.kernel_rpl = 0;

	if (!xen_pvh_domain()) {
		struct physdev_set_iopl set_iopl = { .iopl = 1 };
		long rc = xen_physdev(PHYSDEVOP_set_iopl, &set_iopl);
		if (rc != 0)
			xen_raw_printk("physdev_op failed %d\n", (int)rc);
	}

	xen_fill_boot_params(xen_start_info, &boot_params);
	if (xen_initial_domain())
		xen_dom0_boot_setup(xen_start_info);
	/* No BIOS to ask for PCI configuration access. */
	pci_probe &= ~PCI_PROBE_BIOS;

	xen_raw_console_write("about to get started...\n");
	per_cpu(xen_vcpu_id, 0) = 0;
	xen_setup_runstate_info(0);
	xen_efi_init();

	/*
	 * The native entry, which fills the boot CPU's CR4 shadow, is never
	 * run here: without this, CR4 changes made before cpu_init() would be
	 * computed from a shadow of 0 and write a CR4 missing every bit set at
	 * start of day.
	 */
	this_cpu_write(cpu_tlbstate.cr4, pv_cpu_ops.read_cr4());

	x86_64_start_reservations(reinterpret_cast<char *>(__pa(&boot_params)));
}

/* The shared-info page Xen named in the start-info page, at its fixed mapping. */
extern "C" void xen_setup_shared_info(void)
{
	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		(pv_mmu_ops.set_fixmap)(FIX_PARAVIRT_BOOTMAP, xen_start_info->shared_info, PAGE_KERNEL);
		HYPERVISOR_shared_info = reinterpret_cast<struct shared_info *>(fix_to_virt(FIX_PARAVIRT_BOOTMAP));
	} else {
		HYPERVISOR_shared_info = static_cast<struct shared_info *>(__va(xen_start_info->shared_info));
	}
	xen_setup_mfn_list_list();
}
