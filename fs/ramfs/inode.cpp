/*
 * ramfs: every name is a dentry pinned by one extra reference (taken when
 * the name is created, dropped by unlink or rmdir), so the dentry cache is
 * the directory tree; regular-file contents and symbolic-link bodies are
 * page-cache pages that are never written back and never reclaimed.
 * Each mount is a new instance; the only option is the root's mode.
 */
#include <varno/ramfs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/pagemap.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/parser.h>
#include <varno/sched.h>
#include <varno/mm_space.h>
#include <varno/rw.h>
#include <varno/splice.h>
#include <asm/page.h>

namespace {

/* Pages are the file: dirtying one schedules nothing. */
constinit const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

constinit const struct inode_operations ramfs_symlink_inode_operations = {
	.get_link = page_get_link,
	.readlink = generic_readlink,
};

unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr,
					  unsigned long len, unsigned long pgoff,
					  unsigned long flags)
{
	return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

extern const struct super_operations ramfs_ops;

enum { Opt_mode, Opt_err };

constinit const match_table_t tokens = {
	{ Opt_mode, "mode=%o" },
	{ Opt_err, nullptr },
};

int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	char *p;

	opts->mode = RAMFS_DEFAULT_MODE;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			/* Other options (a size, say) are accepted and ignored. */
			break;
		}
	}
	return 0;
}

} // namespace

constinit const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = ramfs_mmu_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

constinit const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &ramfs_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* "." is a link to the directory itself. */
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &ramfs_symlink_inode_operations;
		/* The body is read through the page's kernel address. */
		mapping_set_gfp_mask(inode->i_mapping, GFP_USER);
		break;
	}
	return inode;
}
EXPORT_SYMBOL(ramfs_get_inode);

/* The new name keeps the extra reference that pins it in the tree. */
int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (!retval)
		inc_nlink(dir);
	return retval;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	int error;

	if (!inode)
		return -ENOSPC;
	error = page_symlink(inode, symname, (int)strlen(symname) + 1);
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

constinit const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

namespace {

constinit const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = generic_show_options,
};

} // namespace

int ramfs_fill_super(struct super_block *sb, void *data, int silent)
{
	struct ramfs_fs_info *fsi;
	struct inode *inode;
	int err;

	save_mount_options(sb, static_cast<char *>(data));
	fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		return err;

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			   void *data)
{
	return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

/* The info record goes first; the teardown drops every pinned name. */
void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

namespace {

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = ramfs_mount,
	.kill_sb = ramfs_kill_sb,
};

constinit unsigned long once;

} // namespace

int init_ramfs_fs(void)
{
	if (test_and_set_bit(0, &once))
		return 0;
	return register_filesystem(&ramfs_fs_type);
}

namespace {
int __init ramfs_initcall(void)
{
	return init_ramfs_fs();
}
} // namespace
fs_initcall(ramfs_initcall);
