/*
 * Thread-local-storage descriptors: the three per-thread GDT slots a
 * program fills with set_thread_area, read back with get_thread_area, and
 * that 32-bit tracers and core dumps see as a register set.
 */
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/uaccess.h>
#include <varno/regset.h>
#include <varno/syscalls.h>
#include <asm/tls.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/paravirt.h>

#define savesegment(seg, value) asm volatile("movl %%" #seg ", %k0" : "=r"(value) : : "memory")
#define loadsegment(seg, value) asm volatile("movl %k0, %%" #seg : : "r"((unsigned int)(value)) : "memory")

static int get_free_idx(void)
{
	struct thread_struct *t = &current->thread;

	for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++)
		if (desc_empty(&t->tls_array[idx]))
			return idx + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

extern "C" bool tls_desc_okay(const struct user_desc *info)
{
	if (LDT_empty(info) || LDT_zero(info))
		return true;
	/* 16-bit segments, code segments and absent segments are not TLS. */
	if (!info->seg_32bit)
		return false;
	if (info->contents > 1)
		return false;
	if (info->seg_not_present)
		return false;
	return true;
}

extern "C" void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	u64 raw = desc->raw;

	memset(info, 0, sizeof(*info));
	info->entry_number = (unsigned int)idx;
	info->base_addr = (unsigned int)desc_base(desc);
	info->limit = (unsigned int)desc_limit(desc);
	info->seg_32bit = (raw >> 54) & 1;
	info->contents = (raw >> 42) & 3;
	info->read_exec_only = !((raw >> 41) & 1);
	info->limit_in_pages = (raw >> 55) & 1;
	info->seg_not_present = !((raw >> 47) & 1);
	info->useable = (raw >> 52) & 1;
	info->lm = (raw >> 53) & 1;
}

extern "C" void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	struct thread_struct *t = &p->thread;
	struct desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];
	PreemptGuard guard;

	for (; n > 0; n--, info++, desc++) {
		if (LDT_empty(info) || LDT_zero(info))
			desc->raw = 0;
		else
			*desc = fill_ldt(info);
	}
	if (p == current)
		pv_cpu_ops.load_tls(t, smp_processor_id());
}

extern "C" int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info,
				  int can_allocate)
{
	struct user_desc info;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;

	if (idx == -1)
		idx = (int)info.entry_number;

	if (idx == -1 && can_allocate) {
		idx = get_free_idx();
		if (idx < 0)
			return idx;
		if (put_user((unsigned int)idx, &u_info->entry_number))
			return -EFAULT;
	}

	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	set_tls_desc(p, idx, &info, 1);

	unsigned short sel = (unsigned short)(idx * 8 + 3);
	if (p == current) {
		/* A live selector of this slot caches the old descriptor: reload it. */
		unsigned int v;

		savesegment(ds, v);
		if (v == sel)
			loadsegment(ds, sel);
		savesegment(es, v);
		if (v == sel)
			loadsegment(es, sel);
		savesegment(fs, v);
		if (v == sel)
			loadsegment(fs, sel);
		savesegment(gs, v);
		if (v == sel)
			pv_cpu_ops.load_gs_index(sel);
	} else {
		if (p->thread.fsindex == sel)
			p->thread.fsbase = info.base_addr;
		if (p->thread.gsindex == sel)
			p->thread.gsbase = info.base_addr;
	}
	return 0;
}

extern "C" int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info)
{
	struct user_desc info;

	if (idx == -1 && get_user(idx, (int __user *)&u_info->entry_number))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;

	fill_user_desc(&info, idx, &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(set_thread_area, struct user_desc __user *, u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

SYSCALL_DEFINE1(get_thread_area, struct user_desc __user *, u_info)
{
	return do_get_thread_area(current, -1, u_info);
}

/* The TLS register set of the 32-bit view. */

extern "C" int regset_tls_active(struct task_struct *target, const struct user_regset *)
{
	struct thread_struct *t = &target->thread;
	int n = GDT_ENTRY_TLS_ENTRIES;

	while (n > 0 && desc_empty(&t->tls_array[n - 1]))
		n--;
	return n;
}

static bool tls_window_bad(unsigned int pos, unsigned int count)
{
	const unsigned int total = GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc);

	return pos >= total || pos % sizeof(struct user_desc) || count % sizeof(struct user_desc) ||
	       count > total - pos;
}

extern "C" int regset_tls_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			      unsigned int count, void *kbuf, void __user *ubuf)
{
	if (tls_window_bad(pos, count))
		return -EINVAL;

	unsigned int first = pos / sizeof(struct user_desc);
	unsigned int n = count / sizeof(struct user_desc);
	const struct desc_struct *tls = &target->thread.tls_array[first];
	struct user_desc info;

	for (unsigned int i = 0; i < n; i++, tls++) {
		fill_user_desc(&info, (int)(GDT_ENTRY_TLS_MIN + first + i), tls);
		if (kbuf) {
			memcpy((struct user_desc *)kbuf + i, &info, sizeof(info));
		} else if (copy_to_user((struct user_desc __user *)ubuf + i, &info, sizeof(info))) {
			return -EFAULT;
		}
	}
	return 0;
}

extern "C" int regset_tls_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			      unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];

	if (tls_window_bad(pos, count))
		return -EINVAL;

	unsigned int n = count / sizeof(struct user_desc);
	if (kbuf)
		memcpy(infobuf, kbuf, count);
	else if (copy_from_user(infobuf, ubuf, count))
		return -EFAULT;

	for (unsigned int i = 0; i < n; i++)
		if (!tls_desc_okay(&infobuf[i]))
			return -EINVAL;

	set_tls_desc(target, (int)(GDT_ENTRY_TLS_MIN + pos / sizeof(struct user_desc)), infobuf, (int)n);
	return 0;
}
