/*
 * Register sets: the slots through which ptrace and core dumps read and
 * write a stopped task's registers, and the helpers that copy one slot's
 * part of a larger request.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/uaccess.h>

struct task_struct;
struct user_regset;

typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, void *kbuf, void __user *ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, const void *kbuf, const void __user *ubuf);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset, int immediate);

struct user_regset {
	user_regset_get_fn *get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	unsigned int n;
	unsigned int size;
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

/* The part of count bytes at pos that lies before end_pos; all of them when end_pos < 0. */
static inline unsigned int user_regset_chunk(unsigned int pos, unsigned int count, int end_pos)
{
	if (end_pos < 0)
		return count;
	unsigned int room = (unsigned int)(end_pos - (int)pos);
	return count < room ? count : room;
}

/*
 * Copy the part of [start_pos, end_pos) (end_pos -1: to the end of the
 * request) that the request [*pos, *pos + *count) covers, from data into
 * the kernel or user buffer, and advance the request past it.
 */
static inline int user_regset_copyout(unsigned int *pos, unsigned int *count, void **kbuf, void __user **ubuf,
				      const void *data, int start_pos, int end_pos)
{
	if (*count == 0)
		return 0;
	if ((int)*pos < start_pos)
		return -EFAULT;
	if (end_pos < 0 || (int)*pos < end_pos) {
		unsigned int copy = user_regset_chunk(*pos, *count, end_pos);

		data = (const u8 *)data + (*pos - (unsigned int)start_pos);
		if (*kbuf) {
			memcpy(*kbuf, data, copy);
			*kbuf = (u8 *)*kbuf + copy;
		} else if (copy_to_user(*ubuf, data, copy)) {
			return -EFAULT;
		} else {
			*ubuf = (u8 __user *)*ubuf + copy;
		}
		*pos += copy;
		*count -= copy;
	}
	return 0;
}

static inline int user_regset_copyin(unsigned int *pos, unsigned int *count, const void **kbuf,
				     const void __user **ubuf, void *data, int start_pos, int end_pos)
{
	if (*count == 0)
		return 0;
	if ((int)*pos < start_pos)
		return -EFAULT;
	if (end_pos < 0 || (int)*pos < end_pos) {
		unsigned int copy = user_regset_chunk(*pos, *count, end_pos);

		data = (u8 *)data + (*pos - (unsigned int)start_pos);
		if (*kbuf) {
			memcpy(data, *kbuf, copy);
			*kbuf = (const u8 *)*kbuf + copy;
		} else if (copy_from_user(data, *ubuf, copy)) {
			return -EFAULT;
		} else {
			*ubuf = (const u8 __user *)*ubuf + copy;
		}
		*pos += copy;
		*count -= copy;
	}
	return 0;
}

/* The register sets of one machine view, as ptrace and core dumps see a task. */
struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u32 e_flags;
	u16 e_machine;
	u8 ei_osabi;
};

#ifdef __cplusplus
extern "C" {
#endif
/* The view a task's registers are seen through (its mode: 64-bit or 32-bit). */
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
#ifdef __cplusplus
}
#endif

/* Whole-set copies to and from a user buffer (the register requests of ptrace). */
static inline int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
				      unsigned int setno, unsigned int offset, unsigned int size,
				      void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];

	if (!regset->get)
		return -EOPNOTSUPP;
	if (!access_ok(VERIFY_WRITE, data, size))
		return -EFAULT;
	return regset->get(target, regset, offset, size, nullptr, data);
}

static inline int copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view,
					unsigned int setno, unsigned int offset, unsigned int size,
					const void __user *data)
{
	const struct user_regset *regset = &view->regsets[setno];

	if (!regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(VERIFY_READ, data, size))
		return -EFAULT;
	return regset->set(target, regset, offset, size, nullptr, data);
}
