/*
 * The mounts tables of a namespace: an iterator over its mount list that
 * keeps its place between reads while the namespace does not change, and
 * the rows of the three tables (mounts, mountinfo, mountstats). The proc
 * files that open them fill a proc_mounts record with the namespace, the
 * opener's root and the row format.
 */
#include <varno/security.h>
#include "mount.h"
#include "pnode.h"
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/kdev_t.h>

#define MOUNTS_ESCAPE " \t\n\\"

static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;

	down_read(&namespace_sem);
	if (p->cached_event == p->ns->event) {
		void *v = p->cached_mount;

		if (*pos == p->cached_index)
			return v;
		if (*pos == p->cached_index + 1) {
			v = seq_list_next(v, &p->ns->list, &p->cached_index);
			return p->cached_mount = v;
		}
	}

	/* The namespace changed, or the reader jumped: position from the start. */
	p->cached_event = p->ns->event;
	p->cached_mount = seq_list_start(&p->ns->list, *pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;

	p->cached_mount = seq_list_next(v, &p->ns->list, pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

static void m_stop(struct seq_file *, void *)
{
	up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);

	return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

/* ---- Row formats ---- */

static inline void mangle(struct seq_file *m, const char *s)
{
	seq_escape(m, s, MOUNTS_ESCAPE);
}

namespace {

/* The option string for each flag set, in table order. */
struct flag_name {
	unsigned long flag;
	const char *str;
};

} // namespace

template <size_t N>
static void show_flag_names(struct seq_file *m, unsigned long flags, const flag_name (&names)[N])
{
	for (const auto &o : names) {
		if (flags & o.flag)
			seq_puts(m, o.str);
	}
}

/* The super block's option words, then the security module's: its error ends the row. */
static int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const flag_name fs_opts[] = {
		{ SB_SYNCHRONOUS, ",sync" },
		{ SB_DIRSYNC, ",dirsync" },
		{ SB_MANDLOCK, ",mand" },
		{ SB_LAZYTIME, ",lazytime" },
	};

	show_flag_names(m, sb->s_flags, fs_opts);
	return security_sb_show_options(m, sb);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const flag_name mnt_opts[] = {
		{ MNT_NOSUID, ",nosuid" },
		{ MNT_NODEV, ",nodev" },
		{ MNT_NOEXEC, ",noexec" },
		{ MNT_NOATIME, ",noatime" },
		{ MNT_NODIRATIME, ",nodiratime" },
		{ MNT_RELATIME, ",relatime" },
	};

	show_flag_names(m, (unsigned int)mnt->mnt_flags, mnt_opts);
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

static int show_devname(struct seq_file *m, struct vfsmount *mnt)
{
	struct mount *r = real_mount(mnt);

	if (mnt->mnt_sb->s_op->show_devname)
		return mnt->mnt_sb->s_op->show_devname(m, mnt->mnt_root);
	mangle(m, r->mnt_devname ? r->mnt_devname : "none");
	return 0;
}

extern "C" int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt->mnt_sb;
	int err;

	err = show_devname(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, MOUNTS_ESCAPE);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_puts(m, " 0 0\n");
	return err;
}

extern "C" int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	int err;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	if (sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, MOUNTS_ESCAPE);
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, MOUNTS_ESCAPE);
	if (err)
		return err;

	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	/* Propagation: "shared:<group>", "master:<group>", "propagate_from:<group>", "unbindable". */
	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);

		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, mnt);
	if (err)
		return err;
	seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
	err = show_sb_opts(m, sb);
	if (err)
		return err;
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

extern "C" int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = (struct proc_mounts *)m->private_;
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt->mnt_sb;
	int err;

	/* "device " and the name, or "no device" when the mount has none. */
	if (sb->s_op->show_devname || real_mount(mnt)->mnt_devname) {
		seq_puts(m, "device ");
		err = show_devname(m, mnt);
		if (err)
			return err;
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, MOUNTS_ESCAPE);
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}
