/*
 * Test-only users of the disk-quota layer: a quota format of its own
 * (format id 0x7154, "qt") and a small file system "quotatestfs" whose
 * files live in the page cache, like ramfs, mounted on a block device so
 * that quotactl can name it. The file system charges inodes on creation,
 * the bytes a write or truncate adds to a file's size, releases both when
 * the file goes, moves usage on chown, attaches records on open for
 * writing, and reads and writes its quota files through their pages.
 *
 * A quota file of the format is a 16-byte header ("VQTF", version 1, the
 * space and inode grace periods in seconds) followed by one 80-byte slot
 * per id: the id, a used word, and the limits, usage and grace ends.
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/fs.h>
#include <varno/backing-dev.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/highmem.h>
#include <varno/libfs.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/quotaops.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/user_namespace.h>

namespace {

constexpr int QT_FMT_ID = 0x7154;
constexpr char QT_MAGIC[4] = { 'V', 'Q', 'T', 'F' };
constexpr loff_t QT_HEADER = 16;
// The stride between slots. A slot's fields take 72 bytes (two u32 and eight s64), so the last 8
// bytes of each stride stay unwritten.
constexpr loff_t QT_SLOT = 80;
/* Ids past this have no slot. */
constexpr u32 QT_MAX_ID = 1u << 20;

// Written and read as raw memory, so field order and sizes are the on-file format: four 4-byte
// fields fill exactly QT_HEADER bytes.
struct qt_header {
	char magic[4];
	u32 version;
	u32 bgrace;
	u32 igrace;
};

// Also copied to and from the file as it lies in memory. Changing a field changes the format; the
// assertion below catches just growth past the stride.
struct qt_slot {
	u32 id;
	u32 used;
	s64 bhardlimit, bsoftlimit, curspace;
	s64 ihardlimit, isoftlimit, curinodes;
	s64 btime, itime;
};
static_assert(sizeof(struct qt_slot) <= QT_SLOT, "slot");

// The VFS inode is embedded, so QT_I() can go from the inode the kernel passes around back to the
// quota state beside it.
struct qt_inode {
	struct dquot *i_dquot[MAXQUOTAS];
	s64 i_reserved;
	// Set once dquot_alloc_inode() has succeeded in qt_mknod(). Eviction releases usage on its
	// strength, so the root directory and the hidden quota files, which are not created there,
	// release nothing.
	bool charged;
	struct inode vfs_inode;
};

struct qt_inode *QT_I(struct inode *inode)
{
	return container_of(inode, struct qt_inode, vfs_inode);
}

struct kmem_cache *qt_inode_cachep;

/* The format. */

ssize_t qf_read(struct super_block *sb, int type, void *buf, size_t len, loff_t off)
{
	return sb->s_op->quota_read(sb, type, static_cast<char *>(buf), len, off);
}

ssize_t qf_write(struct super_block *sb, int type, const void *buf, size_t len, loff_t off)
{
	return sb->s_op->quota_write(sb, type, static_cast<const char *>(buf), len, off);
}

// Returns a truth value, not an error code. An empty file reads as zeros through qt_quota_read(),
// so it is the magic comparison that turns it down, not the length check.
int qt_check_quota_file(struct super_block *sb, int type)
{
	struct qt_header h;

	if (qf_read(sb, type, &h, sizeof(h), 0) != (ssize_t)sizeof(h))
		return 0;
	return !memcmp(h.magic, QT_MAGIC, 4) && h.version == 1;
}

int qt_read_file_info(struct super_block *sb, int type)
{
	struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
	struct qt_header h;

	if (qf_read(sb, type, &h, sizeof(h), 0) != (ssize_t)sizeof(h))
		return -EIO;
	info->dqi_bgrace = h.bgrace;
	info->dqi_igrace = h.igrace;
	/* What the slots store; limits past these are refused. */
	info->dqi_max_spc_limit = 1LL << 40;
	// 2^40 bytes of space and 2^32 inodes are the highest limits.
	info->dqi_max_ino_limit = 1LL << 32;
	return 0;
}

