/*
 * tmpfs: the file system shmem files live in. This half holds the
 * file-system type, the mount options, the super block with its limits on
 * blocks and inodes, statfs, remount, file handles, and the inodes and
 * directory tree. The tree is the dentry cache itself: every name holds one
 * extra dentry reference from its creation to its removal, and the litter
 * kill at unmount drops them. The page store is mm/shmem.cpp; file
 * operations, shmem files and memfd are mm/shmem_file.cpp.
 */
#include "shmem_tmpfs.h"
#include <varno/shmem_fs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/highmem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/cmdline.h>
#include <varno/kstrtox.h>
#include <varno/math64.h>
#include <varno/cred.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/seq_file.h>
#include <varno/statfs.h>
#include <varno/stat.h>
#include <varno/xattr.h>
#include <varno/posix_acl.h>
#include <varno/exportfs.h>
#include <varno/mempolicy.h>
#include <varno/mm_tables.h>
#include <varno/delayed_call.h>
#include <varno/timekeeping.h>
#include <varno/security.h>
#include <varno/mutex.h>
#include <varno/init.h>
#include <varno/export.h>
#include <asm/page.h>

struct vfsmount *shm_mnt;

namespace {

struct kmem_cache *shmem_inode_cachep;

extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct xattr_handler *shmem_xattr_handlers[];
extern const struct export_operations shmem_export_ops;

/* ---- limits ---- */

unsigned long shmem_default_max_blocks(void) { return totalram_pages / 2; }

/* No high memory on this machine: the RAM below it is all of RAM. */
unsigned long shmem_default_max_inodes(void)
{
	unsigned long lowram = totalram_pages;

	return min(lowram, totalram_pages / 2);
}

/* The instance's default policy for a new file, with a reference. */
struct mempolicy *shmem_get_sbmpol(struct shmem_sb_info *sbinfo)
{
	struct mempolicy *mpol = nullptr;

	if (sbinfo->mpol) {
		SpinLock guard(sbinfo->stat_lock);
		mpol = sbinfo->mpol;
		mpol_get(mpol);
	}
	return mpol;
}

/* ---- option parsing ---- */

/* Blocks of the largest byte count: the largest limit, and one the signed usage counter holds. */
constexpr unsigned long SHMEM_BLOCKS_CAP = 1UL << (64 - PAGE_SHIFT);

/*
 * memparse, except that a number or a suffix that carries it past 64 bits
 * saturates: "16E" or a twenty-digit count is a huge limit, not the small
 * one or the unlimited 0 it would wrap to.
 */
unsigned long long parse_bytes(const char *value, char **rest)
{
	unsigned long long digits, bytes = memparse(value, rest);
	unsigned int base = 0;
	const char *p = _parse_integer_fixup_radix(value, &base);
	unsigned int rv = _parse_integer(p, base, &digits);

	if (rv & PARSE_OVERFLOW_BIT)
		return ~0ULL;
	p += rv;
	if (*rest != p) {
		/* A suffix was taken: its multiplier is what memparse makes of a 1 with it. */
		const char unit_text[3] = { '1', *p, '\0' };
		unsigned long long unit = memparse(unit_text, nullptr);

		if (digits > ~0ULL / unit)
			return ~0ULL;
	}
	return bytes;
}

/* A number with an optional binary suffix; anything after it makes the value bad. */
bool parse_count(const char *value, unsigned long *out)
{
	char *rest;

	*out = (unsigned long)parse_bytes(value, &rest);
	return !*rest;
}

/* An id in the caller's user namespace; automatic base. One that does not fit 32 bits is bad, not wrapped. */
bool parse_id(const char *value, unsigned long *out)
{
	unsigned int id;

	if (kstrtouint(value, 0, &id))
		return false;
	*out = id;
	return true;
}

} // namespace

