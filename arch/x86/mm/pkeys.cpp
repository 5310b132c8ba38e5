/*
 * x86 protection-key policy: the keys of an address space, the key reserved
 * for execute-only mappings, the key a plain mprotect gives an area, and the
 * PKRU value every thread starts from ("init_pkru=", debugfs "x86/init_pkru").
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/kstrtox.h>
#include <varno/debugfs.h>
#include <varno/pkeys.h>
#include <asm/fpu/xstate.h>
#include <asm/tlbflush.h>

int mm_pkey_free(struct mm_struct *mm, int pkey)
{
	if (pkey <= 0 || !mm_pkey_is_allocated(mm, pkey))
		return -EINVAL;
	mm->context.pkey_allocation_map = (u16)(mm->context.pkey_allocation_map & ~(1u << pkey));
	return 0;
}

extern "C" {

/* Keys 1..15 access-disabled, key 0 open. */
u32 init_pkru_value = 0x55555554;

int __execute_only_pkey(struct mm_struct *mm)
{
	int pkey = mm_execute_only_pkey(mm);
	bool need_to_store = false;

	if (pkey == -1) {
		pkey = mm_pkey_alloc(mm);
		if (pkey == -1)
			return -1;
		need_to_store = true;
	}

	/* Already denied in this thread's live registers: nothing to change. */
	if (!need_to_store) {
		preempt_disable();
		const bool denied = current->thread.fpu.fpregs_active && arch_pkeys_enabled() &&
				    (__read_pkru() & (PKRU_AD_BIT << (pkey * PKRU_BITS_PER_PKEY)));
		preempt_enable();
		if (denied)
			return pkey;
	}

	if (arch_set_user_pkey_access(current, pkey, PKRU_AD_BIT)) {
		if (need_to_store)
			mm_pkey_free(mm, pkey);
		return -1;
	}
	if (need_to_store)
		mm->context.execute_only_pkey = (s16)pkey;
	return pkey;
}

static bool vma_is_pkey_exec_only(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) != VM_EXEC)
		return false;
	return vma_pkey(vma) == mm_execute_only_pkey(vma->vm_mm);
}

int __arch_override_mprotect_pkey(struct vm_area_struct *vma, int prot, int pkey)
{
	if (pkey != -1)
		return pkey;
	/* Readable or writable again: the area leaves the execute-only key. */
	if (vma_is_pkey_exec_only(vma) && (prot & (PROT_READ | PROT_WRITE)))
		return 0;
	if (prot == PROT_EXEC && arch_pkeys_enabled()) {
		pkey = execute_only_pkey(vma->vm_mm);
		if (pkey > 0)
			return pkey;
	}
	return vma_pkey(vma);
}

/*
 * A thread's FPU state was reset: it gets the initial rights. A zero value
 * over a zero register is left alone, so the state keeps its init form.
 */
void copy_init_pkru_to_fpregs(void)
{
	const u32 init_pkru = READ_ONCE(init_pkru_value);

	if (!arch_pkeys_enabled())
		return;
	if (!init_pkru && !__read_pkru())
		return;
	__write_pkru(init_pkru);
}

static int setup_init_pkru(char *opt)
{
	unsigned int val;

	if (!kstrtouint(opt, 0, &val))
		WRITE_ONCE(init_pkru_value, (u32)val);
	return 1;
}
__setup("init_pkru=", setup_init_pkru);

static ssize_t init_pkru_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
	char buf[32];
	const int len = snprintf(buf, sizeof(buf), "0x%x\n", READ_ONCE(init_pkru_value));

	if (*ppos < 0)
		return -EINVAL;
	if (*ppos >= len || !count)
		return 0;
	const size_t n = min(count, (size_t)(len - *ppos));
	if (copy_to_user(user_buf, buf + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

static ssize_t init_pkru_write_file(struct file *file, const char *user_buf, size_t count,
				    loff_t *ppos)
{
	char buf[32];
	const size_t len = min(count, sizeof(buf) - 1);
	unsigned int val;

	if (copy_from_user(buf, user_buf, len))
		return -EFAULT;
	buf[len] = '\0';
	if (kstrtouint(buf, 0, &val))
		return -EINVAL;
	/* Key 0 must stay readable and writable: the kernel's own user accesses use it. */
	if (val & (PKRU_AD_BIT | PKRU_WD_BIT))
		return -EINVAL;
	WRITE_ONCE(init_pkru_value, (u32)val);
	return (ssize_t)count;
}

static const struct file_operations fops_init_pkru = {
	.read = init_pkru_read_file,
	.write = init_pkru_write_file,
};

static int create_init_pkru_value(void)
{
	debugfs_create_file("init_pkru", 0600, arch_debugfs_dir, nullptr, &fops_init_pkru);
	return 0;
}
late_initcall(create_init_pkru_value);

} // extern "C"
