/*
 * The vDSO images at boot and in a process: patching each image once, the
 * per-CPU getcpu descriptor, where a process's vvar area and text go, the
 * two special mappings' fault and move decisions, and the boot options that
 * switch the images off.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/clocksource.h>
#include <varno/cpuhotplug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/sysctl.h>
#include <varno/thread_info.h>
#include <varno/topology.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/elf_va.h>
#include <asm/entry_common.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pvclock.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <asm/vdso_mapping.h>
#include <asm/vgtod.h>

constinit int vdso64_enabled = 1;
constinit int vdso32_enabled = 1;

/*
 * Every fast 32-bit call resumes after the INT 0x80 of the task's own
 * vDSO, so that a tracer sees it come from there like an INT 0x80 call.
 */
extern "C" unsigned long vdso32_int80_landing_pad(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;

	/* No user code runs without an address space. */
	if (unlikely(!mm))
		return 0;
	return (unsigned long)mm->context.vdso + (unsigned long)vdso_image_32.sym_int80_landing_pad;
}

extern "C" void init_vdso_image(const struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);

	u8 *base = static_cast<u8 *>(image->data);
	apply_alternatives(reinterpret_cast<struct alt_instr *>(base + image->alt),
			   reinterpret_cast<struct alt_instr *>(base + image->alt + image->alt_len));
}

/*
 * A data-segment descriptor whose limit carries (node << 12) | cpu: present,
 * DPL 3, type byte 0xf5, 32-bit, byte granular; LSL reads the limit back.
 */
extern "C" u64 vgetcpu_descriptor(unsigned int cpu, unsigned int node)
{
	u64 limit = ((u64)node << 12) | cpu;
	return (limit & 0xffff) | ((u64)0xf5 << 40) | (((limit >> 16) & 0xf) << 48) | (1ULL << 54);
}

extern "C" void vgetcpu_cpu_init(void *arg)
{
	unsigned int cpu = smp_processor_id();
	unsigned int node = (unsigned int)cpu_to_node((int)cpu);
	unsigned long value = ((unsigned long)node << 12) | cpu;

	if (boot_cpu_has(X86_FEATURE_RDTSCP))
		wrmsr(MSR_TSC_AUX, (u32)value, 0);

	struct desc_struct d = { vgetcpu_descriptor(cpu, node) };
	native_write_gdt_entry(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_PER_CPU, &d, 0);
}