int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
	char *this_char, *value, *rest;
	struct mempolicy *mpol = nullptr;
	unsigned long n;

	while (options != nullptr) {
		this_char = options;
		/* A comma followed by a digit stays in the item: node lists of "mpol" hold such commas. */
		for (;;) {
			options = strchr(options, ',');
			if (options == nullptr)
				break;
			options++;
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		if (!*this_char)
			continue;
		value = strchr(this_char, '=');
		if (value) {
			*value++ = 0;
		} else {
			pr_err("tmpfs: No value for mount option '%s'\n", this_char);
			goto error;
		}

		if (!strcmp(this_char, "size")) {
			unsigned long long size = parse_bytes(value, &rest);

			/* Near the top of the range the product and the rounding would wrap: they saturate. */
			if (*rest == '%') {
				size = mul_u64_u64_div_u64_sat(size, (u64)totalram_pages << PAGE_SHIFT, 100);
				rest++;
			}
			if (*rest)
				goto bad_val;
			sbinfo->max_blocks = (unsigned long)((size >> PAGE_SHIFT) + ((size & (PAGE_SIZE - 1)) != 0));
		} else if (!strcmp(this_char, "nr_blocks")) {
			if (!parse_count(value, &n))
				goto bad_val;
			/* The usage counter is signed: a larger count would compare as negative. */
			sbinfo->max_blocks = min(n, SHMEM_BLOCKS_CAP);
		} else if (!strcmp(this_char, "nr_inodes")) {
			if (!parse_count(value, &n))
				goto bad_val;
			sbinfo->max_inodes = n;
		} else if (!strcmp(this_char, "mode")) {
			if (remount)
				continue;
			sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "uid")) {
			if (remount)
				continue;
			if (!parse_id(value, &n))
				goto bad_val;
			sbinfo->uid = make_kuid(current_user_ns(), (uid_t)n);
			if (!uid_valid(sbinfo->uid))
				goto bad_val;
		} else if (!strcmp(this_char, "gid")) {
			if (remount)
				continue;
			if (!parse_id(value, &n))
				goto bad_val;
			sbinfo->gid = make_kgid(current_user_ns(), (gid_t)n);
			if (!gid_valid(sbinfo->gid))
				goto bad_val;
		} else if (!strcmp(this_char, "mpol")) {
			mpol_put(mpol);
			mpol = nullptr;
			if (mpol_parse_str(value, &mpol))
				goto bad_val;
		} else {
			pr_err("tmpfs: Bad mount option %s\n", this_char);
			goto error;
		}
	}
	sbinfo->mpol = mpol;
	return 0;

bad_val:
	pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
error:
	mpol_put(mpol);
	return 1;
}

int shmem_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	struct shmem_sb_info config;
	unsigned long inodes;
	int error = -EINVAL;

	/* Only the plain fields are copied: the counter and locks stay the instance's own. */
	config.max_blocks = sbinfo->max_blocks;
	config.max_inodes = sbinfo->max_inodes;
	config.huge = sbinfo->huge;
	config.mode = sbinfo->mode;
	config.uid = sbinfo->uid;
	config.gid = sbinfo->gid;
	config.mpol = nullptr;
	if (shmem_parse_options(data, &config, true))
		return error;

	spin_lock(&sbinfo->stat_lock);
	inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if (percpu_counter_compare(&sbinfo->used_blocks, (s64)config.max_blocks) > 0)
		goto out;
	if (config.max_inodes < inodes)
		goto out;
	/* An unlimited instance keeps no count of what it uses: it cannot become limited. */
	if (config.max_blocks && !sbinfo->max_blocks)
		goto out;
	if (config.max_inodes && !sbinfo->max_inodes)
		goto out;

	error = 0;
	sbinfo->huge = config.huge;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes;
	if (config.mpol) {
		mpol_put(sbinfo->mpol);
		sbinfo->mpol = config.mpol;
		config.mpol = nullptr;
	}