int qt_write_file_info(struct super_block *sb, int type)
{
	struct mem_dqinfo *info = &sb_dqopt(sb)->info[type];
	struct qt_header h;

	memcpy(h.magic, QT_MAGIC, 4);
	h.version = 1;
	// The dirty flag is cleared in the same locked section that copies the grace periods: a change
	// made during the write below marks the info dirty again and is not lost. The write comes
	// after the unlock because it may sleep allocating a page.
	spin_lock(&dq_data_lock);
	info->dqi_flags &= ~DQF_INFO_DIRTY;
	h.bgrace = info->dqi_bgrace;
	h.igrace = info->dqi_igrace;
	spin_unlock(&dq_data_lock);
	return qf_write(sb, type, &h, sizeof(h), 0) == (ssize_t)sizeof(h) ? 0 : -EIO;
}

// The position follows from the id alone, with no index: id 0 is at 16, id 1000 at 16 + 1000 * 80
// = 80016. The cast to loff_t comes before the multiplication so that it is done in 64 bits.
loff_t slot_of(struct dquot *dquot)
{
	return QT_HEADER + (loff_t)from_kqid(&init_user_ns, dquot->dq_id) * QT_SLOT;
}

int qt_read_dqblk(struct dquot *dquot)
{
	struct mem_dqblk *m = &dquot->dq_dqb;
	struct qt_slot s;
	u32 id = from_kqid(&init_user_ns, dquot->dq_id);

	// Checked before any file access, as an id past the range would address bytes far beyond the
	// table.
	if (id >= QT_MAX_ID)
		return -ERANGE;
	if (qf_read(dquot->dq_sb, dquot->dq_id.type, &s, sizeof(s), slot_of(dquot)) != (ssize_t)sizeof(s))
		return -EIO;
	dqstats_inc(DQST_READS);
	spin_lock(&dq_data_lock);
	// A hole in the file reads as zeros, and a zero id matches id 0, so the used word is what
	// tells an empty slot from a stored record of id 0. An empty slot gives a zeroed record with
	// dq_off 0, not an error.
	if (!s.used || s.id != id) {
		memset(m, 0, sizeof(*m));
		dquot->dq_off = 0;
		set_bit(DQ_FAKE_B, &dquot->dq_flags);
	} else {
		m->dqb_bhardlimit = s.bhardlimit;
		m->dqb_bsoftlimit = s.bsoftlimit;
		m->dqb_curspace = s.curspace;
		m->dqb_ihardlimit = s.ihardlimit;
		m->dqb_isoftlimit = s.isoftlimit;
		m->dqb_curinodes = s.curinodes;
		m->dqb_btime = s.btime;
		m->dqb_itime = s.itime;
		dquot->dq_off = slot_of(dquot);
		// Usage without any limit is still a valid stored record, but it counts as fake because it
		// has nothing to enforce.
		if (!s.bhardlimit && !s.bsoftlimit && !s.ihardlimit && !s.isoftlimit)
			set_bit(DQ_FAKE_B, &dquot->dq_flags);
	}
	spin_unlock(&dq_data_lock);
	return 0;
}

// Takes a consistent copy of limits and usage under dq_data_lock, then writes it with the lock
// dropped, since the write can allocate pages. dq_off is set once the slot is in the file.
int qt_commit_dqblk(struct dquot *dquot)
{
	struct mem_dqblk *m = &dquot->dq_dqb;
	struct qt_slot s = {};

	spin_lock(&dq_data_lock);
	s.id = from_kqid(&init_user_ns, dquot->dq_id);
	s.used = 1;
	s.bhardlimit = m->dqb_bhardlimit;
	s.bsoftlimit = m->dqb_bsoftlimit;
	s.curspace = m->dqb_curspace;
	s.ihardlimit = m->dqb_ihardlimit;
	s.isoftlimit = m->dqb_isoftlimit;
	s.curinodes = m->dqb_curinodes;
	s.btime = m->dqb_btime;
	s.itime = m->dqb_itime;
	spin_unlock(&dq_data_lock);
	if (s.id >= QT_MAX_ID)
		return -ERANGE;
	if (qf_write(dquot->dq_sb, dquot->dq_id.type, &s, sizeof(s), slot_of(dquot)) != (ssize_t)sizeof(s))
		return -EIO;
	dqstats_inc(DQST_WRITES);
	dquot->dq_off = slot_of(dquot);
	return 0;
}

