/*
 * Reading the crashed kernel's memory from the capture kernel: one page at a
 * time, mapped cacheable for the copy and unmapped at once.
 */
#include <varno/kexec.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/io.h>
#include <asm/page.h>

extern "C" ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf)
{
	if (!csize)
		return 0;

	void *vaddr = ioremap_cache((resource_size_t)pfn << PAGE_SHIFT, PAGE_SIZE);
	if (!vaddr)
		return -ENOMEM;

	if (userbuf) {
		if (copy_to_user((void __user *)buf, (char *)vaddr + offset, csize)) {
			iounmap(vaddr);
			return -EFAULT;
		}
	} else {
		memcpy(buf, (char *)vaddr + offset, csize);
	}
	/* The mapping goes now, not at the next lazy purge: the next page needs the room. */
	set_iounmap_nonlazy();
	iounmap(vaddr);
	return (ssize_t)csize;
}