out:
	spin_unlock(&sbinfo->stat_lock);
	mpol_put(config.mpol);
	return error;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);

	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	/* A remount may replace (and free) the policy meanwhile: look at it through a reference. */
	struct mempolicy *mpol = shmem_get_sbmpol(sbinfo);
	if (mpol && mpol->mode != MPOL_DEFAULT) {
		char buffer[64];

		mpol_to_str(buffer, sizeof(buffer), mpol);
		seq_printf(seq, ",mpol=%s", buffer);
	}
	mpol_put(mpol);
	return 0;
}

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);

	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	if (sbinfo->max_blocks) {
		s64 used = percpu_counter_sum(&sbinfo->used_blocks);

		buf->f_blocks = sbinfo->max_blocks;
		/* Racing allocations may have passed the limit by a few pages. */
		buf->f_bavail = buf->f_bfree = used < (s64)sbinfo->max_blocks ? sbinfo->max_blocks - (u64)used : 0;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (sbinfo->max_inodes) {
		SpinLock guard(sbinfo->stat_lock);
		if (!sbinfo->free_inodes)
			return -ENOSPC;
		sbinfo->free_inodes--;
	}
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (sbinfo->max_inodes) {
		SpinLock guard(sbinfo->stat_lock);
		sbinfo->free_inodes++;
	}
}

/* ---- inode objects ---- */

struct inode *shmem_alloc_inode(struct super_block *sb)
{
	auto *info = static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));

	if (!info)
		return nullptr;
	return &info->vfs_inode;
}

namespace {

void shmem_destroy_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_init_inode(void *obj)
{
	auto *info = static_cast<struct shmem_inode_info *>(obj);

	inode_init_once(&info->vfs_inode);
}

} // namespace

void shmem_destroy_inode(struct inode *inode)
{
	if (S_ISREG(inode->i_mode))
		mpol_free_shared_policy(&SHMEM_I(inode)->policy);
	call_rcu(&inode->i_rcu, shmem_destroy_callback);
}

/* ---- inodes ---- */

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	struct shmem_inode_info *info;
	struct inode *inode;

	if (shmem_reserve_inode(sb))
		return nullptr;
	inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_generation = (u32)ktime_get_real_seconds();

	info = SHMEM_I(inode);
	memset(info, 0, offsetof(struct shmem_inode_info, vfs_inode));
	spin_lock_init(&info->lock);
	info->seals = SHMEM_SEAL_SEAL;
	info->flags = flags & SHMEM_NORESERVE;
	INIT_LIST_HEAD(&info->shrinklist);
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	inode->i_acl = nullptr;
	inode->i_default_acl = nullptr;

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		mpol_shared_policy_init(&info->policy, shmem_get_sbmpol(sbinfo));
		break;
	case S_IFDIR:
		inc_nlink(inode);
		/* Room for "." and "..". */
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		/* Long link bodies live in page 0 and reach the allocator without a policy. */
		mpol_shared_policy_init(&info->policy, nullptr);
		break;
	}
	return inode;
}

namespace {

/* ---- names ---- */

int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info)
{
	struct shmem_inode_info *info = SHMEM_I(inode);

	for (const struct xattr *xattr = xattr_array; xattr->name != nullptr; xattr++) {
		struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
		size_t len;

		if (!new_xattr)
			return -ENOMEM;
		len = strlen(xattr->name) + 1;
		new_xattr->name = static_cast<char *>(kmalloc(XATTR_SECURITY_PREFIX_LEN + len, GFP_KERNEL));
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
		memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
		memcpy(new_xattr->name + XATTR_SECURITY_PREFIX_LEN, xattr->name, len);
		simple_xattr_list_add(&info->xattrs, new_xattr);
	}
	return 0;
}

/* Security attributes of a new inode; a framework without support for them is no error. */
int shmem_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
	int error = security_inode_init_security(inode, dir, qstr, shmem_initxattrs, nullptr);

	return error == -EOPNOTSUPP ? 0 : error;
}