/* A slot with nothing in it is given back. */
int qt_release_dqblk(struct dquot *dquot)
{
	struct mem_dqblk *m = &dquot->dq_dqb;
	struct qt_slot s = {};

	// Any remaining limit or usage keeps the slot. Otherwise the zeroed slot written below has
	// used 0, so qt_read_dqblk() and qt_get_next_id() take it as absent.
	if (m->dqb_bhardlimit || m->dqb_bsoftlimit || m->dqb_ihardlimit || m->dqb_isoftlimit || m->dqb_curspace ||
	    m->dqb_curinodes)
		return 0;
	if (qf_write(dquot->dq_sb, dquot->dq_id.type, &s, sizeof(s), slot_of(dquot)) != (ssize_t)sizeof(s))
		return -EIO;
	dquot->dq_off = 0;
	return 0;
}

// Searches upwards from the given id, itself included, and stores the match back in qid. Slots are
// tried while they start before the end of the file: if id 2 was the last written, the size is 176
// + 72 = 248, so id 2 (at 176) is read and id 3 (at 256) ends the search with -ENOENT.
int qt_get_next_id(struct super_block *sb, struct kqid *qid)
{
	struct inode *file = sb_dqopt(sb)->files[qid->type];
	u32 id = from_kqid(&init_user_ns, *qid);

	for (; id < QT_MAX_ID && QT_HEADER + (loff_t)id * QT_SLOT < file->i_size; id++) {
		struct qt_slot s;
		if (qf_read(sb, qid->type, &s, sizeof(s), QT_HEADER + (loff_t)id * QT_SLOT) != (ssize_t)sizeof(s))
			return -EIO;
		if (s.used && s.id == id) {
			*qid = make_kqid(&init_user_ns, qid->type, id);
			return 0;
		}
	}
	return -ENOENT;
}

const struct quota_format_ops qt_format_ops = {
	.check_quota_file = qt_check_quota_file,
	.read_file_info = qt_read_file_info,
	.write_file_info = qt_write_file_info,
	.free_file_info = nullptr,
	.read_dqblk = qt_read_dqblk,
	.commit_dqblk = qt_commit_dqblk,
	.release_dqblk = qt_release_dqblk,
	.get_next_id = qt_get_next_id,
};

struct quota_format_type qt_format = {
	.qf_fmt_id = QT_FMT_ID,
	.qf_ops = &qt_format_ops,
	.qf_owner = THIS_MODULE,
	.qf_next = nullptr,
};

/* The file system. */

extern const struct inode_operations qt_dir_iops;
// Declared ahead because qt_get_inode() installs these tables, while their initializers need
// functions defined after it.
extern const struct inode_operations qt_file_iops;
extern const struct file_operations qt_file_fops;

// Pages are the sole copy of the data, so dirtying one schedules no writeback.
const struct address_space_operations qt_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

struct inode *qt_alloc_inode(struct super_block *)
{
	struct qt_inode *qi = static_cast<struct qt_inode *>(kmem_cache_alloc(qt_inode_cachep, GFP_KERNEL));
	if (!qi)
		return nullptr;
	// The slab constructor runs when an object is first set up, not at each allocation. A reused
	// object may carry values from its former inode, so the quota fields are reset here.
	memset(qi->i_dquot, 0, sizeof(qi->i_dquot));
	qi->i_reserved = 0;
	qi->charged = false;
	return &qi->vfs_inode;
}

void qt_destroy_inode(struct inode *inode)
{
	kmem_cache_free(qt_inode_cachep, QT_I(inode));
}

void qt_inode_init_once(void *p)
{
	inode_init_once(&static_cast<struct qt_inode *>(p)->vfs_inode);
}

