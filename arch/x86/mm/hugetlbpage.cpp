/*
 * x86 huge pages: the supported sizes (2 MiB always, 1 GiB with the
 * processor's 1 GiB pages), the "hugepagesz=" option and the entry tests of
 * the two huge levels.
 */
#include <varno/hugetlb.h>
#include <varno/init.h>
#include <varno/cmdline.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <asm/cpufeature.h>

/* Not empty and not a present table pointer: migration and poison entries count as huge. */
int pmd_huge(pmd_t pmd)
{
	return !pmd_none(pmd) && (pmd_val(pmd) & (_PAGE_PRESENT | _PAGE_PSE)) != _PAGE_PRESENT;
}

int pud_huge(pud_t pud)
{
	return !!(pud_val(pud) & _PAGE_PSE);
}

/* No address-based huge-page lookup on this architecture. */
struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write)
{
	return (struct page *)ERR_PTR(-EINVAL);
}

int setup_hugepagesz(char *opt)
{
	unsigned long ps = memparse(opt, &opt);

	if (ps == PMD_SIZE) {
		hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	} else if (ps == PUD_SIZE && boot_cpu_has(X86_FEATURE_GBPAGES)) {
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	} else {
		hugetlb_bad_size();
		pr_err("hugepagesz: Unsupported page size %lu M\n", ps >> 20);
		return 0;
	}
	return 1;
}
__setup("hugepagesz=", setup_hugepagesz);

/* After the size options, before hugetlb_init: the 1 GiB pool exists whenever it can. */
int gigantic_pages_init(void)
{
	if (boot_cpu_has(X86_FEATURE_GBPAGES) && !size_to_hstate(1UL << PUD_SHIFT))
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	return 0;
}
arch_initcall(gigantic_pages_init);
