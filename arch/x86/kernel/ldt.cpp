/*
 * The local descriptor table of an address space: modify_ldt reads it,
 * writes one entry at a time (each write builds a new table and installs
 * it on every processor running the address space) and reads the default
 * (empty) table.
 */
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/gfp.h>
#include <varno/mutex.h>
#include <varno/smp.h>
#include <varno/mm_space.h>
#include <varno/preempt.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <asm/tls.h>
#include <asm/mmu.h>
#include <asm/paravirt.h>
#include <asm/kaiser.h>

/* A table of up to a page lives in one page, a larger one in a virtual area. */
static bool ldt_in_page(int size) { return (unsigned long)size * LDT_ENTRY_SIZE <= PAGE_SIZE; }

static unsigned long ldt_alloc_bytes(int size)
{
	return ldt_in_page(size) ? PAGE_SIZE : (unsigned long)size * LDT_ENTRY_SIZE;
}

static void free_ldt_entries(struct desc_struct *entries, int size)
{
	if (ldt_in_page(size))
		free_page((unsigned long)entries);
	else
		vfree(entries);
}

static struct ldt_struct *alloc_ldt_struct(int size)
{
	if (size > LDT_ENTRIES)
		return nullptr;

	struct ldt_struct *ldt = (struct ldt_struct *)kmalloc(sizeof(*ldt), GFP_KERNEL);
	if (!ldt)
		return nullptr;

	if (ldt_in_page(size))
		ldt->entries = (struct desc_struct *)get_zeroed_page(GFP_KERNEL);
	else
		ldt->entries = (struct desc_struct *)vzalloc((unsigned long)size * LDT_ENTRY_SIZE);
	if (!ldt->entries) {
		kfree(ldt);
		return nullptr;
	}
	/*
	 * The processor reads the table when user code loads one of its
	 * selectors, through the page tables user code runs on: with page-table
	 * isolation those are the shadow tables.
	 */
	if (kaiser_add_mapping((unsigned long)ldt->entries, ldt_alloc_bytes(size), KAISER_KERNEL_DATA)) {
		kaiser_remove_mapping((unsigned long)ldt->entries, ldt_alloc_bytes(size));
		free_ldt_entries(ldt->entries, size);
		kfree(ldt);
		return nullptr;
	}
	ldt->size = size;
	return ldt;
}

static void free_ldt_struct(struct ldt_struct *ldt)
{
	if (!ldt)
		return;
	kaiser_remove_mapping((unsigned long)ldt->entries, ldt_alloc_bytes(ldt->size));
	pv_cpu_ops.free_ldt(ldt->entries, (unsigned)ldt->size);
	free_ldt_entries(ldt->entries, ldt->size);
	kfree(ldt);
}

static struct ldt_struct *mm_ldt(struct mm_struct *mm)
{
	return __atomic_load_n(&mm->context.ldt, __ATOMIC_ACQUIRE);
}

extern "C" void load_mm_ldt(struct mm_struct *mm)
{
	struct ldt_struct *ldt = mm ? mm_ldt(mm) : nullptr;

	if (ldt)
		pv_cpu_ops.set_ldt(ldt->entries, (unsigned)ldt->size);
	else
		pv_cpu_ops.set_ldt(nullptr, 0);
}

static void flush_ldt(void *info)
{
	struct mm_struct *mm = (struct mm_struct *)info;

	if (current->active_mm == mm)
		load_mm_ldt(mm);
}

/*
 * Publish the new table and make every processor in the address space's
 * mask load it. A processor that joins the mask after the read below loads
 * the new table itself when it switches to the address space.
 */
static void install_ldt(struct mm_struct *mm, struct ldt_struct *ldt)
{
	__atomic_store_n(&mm->context.ldt, ldt, __ATOMIC_RELEASE);
	/* The store above before the read of the mask: a joining processor sets its bit, then loads. */
	smp_mb();
	on_each_cpu_mask(mm_cpumask(mm), flush_ldt, mm, true);
}

/*
 * Fork's address space arrives as a byte copy of the caller's, its ldt
 * pointer still naming the caller's table (read here only as "there was
 * one"); it gets a copy of the caller's table as it is under the lock. Any
 * other new address space arrives zeroed, exec's among them: a program
 * exec loads starts without the old program's table.
 */