// The usage is released before dquot_drop(), because the release finds the records to credit
// through the inode's i_dquot pointers. An inode that still has links, as at unmount, keeps its
// charge.
void qt_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	if (!inode->i_nlink && QT_I(inode)->charged) {
		dquot_free_space_nodirty(inode, inode_get_bytes(inode));
		dquot_free_inode(inode);
	}
	dquot_drop(inode);
	clear_inode(inode);
}

struct dquot **qt_get_dquots(struct inode *inode)
{
	return QT_I(inode)->i_dquot;
}

s64 *qt_get_reserved_space(struct inode *inode)
{
	return &QT_I(inode)->i_reserved;
}

/* The quota files' bytes, through their pages. */
ssize_t qt_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	size_t done = 0;

	while (done < len) {
		pgoff_t idx = (pgoff_t)((off + done) >> PAGE_SHIFT);
		size_t in = (size_t)((off + done) & (PAGE_SIZE - 1));
		size_t n = min_t(size_t, len - done, PAGE_SIZE - in);
		struct page *page = find_get_page(inode->i_mapping, idx);

		if (page) {
			memcpy(data + done, static_cast<char *>(kmap(page)) + in, n);
			put_page(page);
		} else {
			memset(data + done, 0, n);
		}
		done += n;
	}
	return (ssize_t)len;
}

// Takes the inode directly, so it also serves qt_load_system_files() before the file is known to
// the quota layer. If a page can't be had midway, the short count is returned and i_size is left
// alone; qf_write()'s callers turn that into -EIO.
ssize_t qt_inode_write(struct inode *inode, const char *data, size_t len, loff_t off)
{
	size_t done = 0;

	while (done < len) {
		pgoff_t idx = (pgoff_t)((off + done) >> PAGE_SHIFT);
		size_t in = (size_t)((off + done) & (PAGE_SIZE - 1));
		size_t n = min_t(size_t, len - done, PAGE_SIZE - in);
		// The page comes back locked and referenced, hence the unlock and put below. GFP_NOFS
		// keeps memory reclaim from entering file system code while the quota layer is writing.
		struct page *page = find_or_create_page(inode->i_mapping, idx, GFP_NOFS);

		if (!page)
			return done ? (ssize_t)done : -ENOMEM;
		char *kaddr = static_cast<char *>(kmap(page));
		// A new page holds stale memory. It is cleared whole before it is marked up to date, so
		// the bytes around the copied piece read as zeros.
		if (!PageUptodate(page)) {
			memset(kaddr, 0, PAGE_SIZE);
			SetPageUptodate(page);
		}
		memcpy(kaddr + in, data + done, n);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
		done += n;
	}
	// The size only grows, so rewriting an early slot does not cut off later ones.
	// qt_get_next_id() relies on it as its bound.
	if (off + (loff_t)len > inode->i_size)
		inode->i_size = off + (loff_t)len;
	return (ssize_t)len;
}

ssize_t qt_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	return qt_inode_write(sb_dqopt(sb)->files[type], data, len, off);
}

// A null dir makes an inode without a parent: the root and the hidden quota files.
struct inode *qt_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &qt_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	// Reclaiming a page would lose its data, as there is no disk copy to read back.
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &qt_file_iops;
		inode->i_fop = &qt_file_fops;
		break;
	case S_IFDIR:
		inode->i_op = &qt_dir_iops;
		inode->i_fop = &simple_dir_operations;
		// A directory starts with two links, the second for its own "." entry.
		inc_nlink(inode);
		break;
	}
	return inode;
}

// Charges the new inode to its owner before the name becomes visible, so a creation over the limit
// leaves no entry behind.
int qt_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int err = dquot_initialize(dir);
	if (err)
		return err;
	struct inode *inode = qt_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	err = dquot_initialize(inode);
	if (!err)
		err = dquot_alloc_inode(inode);
	if (err) {
		/* Never charged: the eviction releases nothing. */
		clear_nlink(inode);
		iput(inode);
		return err;
	}
	QT_I(inode)->charged = true;
	d_instantiate(dentry, inode);
	// The extra reference pins the entry in the dcache, which is the only place the name exists.
	// Removal or d_genocide() at unmount drops it.
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

