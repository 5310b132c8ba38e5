/*
 * Write access to a mount and switching mounts and super blocks read-only.
 *
 * Writers are counted per CPU. Whoever makes a mount read-only sets the
 * write-hold bit, sums the counts and publishes its decision before clearing
 * the bit; a writer counts itself first and then looks at the bit, so it
 * either is counted before the sum or waits for the decision and sees it.
 */
#include "mount.h"
#include "internal.h"
#include <varno/fs.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/preempt.h>
#include <varno/hrtimer.h>

static inline void mnt_inc_writers(struct mount *mnt)
{
	this_cpu_inc(mnt->mnt_pcp->mnt_writers);
}

static inline void mnt_dec_writers(struct mount *mnt)
{
	this_cpu_dec(mnt->mnt_pcp->mnt_writers);
}

extern "C" int mnt_get_writers(struct mount *mnt)
{
	int count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
	return count;
}

extern "C" bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

static bool mnt_is_readonly(struct vfsmount *mnt)
{
	if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
		return true;
	/* Order with the write barrier of sb_prepare_remount_readonly. */
	smp_rmb();
	return __mnt_is_readonly(mnt);
}

extern "C" int __mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int ret = 0;

	preempt_disable();
	mnt_inc_writers(mnt);
	/* Counted before we look at the hold bit: see the comment at the top. */
	smp_mb();
	while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD) {
		preempt_enable();
		cpu_chill();
		preempt_disable();
	}
	/* The read-only decision was published before the hold bit went. */
	smp_rmb();
	if (mnt_is_readonly(m)) {
		mnt_dec_writers(mnt);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

extern "C" int mnt_want_write(struct vfsmount *m)
{
	int ret;

	sb_start_write(m->mnt_sb);
	ret = __mnt_want_write(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

/* The caller already holds a write access, so write-hold cannot be waited on. */
extern "C" int mnt_clone_write(struct vfsmount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	preempt_disable();
	mnt_inc_writers(real_mount(mnt));
	preempt_enable();
	return 0;
}

extern "C" int __mnt_want_write_file(struct file *file)
{
	if (!(file->f_mode & FM_WRITER))
		return __mnt_want_write(file->f_path.mnt);
	return mnt_clone_write(file->f_path.mnt);
}

extern "C" int mnt_want_write_file(struct file *file)
{
	int ret;

	sb_start_write(file->f_path.mnt->mnt_sb);
	ret = __mnt_want_write_file(file);
	if (ret)
		sb_end_write(file->f_path.mnt->mnt_sb);
	return ret;
}

extern "C" void __mnt_drop_write(struct vfsmount *mnt)
{
	preempt_disable();
	mnt_dec_writers(real_mount(mnt));
	preempt_enable();
}

extern "C" void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
	sb_end_write(mnt->mnt_sb);
}

extern "C" void __mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write(file->f_path.mnt);
}

extern "C" void mnt_drop_write_file(struct file *file)
{
	__mnt_drop_write_file(file);
	sb_end_write(file->f_path.mnt->mnt_sb);
}

extern "C" int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;

	lock_mount_hash();
	mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
	/* Any writer counted after this sees the hold and waits. */
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->mnt.mnt_flags |= MNT_READONLY;
	/* Publish the decision before the waiting writers may go on. */
	smp_wmb();
	mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	return ret;
}

extern "C" void __mnt_unmake_readonly(struct mount *mnt)
{
	lock_mount_hash();
	mnt->mnt.mnt_flags &= ~MNT_READONLY;
	unlock_mount_hash();
}

/* The read-only request (bit 0x1 of a mount(2) flag word) of a bind remount. */
extern "C" int change_mount_flags(struct vfsmount *mnt, int ms_flags)
{
	bool readonly_request = ms_flags & SB_RDONLY;

	if (readonly_request == __mnt_is_readonly(mnt))
		return 0;
	if (readonly_request)
		return mnt_make_readonly(real_mount(mnt));
	__mnt_unmake_readonly(real_mount(mnt));
	return 0;
}

extern "C" int sb_prepare_remount_readonly(struct super_block *sb)
{
	struct mount *mnt;
	int err = 0;

	/* Unlinked inodes still open would be written when they are released. */
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;

	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;

	if (!err) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	}
	unlock_mount_hash();
	return err;
}