namespace {

int vgetcpu_online(unsigned int cpu)
{
	return smp_call_function_single((int)cpu, vgetcpu_cpu_init, nullptr, 1);
}

int __init init_vdso(void)
{
	init_vdso_image(&vdso_image_64);
	init_vdso_image(&vdso_image_x32);
	int ret = cpuhp_setup_state(CPUHP_AP_X86_VDSO_VMA_ONLINE, "AP_X86_VDSO_VMA_ONLINE", vgetcpu_online,
				    nullptr);
	return ret < 0 ? ret : 0;
}
subsys_initcall(init_vdso);

namespace {

constinit int vdso32_min = 0, vdso32_max = 1;

/* "abi/vsyscall32": whether 32-bit programs get their vDSO. */
constinit struct ctl_table abi_table2[] = {
	{ .procname = "vsyscall32", .data = &vdso32_enabled, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &vdso32_min, .extra2 = &vdso32_max },
	{},
};

constinit struct ctl_table abi_root_table2[] = {
	{ .procname = "abi", .mode = 0555, .child = abi_table2 },
	{},
};

} // namespace

static int __init ia32_binfmt_init(void)
{
	register_sysctl_table(abi_root_table2);
	return 0;
}
device_initcall(ia32_binfmt_init);

int __init sysenter_setup(void)
{
	init_vdso_image(&vdso_image_32);
	return 0;
}
subsys_initcall(sysenter_setup);

int __init vdso_setup(char *s)
{
	vdso64_enabled = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
__setup("vdso=", vdso_setup);

int __init vdso32_setup(char *s)
{
	vdso32_enabled = (int)simple_strtoul(s, nullptr, 0);
	if (vdso32_enabled > 1) {
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
		vdso32_enabled = 0;
	}
	return 1;
}
__setup("vdso32=", vdso32_setup);

} // namespace

/* The highest address a process's mapping may end at. */
static constexpr unsigned long VDSO_TOP = 0x7ffffffff000UL;

extern "C" unsigned long vdso_addr(unsigned long start, unsigned long len, u32 random)
{
	start = (start + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = (start + len + PMD_SIZE - 1) & PMD_MASK;
	if (end > VDSO_TOP)
		end = VDSO_TOP;
	end -= len;

	unsigned long addr = start;
	if (end > start) {
		unsigned long slots = ((end - start) >> PAGE_SHIFT) + 1;
		addr = start + ((unsigned long)random % slots) * PAGE_SIZE;
	}
	/* Processors whose instruction caches are shared by address bits want those bits aligned. */
	return align_vdso_addr(addr);
}

extern "C" int map_vdso_randomized(const struct vdso_image *image)
{
	unsigned long len = image->size - (unsigned long)image->sym_vvar_start;
	return map_vdso(image, vdso_addr(vdso_stack_start(), len, get_random_int()));
}

extern "C" int map_vdso_once(const struct vdso_image *image, unsigned long addr)
{
	return map_vdso_if_unmapped(image, addr);
}

extern "C" int arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp)
{
	if (!vdso64_enabled)
		return 0;
	return map_vdso_randomized(&vdso_image_64);
}

extern "C" int compat_arch_setup_additional_pages(struct varno_binprm *bprm, int uses_interp)
{
	if (test_thread_flag(THREAD_FLAG_X32)) {
		if (!vdso64_enabled)
			return 0;
		return map_vdso_randomized(&vdso_image_x32);
	}
	if (vdso32_enabled == 1)
		return map_vdso(&vdso_image_32, 0);
	return 0;
}

/* The "[vdso]" pages: the image's own, up to its size, each with a reference for the mapping. */
extern "C" int vdso_fault_page(const struct vdso_image *image, unsigned long pgoff, struct page **page)
{
	if (!image || pgoff >= image->size / PAGE_SIZE)
		return VM_FAULT_SIGBUS;
	struct page *p = pfn_to_page(__pa_symbol(static_cast<u8 *>(image->data) + pgoff * PAGE_SIZE) >> PAGE_SHIFT);
	get_page(p);
	*page = p;
	return 0;
}

/* The "[vvar]" pages: the clock record, and CPU 0's paravirtual clock while the clock uses it. */
extern "C" int vvar_fault_pfn(const struct vdso_image *image, unsigned long pgoff, unsigned long *pfn)
{
	if (!image)
		return VM_FAULT_SIGBUS;
	long sym = (long)(pgoff * PAGE_SIZE) + image->sym_vvar_start;
	if (sym == 0)
		return VM_FAULT_SIGBUS;
	if (sym == image->sym_vvar_page) {
		*pfn = __pa_symbol(&__vvar_page) >> PAGE_SHIFT;
		return 0;
	}
	if (sym == image->sym_pvclock_page) {
		struct pvclock_vsyscall_time_info *pvti = pvclock_pvti_cpu0_va();
		if (pvti && (READ_ONCE(vclocks_used) & (1U << VCLOCK_PVCLOCK))) {
			*pfn = __mm_pa(pvti) >> PAGE_SHIFT;
			return 0;
		}
	}
	return VM_FAULT_SIGBUS;
}

/*
 * Moving "[vdso]": the whole image only, and a 32-bit task in a system call
 * at the old landing pad (only the 32-bit image has one) follows it. The
 * address-space side (vdso_mm.cpp) checks whose area moved and records the
 * new text address.
 */
extern "C" int vdso_mremap_check(const struct vdso_image *image, unsigned long new_len, unsigned long old_text,
				 unsigned long new_text, unsigned long *ip, bool compat_syscall)
{
	if (new_len != image->size)
		return -EINVAL;
	if (compat_syscall && image->sym_int80_landing_pad &&
	    *ip == old_text + (unsigned long)image->sym_int80_landing_pad)
		*ip = new_text + (unsigned long)image->sym_int80_landing_pad;
	return 0;
}

constinit const struct vdso_special_mapping vdso_mapping = {
	.name = "[vdso]",
	.fault = vdso_fault_page,
	.mremap = vdso_mremap_check,
};

constinit const struct vvar_special_mapping vvar_mapping = {
	.name = "[vvar]",
	.fault = vvar_fault_pfn,
};