int qt_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int err = qt_mknod(dir, dentry, mode | S_IFDIR, 0);
	// The new directory's ".." counts as a link to its parent.
	if (!err)
		inc_nlink(dir);
	return err;
}

int qt_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return qt_mknod(dir, dentry, mode | S_IFREG, 0);
}

// The quota steps come before the changes they account for, so a refusal leaves the attribute in
// question as it was.
int qt_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int err = setattr_prepare(dentry, attr);

	if (err)
		return err;
	if (is_quota_modification(inode, attr)) {
		err = dquot_initialize(inode);
		if (err)
			return err;
	}
	// dquot_transfer() needs the old owner still in the inode, so it runs before setattr_copy()
	// stores the new ids. Setting the same owner again moves nothing.
	if ((attr->ia_valid & IATTR_UID && !uid_eq(attr->ia_uid, inode->i_uid)) ||
	    (attr->ia_valid & IATTR_GID && !gid_eq(attr->ia_gid, inode->i_gid))) {
		err = dquot_transfer(inode, attr);
		if (err)
			return err;
	}
	if (attr->ia_valid & IATTR_SIZE && attr->ia_size != inode->i_size) {
		// The difference is taken from the bytes charged so far. With 1000 charged, growing to
		// 5000 charges 4000 more, and shrinking to 200 releases 800.
		s64 have = inode_get_bytes(inode);
		if (attr->ia_size > have)
			err = dquot_alloc_space_nodirty(inode, attr->ia_size - have);
		else
			dquot_free_space_nodirty(inode, have - attr->ia_size);
		if (err)
			return err;
		truncate_setsize(inode, attr->ia_size);
	}
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

/* A write is charged for the bytes it adds to the file first; what it did not add is given back. */
ssize_t qt_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	// An append starts at the current end of file, whatever position the caller gave.
	loff_t pos = (iocb->ki_flags & IOCB_APPEND) ? inode->i_size : iocb->ki_pos;
	loff_t end = pos + (loff_t)iov_iter_count(from);
	s64 have = inode_get_bytes(inode);
	ssize_t ret;

	// With 1000 bytes charged, 500 bytes at 800 end at 1300, so 300 are charged first. If just 100
	// of them get copied, the size stays 1000 and the 300 are given back below. An overwrite
	// within the charged bytes costs nothing.
	if (end > have) {
		int err = dquot_alloc_space_nodirty(inode, end - have);
		if (err)
			return err;
	}
	ret = generic_file_write_iter(iocb, from);
	have = inode_get_bytes(inode);
	if (have > inode->i_size)
		dquot_free_space_nodirty(inode, have - inode->i_size);
	return ret;
}

const struct inode_operations qt_dir_iops = {
	.lookup = simple_lookup,
	.create = qt_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.mkdir = qt_mkdir,
	.rmdir = simple_rmdir,
	.mknod = qt_mknod,
	.rename = simple_rename,
	.setattr = qt_setattr,
};

const struct inode_operations qt_file_iops = {
	.setattr = qt_setattr,
	.getattr = simple_getattr,
};

const struct file_operations qt_file_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = qt_write_iter,
	.open = dquot_file_open,
	.fsync = noop_fsync,
};

const struct super_operations qt_sops = {
	.alloc_inode = qt_alloc_inode,
	.destroy_inode = qt_destroy_inode,
	.evict_inode = qt_evict_inode,
	.statfs = simple_statfs,
	.quota_read = qt_quota_read,
	.quota_write = qt_quota_write,
	.get_dquots = qt_get_dquots,
};

struct dquot_operations qt_dquot_ops;

/*
 * With "sysfile", the quota files are hidden inodes of the file system's own
 * (a day of grace), user and group accounting is on from the mount, and
 * only enforcement is switched by quotactl.
 */
