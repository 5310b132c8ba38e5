/*
 * Mapping placement of a process (bottom-up and top-down, with the x86
 * rules of mmap_placement.h applied to the current task), the alignment
 * of mappings on processors with cache aliasing, and the 64-bit and
 * 32-bit mmap entry points.
 */
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <asm/elf_va.h>
#include "mmap_placement.h"
#include "mmap_space.h"

#define PERSONALITY_ADDR_LIMIT_3GB 0x08000000U

extern "C" {
struct va_alignment va_align = { -1, 0, 0 };
}

static struct placement_task current_placement_task(const struct file *filp)
{
	struct placement_task task = {};

	task.addr32 = test_thread_flag(TIF_ADDR32);
	task.limit_3gb = current->personality & PERSONALITY_ADDR_LIMIT_3GB;
	task.randomize = current->flags & PF_RANDOMIZE;
	task.file = filp != nullptr;
	task.stack_guard_gap = stack_guard_gap;
	task.randomize_page = randomize_page;
	return task;
}

extern "C" unsigned long get_align_mask(void)
{
	struct placement_task task = current_placement_task(nullptr);
	return placement_align_mask(&va_align, &task);
}

extern "C" unsigned long align_vdso_addr(unsigned long addr)
{
	return placement_align_addr(&va_align, addr);
}

static int __init control_va_addr_alignment(char *str)
{
	return placement_parse_align_option(&va_align, str) ? 1 : 0;
}
__setup("align_va_addr", control_va_addr_alignment);

extern "C" unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					       unsigned long pgoff, unsigned long flags)
{
	struct placement_task task = current_placement_task(filp);
	struct placement_space space = current_placement_space();
	return placement_bottom_up(&space, &task, &va_align, addr, len, pgoff, flags);
}

extern "C" unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0,
						       unsigned long len, unsigned long pgoff,
						       unsigned long flags)
{
	struct placement_task task = current_placement_task(filp);
	struct placement_space space = current_placement_space();
	return placement_top_down(&space, &task, &va_align, addr0, len, pgoff, flags);
}

SYSCALL_DEFINE6(mmap, unsigned long, addr, unsigned long, len, unsigned long, prot, unsigned long, flags,
		unsigned long, fd, unsigned long, off)
{
	if (off & (PAGE_SIZE - 1))
		return -EINVAL;
	return sys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}

/* The old 32-bit mmap: its arguments in a block. */
struct mmap_arg_struct32 {
	u32 addr;
	u32 len;
	u32 prot;
	u32 flags;
	u32 fd;
	u32 offset;
};

extern "C" long sys32_mmap(struct mmap_arg_struct32 __user *arg)
{
	struct mmap_arg_struct32 a;

	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & (PAGE_SIZE - 1))
		return -EINVAL;
	return sys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}