extern "C" int init_new_context_ldt(struct task_struct *, struct mm_struct *mm)
{
	struct mm_struct *old_mm = current->mm;
	bool forked = mm->context.ldt != nullptr;
	int ret = 0;

	mutex_init(&mm->context.lock);
	mm->context.ldt = nullptr;
	if (!old_mm || !forked)
		return 0;

	MutexGuard guard(old_mm->context.lock);
	struct ldt_struct *old = old_mm->context.ldt;
	if (old) {
		struct ldt_struct *copy = alloc_ldt_struct(old->size);
		if (!copy) {
			ret = -ENOMEM;
		} else {
			memcpy(copy->entries, old->entries, (size_t)old->size * LDT_ENTRY_SIZE);
			pv_cpu_ops.alloc_ldt(copy->entries, (unsigned)copy->size);
			mm->context.ldt = copy;
		}
	}
	return ret;
}

extern "C" void destroy_context_ldt(struct mm_struct *mm)
{
	free_ldt_struct(mm->context.ldt);
	mm->context.ldt = nullptr;
}

extern "C" int ldt_read(struct mm_struct *mm, void __user *ptr, unsigned long bytecount)
{
	int ret;

	mutex_lock(&mm->context.lock);
	struct ldt_struct *ldt = mm->context.ldt;
	if (!ldt) {
		ret = 0;
		goto out;
	}
	if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
		bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;
	{
		unsigned long size = (unsigned long)ldt->size * LDT_ENTRY_SIZE;
		if (size > bytecount)
			size = bytecount;
		if (copy_to_user(ptr, ldt->entries, size)) {
			ret = -EFAULT;
			goto out;
		}
		if (size != bytecount && clear_user((u8 __user *)ptr + size, bytecount - size)) {
			ret = -EFAULT;
			goto out;
		}
	}
	ret = (int)bytecount;
out:
	mutex_unlock(&mm->context.lock);
	return ret;
}

static int read_default_ldt(void __user *ptr, unsigned long bytecount)
{
	/* The default table is 16 empty entries on the processors that ever used one. */
	if (bytecount > 128)
		bytecount = 128;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (int)bytecount;
}

extern "C" int ldt_write(struct mm_struct *mm, const void __user *ptr, unsigned long bytecount, int oldmode)
{
	struct user_desc info;
	struct desc_struct ldt_desc = {};

	if (bytecount != sizeof(info))
		return -EINVAL;
	if (copy_from_user(&info, ptr, sizeof(info)))
		return -EFAULT;
	if (info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	/* Conforming code runs at the caller's privilege: refused unless absent. */
	if (info.contents == 3 && (oldmode || !info.seg_not_present))
		return -EINVAL;

	if (!(info.base_addr == 0 && info.limit == 0 && (oldmode || LDT_empty(&info)))) {
		ldt_desc = fill_ldt(&info);
		if (oldmode)
			ldt_desc.raw &= ~(1ULL << 52); /* the AVL bit */
	}

	MutexGuard guard(mm->context.lock);
	struct ldt_struct *old = mm->context.ldt;
	int oldsize = old ? old->size : 0;
	int newsize = (int)info.entry_number + 1 > oldsize ? (int)info.entry_number + 1 : oldsize;

	struct ldt_struct *new_ldt = alloc_ldt_struct(newsize);
	if (!new_ldt)
		return -ENOMEM;
	if (old)
		memcpy(new_ldt->entries, old->entries, (size_t)oldsize * LDT_ENTRY_SIZE);
	new_ldt->entries[info.entry_number] = ldt_desc;
	pv_cpu_ops.alloc_ldt(new_ldt->entries, (unsigned)new_ldt->size);

	install_ldt(mm, new_ldt);
	free_ldt_struct(old);
	return 0;
}

/* The result is a 32-bit value: a 64-bit caller sees it zero-extended. */
SYSCALL_DEFINE3(modify_ldt, int, func, void __user *, ptr, unsigned long, bytecount)
{
	struct mm_struct *mm = current->mm;
	int ret = -ENOSYS;

	switch (func) {
	case 0:
		ret = mm ? ldt_read(mm, ptr, bytecount) : 0;
		break;
	case 1:
		ret = mm ? ldt_write(mm, ptr, bytecount, 1) : -EINVAL;
		break;
	case 2:
		ret = read_default_ldt(ptr, bytecount);
		break;
	case 0x11:
		ret = mm ? ldt_write(mm, ptr, bytecount, 0) : -EINVAL;
		break;
	}
	return (long)(unsigned int)ret;
}