int qt_load_system_files(struct super_block *sb)
{
	// The header has to be in the file before dquot_enable(), which checks it and reads the grace
	// periods through the format's operations.
	const struct qt_header h = { { 'V', 'Q', 'T', 'F' }, 1, 86400, 86400 };

	for (int type = USRQUOTA; type <= GRPQUOTA; type++) {
		struct inode *inode = qt_get_inode(sb, nullptr, S_IFREG | 0600, 0);
		if (!inode)
			return -ENOMEM;
		// The quota file's own bytes must not be charged to a quota.
		inode->i_flags |= IFL_NOQUOTA;
		int err = qt_inode_write(inode, reinterpret_cast<const char *>(&h), sizeof(h), 0) == sizeof(h) ? 0 : -EIO;
		if (!err)
			err = dquot_enable(inode, type, QT_FMT_ID, DQUOT_USAGE_ENABLED);
		iput(inode);
		if (err)
			return err;
	}
	return 0;
}

int qt_fill_super(struct super_block *sb, void *data, int)
{
	struct inode *inode;
	// The option must match exactly; any other mount data is ignored and gives a plain mount
	// without quota files.
	bool sysfile = data && !strcmp(static_cast<const char *>(data), "sysfile");

	/* The pages are the files: nothing to write back. */
	sb->s_bdi = &noop_backing_dev_info;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = 0x71547154;
	sb->s_op = &qt_sops;
	sb->s_time_gran = 1;
	sb->dq_op = &qt_dquot_ops;
	sb->s_qcop = &dquot_quotactl_ops;
	sb->s_quota_types = (1 << USRQUOTA) | (1 << GRPQUOTA);
	if (sysfile) {
		// Replaces the default set above, along with the flag that marks the quota files as
		// internal.
		sb->s_qcop = &dquot_quotactl_sysfile_ops;
		sb_dqopt(sb)->flags |= DQUOT_QUOTA_SYS_FILE;
	}
	inode = qt_get_inode(sb, nullptr, S_IFDIR | 0777, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return sysfile ? qt_load_system_files(sb) : 0;
}

struct dentry *qt_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_bdev(fs_type, flags, dev_name, data, qt_fill_super);
}

// Quotas go off first, for both types (-1), while the inodes still exist. s_root is null when
// filling the superblock failed early. d_genocide() drops the references that qt_mknod() took,
// without which the entries would stay busy.
void qt_kill_sb(struct super_block *sb)
{
	/* No record outlives the mount. */
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_block_super(sb);
}

struct file_system_type qt_fs_type = {
	.name = "quotatestfs",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = qt_mount,
	.kill_sb = qt_kill_sb,
	.owner = THIS_MODULE,
	.next = nullptr,
	.fs_supers = {},
};

int __init quotatest_init(void)
{
	int err;

	// The generic operations are copied at load so that one hook can be added. This, the inode
	// cache and the format must be ready before register_filesystem(), since a mount can follow at
	// once.
	qt_dquot_ops = dquot_operations;
	qt_dquot_ops.get_reserved_space = qt_get_reserved_space;
	qt_inode_cachep = kmem_cache_create("quotatest_inode", sizeof(struct qt_inode), 0, SLAB_RECLAIM_ACCOUNT,
					    qt_inode_init_once);
	if (!qt_inode_cachep)
		return -ENOMEM;
	register_quota_format(&qt_format);
	err = register_filesystem(&qt_fs_type);
	if (err) {
		unregister_quota_format(&qt_format);
		kmem_cache_destroy(qt_inode_cachep);
	}
	return err;
}

void __exit quotatest_exit(void)
{
	// Goes in the reverse order of loading: no new mounts first, then the format, then the cache
	// once pending RCU callbacks have run.
	unregister_filesystem(&qt_fs_type);
	unregister_quota_format(&qt_format);
	rcu_barrier();
	kmem_cache_destroy(qt_inode_cachep);
}

} // namespace

module_init(quotatest_init);
module_exit(quotatest_exit);
MODULE_LICENSE("GPL");