int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode;
	int error;

	inode = shmem_get_inode(dir->i_sb, dir, mode, dev, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	error = simple_acl_create(dir, inode);
	if (!error)
		error = shmem_init_security(inode, dir, &dentry->d_name);
	if (error) {
		iput(inode);
		return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_time(dir);
	d_instantiate(dentry, inode);
	dget(dentry); /* the name pins its dentry */
	return 0;
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode;
	int error;

	inode = shmem_get_inode(dir->i_sb, dir, mode, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	error = shmem_init_security(inode, dir, nullptr);
	if (!error)
		error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(dentry, inode);
	return 0;
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

/* Each extra link pins a dentry in memory, so it counts against the inode limit. */
int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	int error;

	/*
	 * An unnamed file (made by tmpfile) still holds the reservation it was
	 * made with, which its first name takes over: eviction gives back one.
	 */
	if (inode->i_nlink) {
		error = shmem_reserve_inode(inode->i_sb);
		if (error)
			return error;
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	drop_nlink(inode);
	dput(dentry); /* the pin taken when the name was made */
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		   struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);

	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		d_inode(old_dentry)->i_ctime = d_inode(new_dentry)->i_ctime = current_time(old_dir);
	return 0;
}

/* Leaves a character device 0 under the old name, hashed at once while the old dentry still stands there. */
int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout;
	int error;

	whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	if (!whiteout)
		return -ENOMEM;
	error = shmem_mknod(old_dir, whiteout, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
	dput(whiteout);
	if (error)
		return error;
	d_rehash(whiteout);
	return 0;
}

/* No-replace is checked by the caller before it gets here. */
int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	bool they_are_dirs = S_ISDIR(inode->i_mode);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & RENAME_WHITEOUT) {
		int error = shmem_whiteout(old_dir, old_dentry);

		if (error)
			return error;
	}
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_time(old_dir);
	return 0;
}

/* ---- symbolic links ---- */

/* Targets up to this long (with the NUL) are kept in i_link; longer ones in page 0. */
constexpr size_t SHORT_SYMLINK_LEN = 128;

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	size_t len = strlen(symname) + 1;
	struct inode *inode;
	struct page *page;
	int error;

	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, SHMEM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	error = shmem_init_security(inode, dir, &dentry->d_name);
	if (error) {
		iput(inode);
		return error;
	}
	inode->i_size = (loff_t)(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		inode->i_link = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
		if (!inode->i_link) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		inode_nohighmem(inode);
		error = shmem_getpage(inode, 0, &page, SGP_WRITE);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, len);
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_time(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

void shmem_put_link(void *arg)
{
	auto *page = static_cast<struct page *>(arg);

	mark_page_accessed(page);
	put_page(page);
}

const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct page *page = nullptr;
	int error;

	if (!dentry) {
		/* The lock-free walk may not sleep on the page: only a cached, uptodate body will do. */
		page = find_get_page(inode->i_mapping, 0);
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		if (!PageUptodate(page)) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		error = shmem_getpage(inode, 0, &page, SGP_READ);
		if (error)
			return (const char *)ERR_PTR(error);
		unlock_page(page);
	}
	set_delayed_call(done, shmem_put_link, page);
	return static_cast<const char *>(page_address(page));
}

/* ---- attributes ---- */

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error;

	error = setattr_prepare(dentry, attr);
	if (error)
		return error;

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & IATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;

		/* The seals are read under the inode lock the caller holds. */
		if ((newsize < oldsize && (info->seals & SHMEM_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & SHMEM_SEAL_GROW)))
			return -EPERM;

		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			inode->i_size = newsize;
			inode->i_ctime = inode->i_mtime = current_time(inode);
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (loff_t)PAGE_ALIGN((unsigned long)newsize);

			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			if (info->alloced)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			/* Private copies made while the range was being removed go too. */
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}

	setattr_copy(inode, attr);
	if (attr->ia_valid & IATTR_MODE)
		error = posix_acl_chmod(inode, inode->i_mode);
	return error;
}

int shmem_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode_info *info = SHMEM_I(inode);

	if (info->alloced - info->swapped != inode->i_mapping->nrpages) {
		SpinLock guard(info->lock);
		shmem_recalc_inode(inode);
	}
	generic_fillattr(inode, stat);
	return 0;
}

/* ---- extended attributes ---- */

int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
			    const char *name, void *buffer, size_t size)
{
	name = xattr_full_name(handler, name);
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, name, buffer, size);
}

