/*
 * The "pstore" file system: one shared instance whose root holds a
 * read-only file per record of the back end. Files are made while the
 * file system is mounted (at mount, at registration, and by the polling
 * work after an oops); unlinking one erases the record from the back end.
 * Function-trace records read as lines through a sequential file.
 */
#include "internal.h"
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/mount.h>
#include <varno/sysfs.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/syslog.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "pstore: " fmt

namespace {

/* One record file's contents, owned by its inode. */
struct pstore_private {
	struct list_head list;
	struct pstore_info *psi;
	enum pstore_type_id type;
	u64 id;
	int count;
	ssize_t size;
	char data[];
};

constinit LIST_HEAD(allpstore);
constinit DEFINE_SPINLOCK(allpstore_lock);

/* The mounted super block; pstore_sb_lock keeps it while a file is made in it. */
constinit struct super_block *pstore_sb;
constinit DEFINE_MUTEX(pstore_sb_lock);

struct pstore_ftrace_seq_data {
	const void *ptr;
	size_t off;
	size_t size;
};

constexpr size_t REC_SIZE = sizeof(struct pstore_ftrace_record);
static_assert(REC_SIZE == 24, "a function-trace record is 24 bytes");

void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<struct pstore_ftrace_seq_data *>(
		kzalloc(sizeof(struct pstore_ftrace_seq_data), GFP_KERNEL));

	if (!data)
		return nullptr;
	data->off = (size_t)ps->size % REC_SIZE;
	data->off += (size_t)*pos * REC_SIZE;
	if (data->off + REC_SIZE > (size_t)ps->size) {
		kfree(data);
		return nullptr;
	}
	return data;
}

void pstore_ftrace_seq_stop(struct seq_file *s, void *v)
{
	kfree(v);
}

void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<struct pstore_ftrace_seq_data *>(v);

	data->off += REC_SIZE;
	if (data->off + REC_SIZE > (size_t)ps->size)
		return nullptr;
	(*pos)++;
	return data;
}

int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<struct pstore_ftrace_seq_data *>(v);
	struct pstore_ftrace_record rec;

	/* Records sit at any byte offset of the data: copy one out. */
	memcpy(&rec, ps->data + data->off, REC_SIZE);
	seq_printf(s, "%d %08lx  %08lx  %pf <- %pF\n", (int)rec.cpu, rec.ip, rec.parent_ip,
		   (void *)rec.ip, (void *)rec.parent_ip);
	return 0;
}

constinit const struct seq_operations pstore_ftrace_seq_ops = {
	.start = pstore_ftrace_seq_start,
	.stop = pstore_ftrace_seq_stop,
	.next = pstore_ftrace_seq_next,
	.show = pstore_ftrace_seq_show,
};

/*
 * Kernel-log and console records are the kernel log: reading or erasing
 * them takes the permission to read the whole log, so a restricted log
 * does not leak through the records of an earlier boot.
 */
int pstore_check_syslog_permissions(struct pstore_private *ps)
{
	switch (ps->type) {
	case PSTORE_TYPE_DMESG:
	case PSTORE_TYPE_CONSOLE:
		return check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
	default:
		return 0;
	}
}

ssize_t pstore_file_read(struct file *file, char __user *userbuf, size_t count, loff_t *ppos)
{
	auto *sf = static_cast<struct seq_file *>(file->private_data);
	auto *ps = static_cast<struct pstore_private *>(sf->private_);

	if (ps->type == PSTORE_TYPE_FTRACE)
		return seq_read(file, userbuf, count, ppos);
	return simple_read_from_buffer(userbuf, count, ppos, ps->data, (size_t)ps->size);
}

int pstore_file_open(struct inode *inode, struct file *file)
{
	auto *ps = static_cast<struct pstore_private *>(inode->i_private);
	const struct seq_operations *sops = nullptr;
	int err;

	err = pstore_check_syslog_permissions(ps);
	if (err)
		return err;
	if (ps->type == PSTORE_TYPE_FTRACE)
		sops = &pstore_ftrace_seq_ops;
	err = seq_open(file, sops);
	if (err < 0)
		return err;
	static_cast<struct seq_file *>(file->private_data)->private_ = ps;
	return 0;
}

loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
	auto *sf = static_cast<struct seq_file *>(file->private_data);

	if (sf->op)
		return seq_lseek(file, off, whence);
	return default_llseek(file, off, whence);
}

constinit const struct file_operations pstore_file_operations = {
	.llseek = pstore_file_llseek,
	.read = pstore_file_read,
	.open = pstore_file_open,
	.release = seq_release,
};

/* Erases the record from the back end, then the name. */
int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
	auto *p = static_cast<struct pstore_private *>(d_inode(dentry)->i_private);
	int err;

	err = pstore_check_syslog_permissions(p);
	if (err)
		return err;
	if (!p->psi->erase)
		return -EPERM;
	p->psi->erase(p->type, p->id, p->count, d_inode(dentry)->i_ctime, p->psi);
	return simple_unlink(dir, dentry);
}

void pstore_evict_inode(struct inode *inode)
{
	auto *p = static_cast<struct pstore_private *>(inode->i_private);
	unsigned long flags;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	if (p) {
		spin_lock_irqsave(&allpstore_lock, flags);
		list_del(&p->list);
		spin_unlock_irqrestore(&allpstore_lock, flags);
		kfree(p);
	}
}

constinit const struct inode_operations pstore_dir_inode_operations = {
	.lookup = simple_lookup,
	.unlink = pstore_unlink,
};

struct inode *pstore_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

enum { Opt_kmsg_bytes, Opt_err };

