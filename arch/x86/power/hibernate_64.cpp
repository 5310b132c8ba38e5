/*
 * Hibernation on x86-64: the record of the saving kernel's entry point in
 * the image header, the frames of the kernel's nosave section, and the
 * jump into a loaded image through temporary page tables built from safe
 * pages, so that the copy loop never overwrites what it runs on.
 */
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <asm/init.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

#define RESTORE_MAGIC 0x123456789ABCDEF0UL

extern "C" {
extern char __nosave_begin[], __nosave_end[];
extern char core_restore_code[], core_restore_code_end[];
extern char restore_registers[];
/* Callee-saved registers and flags at the copy of memory (rsp, rbp, rbx, r12-r15, rflags). */
unsigned long hib_saved_regs[8];
unsigned long restore_cr3;
}

namespace {

/* The architecture record at the head of the image header. */
struct restore_data_record {
	unsigned long jump_address;
	unsigned long jump_address_phys;
	unsigned long cr3;
	unsigned long magic;
};
static_assert(sizeof(struct restore_data_record) == 32, "architecture record is 32 bytes");

/* Read from the header of the image being loaded. */
constinit unsigned long restore_jump_address;
constinit unsigned long jump_address_phys;
constinit unsigned long image_cr3;

void *alloc_pgt_page(void *context)
{
	return (void *)get_safe_page(*(gfp_t *)context);
}

int set_up_temporary_text_mapping(pgd_t *pgd, gfp_t *gfp)
{
	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.context = gfp,
		.pmd_flag = __PAGE_KERNEL_LARGE_EXEC,
		.offset = (restore_jump_address & PMD_MASK) - (jump_address_phys & PMD_MASK),
	};
	const unsigned long start = jump_address_phys & PMD_MASK;

	return kernel_ident_mapping_init(&info, pgd, start, start + PMD_SIZE);
}

int set_up_temporary_mappings(pgd_t *pgd)
{
	gfp_t gfp = GFP_ATOMIC;
	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.context = &gfp,
		.pmd_flag = __PAGE_KERNEL_LARGE_EXEC,
		.offset = PAGE_OFFSET,
	};
	int result = set_up_temporary_text_mapping(pgd, &gfp);

	if (result)
		return result;
	unsigned long mstart, mend;
	for (int i = 0; pfn_mapped_range(i, &mstart, &mend); i++) {
		result = kernel_ident_mapping_init(&info, pgd, mstart << PAGE_SHIFT, mend << PAGE_SHIFT);
		if (result)
			return result;
	}
	return 0;
}

/*
 * Clears the no-execute bit of addr's mapping in the current tables, at
 * whichever level maps it (interrupts are off: no attribute change that
 * would split pages or call other processors).
 */
void make_executable(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	pud_t *pud = pud_offset(pgd, addr);

	if (pud_large(*pud)) {
		set_pud(pud, __pud(pud_val(*pud) & ~_PAGE_NX));
		return;
	}
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_large(*pmd)) {
		set_pmd(pmd, __pmd(pmd_val(*pmd) & ~_PAGE_NX));
		return;
	}
	pte_t *pte = pte_offset_kernel(pmd, addr);
	set_pte(pte, __pte(pte_val(*pte) & ~_PAGE_NX));
}

} // namespace

extern "C" int pfn_is_nosave(unsigned long pfn)
{
	const unsigned long nosave_begin_pfn = __pa_symbol(__nosave_begin) >> PAGE_SHIFT;
	const unsigned long nosave_end_pfn = PAGE_ALIGN(__pa_symbol(__nosave_end)) >> PAGE_SHIFT;

	return pfn >= nosave_begin_pfn && pfn < nosave_end_pfn;
}

extern "C" int arch_hibernation_header_save(void *addr, unsigned int max_size)
{
	struct restore_data_record *rdr = (struct restore_data_record *)addr;

	if (max_size < sizeof(struct restore_data_record))
		return -EOVERFLOW;
	rdr->jump_address = (unsigned long)restore_registers;
	rdr->jump_address_phys = __pa_symbol(restore_registers);
	rdr->cr3 = restore_cr3;
	rdr->magic = RESTORE_MAGIC;
	return 0;
}

extern "C" int arch_hibernation_header_restore(void *addr)
{
	const struct restore_data_record *rdr = (const struct restore_data_record *)addr;

	restore_jump_address = rdr->jump_address;
	jump_address_phys = rdr->jump_address_phys;
	image_cr3 = rdr->cr3;
	return rdr->magic == RESTORE_MAGIC ? 0 : -EINVAL;
}

namespace {

/*
 * Where a secondary processor parks while an image is put back: halted, not
 * waiting on a monitored line or in an idle driver's state, whose memory the
 * image copy overwrites and would wake it into.
 */
void resume_play_dead(void)
{
	play_dead_common();
	hlt_play_dead();
}

} // namespace

extern "C" int hibernate_resume_nonboot_cpu_disable(void)
{
	void (*play_dead)(void) = smp_ops.play_dead;

	smp_ops.play_dead = resume_play_dead;
	const int ret = disable_nonboot_cpus();
	smp_ops.play_dead = play_dead;
	return ret;
}

extern "C" int swsusp_arch_resume(void)
{
	pgd_t *pgd = (pgd_t *)get_safe_page(GFP_ATOMIC);

	if (!pgd)
		return -ENOMEM;
	const int error = set_up_temporary_mappings(pgd);
	if (error)
		return error;

	/* The copy loop runs from a safe page, made executable in the current tables. */
	void *relocated = (void *)get_safe_page(GFP_ATOMIC);
	if (!relocated)
		return -ENOMEM;
	memcpy(relocated, core_restore_code, (size_t)(core_restore_code_end - core_restore_code));
	make_executable((unsigned long)relocated);
	__native_flush_tlb_global();

	typedef void (*restore_fn)(unsigned long jump, unsigned long cr3, unsigned long pgd_phys, struct pbe *list);
	((restore_fn)relocated)(restore_jump_address, image_cr3, __pa(pgd), restore_pblist);
	/* Not reached: the image runs on from its swsusp_arch_suspend. */
	return 0;
}
