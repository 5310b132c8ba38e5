/*
 * Direct I/O-port access for user programs: port by port through the
 * thread's permission bitmap (ioperm), or wholesale through the I/O
 * privilege level (iopl). The task switch loads the bitmap of the next
 * thread into the task-state segment; a change here updates this
 * processor's copy at once.
 */
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/preempt.h>
#include <varno/capability.h>
#include <varno/syscalls.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/paravirt.h>
#include <asm/tls.h>

#define IOPL_MASK 0x3000UL

/*
 * Opening ports needs the raw-I/O capability; this kernel has no secure
 * level that could lock it further.
 */
static bool may_open_ports(void)
{
	return capable(CAP_SYS_RAWIO) && get_securelevel() <= 0;
}

SYSCALL_DEFINE3(ioperm, unsigned long, from, unsigned long, num, int, turn_on)
{
	struct thread_struct *t = &current->thread;

	if (from + num <= from || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && !may_open_ports())
		return -EPERM;

	if (!t->io_bitmap_ptr) {
		unsigned long *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);

		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_thread_flag(TIF_IO_BITMAP);
	}

	PreemptGuard guard;
	struct tss_struct *tss = &per_cpu(cpu_tss, smp_processor_id());

	if (turn_on)
		bitmap_clear(t->io_bitmap_ptr, (unsigned int)from, (int)num);
	else
		bitmap_set(t->io_bitmap_ptr, (unsigned int)from, (int)num);

	/* The extent: up to the last word that allows any port. */
	unsigned int max_long = 0;
	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (t->io_bitmap_ptr[i] != ~0UL)
			max_long = i;
	unsigned int bytes = (max_long + 1) * sizeof(unsigned long);
	unsigned int copy = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;

	/* The old extent too: ports closed beyond the new one are denied at once. */
	memcpy(tss->io_bitmap, t->io_bitmap_ptr, copy);
	t->io_bitmap_max = bytes;
	return 0;
}

SYSCALL_DEFINE1(iopl, unsigned int, level)
{
	struct pt_regs *regs = current_pt_regs();
	struct thread_struct *t = &current->thread;
	unsigned long old = (regs->flags & IOPL_MASK) >> 12;

	if (level > 3)
		return -EINVAL;
	if (level > old && !may_open_ports())
		return -EPERM;

	regs->flags = (regs->flags & ~IOPL_MASK) | ((unsigned long)level << 12);
	t->iopl = (unsigned long)level << 12;
	pv_cpu_ops.set_iopl_mask((unsigned)t->iopl);
	return 0;
}