int shmem_xattr_handler_set(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
			    const char *name, const void *value, size_t size, int flags)
{
	name = xattr_full_name(handler, name);
	return simple_xattr_set(&SHMEM_I(inode)->xattrs, name, value, size, flags);
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct inode *inode = d_inode(dentry);

	return simple_xattr_list(inode, &SHMEM_I(inode)->xattrs, buffer, size);
}

constinit const struct xattr_handler shmem_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

constinit const struct xattr_handler shmem_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

constinit const struct xattr_handler *shmem_xattr_handlers[] = {
	&posix_acl_access_xattr_handler,
	&posix_acl_default_xattr_handler,
	&shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler,
	nullptr,
};

/* ---- operations tables ---- */

constinit const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
	.tmpfile = shmem_tmpfile,
	.set_acl = simple_set_acl,
};

constinit const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};

constinit const struct inode_operations shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.readlink = generic_readlink,
	.listxattr = shmem_listxattr,
};

constinit const struct inode_operations shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.readlink = generic_readlink,
	.listxattr = shmem_listxattr,
};

/* ---- file handles ---- */

/* tmpfs inodes are not hashed until a handle is made for one. */
DEFINE_MUTEX(shmem_fh_lock);

int shmem_match(struct inode *ino, void *vfh)
{
	auto *fh = static_cast<u32 *>(vfh);
	u64 inum = fh[2];

	inum = (inum << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (inode_unhashed(inode)) {
		MutexGuard guard(shmem_fh_lock);
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, inode->i_ino + inode->i_generation);
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = 3;
	return 1;
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	struct dentry *dentry = nullptr;
	struct inode *inode;
	u64 inum;

	if (fh_len < 3)
		return nullptr;
	inum = fid->raw[2];
	inum = (inum << 32) | fid->raw[1];
	inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match, fid->raw);
	if (inode) {
		dentry = d_find_alias(inode);
		iput(inode);
	}
	return dentry;
}

/* Directories cannot be reconnected through a parent. */
struct dentry *shmem_get_parent(struct dentry *child) { return (struct dentry *)ERR_PTR(-ESTALE); }

constinit const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

} // namespace

constinit const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.listxattr = shmem_listxattr,
	.set_acl = simple_set_acl,
};

/* ---- the super block ---- */

void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	percpu_counter_destroy(&sbinfo->used_blocks);
	mpol_put(sbinfo->mpol);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

int shmem_fill_super(struct super_block *sb, void *data, int silent)
{
	struct shmem_sb_info *sbinfo;
	struct inode *inode;
	int err = -ENOMEM;

	sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(sizeof(*sbinfo), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_fsgid();
	sb->s_fs_info = sbinfo;

	if (!(sb->s_flags & MS_KERNMOUNT)) {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		if (shmem_parse_options(static_cast<char *>(data), sbinfo, false)) {
			err = -EINVAL;
			goto failed;
		}
	} else {
		sb->s_flags |= MS_NOUSER;
	}
	sb->s_export_op = &shmem_export_ops;
	sb->s_flags |= SB_NOSEC;

	spin_lock_init(&sbinfo->stat_lock);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		goto failed;
	sbinfo->free_inodes = sbinfo->max_inodes;
	spin_lock_init(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = shmem_xattr_handlers;
	sb->s_flags |= SB_POSIXACL;

	inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, SHMEM_NORESERVE);
	if (!inode)
		goto failed;
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto failed;
	return 0;

failed:
	shmem_put_super(sb);
	return err;
}

constinit const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
	.show_options = shmem_show_options,
};

struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

namespace {

struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = shmem_mount,
	.kill_sb = kill_litter_super,
};

} // namespace

/* Called by the root file system's set-up and by start-up; the first call does the work. */
int shmem_init(void)
{
	int error;

	if (shmem_inode_cachep)
		return 0;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);

	error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out2;
	}
	shm_mnt = kern_mount_data(&shmem_fs_type, nullptr);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		goto out1;
	}
	return 0;

out1:
	unregister_filesystem(&shmem_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shm_mnt = (struct vfsmount *)ERR_PTR(error);
	return error;
}