constinit const match_table_t tokens = {
	{ Opt_kmsg_bytes, "kmsg_bytes=%u" },
	{ Opt_err, nullptr },
};

/* Only "kmsg_bytes=%u" counts; anything else, or a number that does not parse, is ignored. */
void parse_options(char *options)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	char *p;

	if (!options)
		return;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_kmsg_bytes:
			if (!match_int(&args[0], &option))
				pstore_set_kmsg_bytes(option);
			break;
		default:
			break;
		}
	}
}

int pstore_remount(struct super_block *sb, int *flags, char *data)
{
	sync_filesystem(sb);
	parse_options(data);
	return 0;
}

constinit const struct super_operations pstore_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pstore_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = pstore_remount,
	.show_options = generic_show_options,
};

int pstore_fill_super(struct super_block *sb, void *data, int silent)
{
	struct inode *inode;

	save_mount_options(sb, static_cast<char *>(data));
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = PSTORE_MAGIC;
	sb->s_op = &pstore_ops;
	sb->s_time_gran = 1;

	parse_options(static_cast<char *>(data));

	inode = pstore_get_inode(sb);
	if (inode) {
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &pstore_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;

	mutex_lock(&pstore_sb_lock);
	pstore_sb = sb;
	mutex_unlock(&pstore_sb_lock);
	pstore_get_records(0);
	return 0;
}

struct dentry *pstore_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			    void *data)
{
	return mount_single(fs_type, flags, data, pstore_fill_super);
}

/* Only the record files go; the back end keeps the records. */
void pstore_kill_sb(struct super_block *sb)
{
	mutex_lock(&pstore_sb_lock);
	if (pstore_sb == sb)
		pstore_sb = nullptr;
	mutex_unlock(&pstore_sb_lock);
	kill_litter_super(sb);
}

struct file_system_type pstore_fs_type = {
	.name = "pstore",
	.mount = pstore_mount,
	.kill_sb = pstore_kill_sb,
};

const char *file_prefix(enum pstore_type_id type)
{
	switch (type) {
	case PSTORE_TYPE_MCE:
		return "mce";
	case PSTORE_TYPE_CONSOLE:
		return "console";
	case PSTORE_TYPE_FTRACE:
		return "ftrace";
	case PSTORE_TYPE_PPC_RTAS:
		return "rtas";
	case PSTORE_TYPE_PPC_OF:
		return "powerpc-ofw";
	case PSTORE_TYPE_PPC_COMMON:
		return "powerpc-common";
	case PSTORE_TYPE_PMSG:
		return "pmsg";
	case PSTORE_TYPE_PPC_OPAL:
		return "powerpc-opal";
	case PSTORE_TYPE_UNKNOWN:
		return "unknown";
	default:
		return nullptr;
	}
}

} // namespace

bool pstore_is_mounted(void)
{
	return READ_ONCE(pstore_sb) != nullptr;
}

/*
 * A file for one record in the mounted root: -EEXIST when the record has
 * one, -ENODEV when the file system is not mounted (any more).
 */
int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, char *data,
		  bool compressed, size_t size, struct timespec64 time, struct pstore_info *psi)
{
	struct dentry *root, *dentry;
	struct inode *inode;
	struct pstore_private *pos, *priv;
	char name[64];
	unsigned long flags;
	int rc = 0;

	MutexGuard sb_guard(pstore_sb_lock);
	if (!pstore_sb)
		return -ENODEV;
	root = pstore_sb->s_root;

	spin_lock_irqsave(&allpstore_lock, flags);
	list_for_each_entry(pos, &allpstore, list) {
		if (pos->type == type && pos->id == id && pos->psi == psi) {
			rc = -EEXIST;
			break;
		}
	}
	spin_unlock_irqrestore(&allpstore_lock, flags);
	if (rc)
		return rc;

	inode = pstore_get_inode(root->d_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFREG | 0444;
	inode->i_fop = &pstore_file_operations;
	priv = static_cast<struct pstore_private *>(kmalloc(sizeof(*priv) + size, GFP_KERNEL));
	if (!priv) {
		iput(inode);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&priv->list);
	priv->type = type;
	priv->id = id;
	priv->count = count;
	priv->psi = psi;

	if (type == PSTORE_TYPE_DMESG)
		scnprintf(name, sizeof(name), "dmesg-%s-%lld%s", psname, (long long)id,
			  compressed ? ".enc.z" : "");
	else if (file_prefix(type))
		scnprintf(name, sizeof(name), "%s-%s-%lld", file_prefix(type), psname,
			  (long long)id);
	else
		scnprintf(name, sizeof(name), "type%d-%s-%lld", (int)type, psname, (long long)id);

	inode_lock(d_inode(root));
	dentry = d_alloc_name(root, name);
	if (!dentry) {
		inode_unlock(d_inode(root));
		kfree(priv);
		iput(inode);
		return -ENOMEM;
	}
	memcpy(priv->data, data, size);
	inode->i_size = priv->size = (ssize_t)size;
	inode->i_private = priv;
	if (time.tv_sec)
		inode->i_mtime = inode->i_ctime = time;
	d_add(dentry, inode);

	spin_lock_irqsave(&allpstore_lock, flags);
	list_add(&priv->list, &allpstore);
	spin_unlock_irqrestore(&allpstore_lock, flags);
	inode_unlock(d_inode(root));
	return 0;
}

namespace {

int __init init_pstore_fs(void)
{
	int err = sysfs_create_mount_point(fs_kobj, "pstore");
	if (err)
		return err;
	err = register_filesystem(&pstore_fs_type);
	if (err)
		sysfs_remove_mount_point(fs_kobj, "pstore");
	return err;
}

} // namespace
fs_initcall(init_pstore_fs);
