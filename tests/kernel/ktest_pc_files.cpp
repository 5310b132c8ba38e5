/* The page-cache-only fixture file system of ktest_pc_files.h. */
#include <varno/backing-dev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include "ktest_pc_files.h"
#include "ktest_vfs.h"

namespace {

int fx_launder_page(struct page *page)
{
	return -EIO;
}

constinit const struct address_space_operations fx_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

constinit const struct address_space_operations fx_launder_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
	.launder_page = fx_launder_page,
};

ssize_t fx_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t len = iov_iter_count(iter);

	ktest_pc::direct_calls.nr++;
	ktest_pc::direct_calls.pos = iocb->ki_pos;
	ktest_pc::direct_calls.len = len;
	if (ktest_pc::direct_calls.limit && len > ktest_pc::direct_calls.limit)
		len = ktest_pc::direct_calls.limit;
	iov_iter_advance(iter, len);
	return (ssize_t)len;
}

constinit const struct address_space_operations fx_direct_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
	.direct_IO = fx_direct_IO,
};

constinit const struct file_operations fx_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
};

constinit const struct inode_operations fx_iops = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

struct backing_dev_info fx_bdi;
bool fx_bdi_ready;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	return ktest_pc::fill_super(sb, 0x70637772, &fx_bdi);
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "pcwritetest",
	.mount = fx_mount,
	.kill_sb = kill_litter_super,
};

} // namespace

namespace ktest_pc {

DirectCalls direct_calls;

long node_state_now(enum node_stat_item item)
{
	long n = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		n += (long)node_page_state_snapshot(pgdat, item);
	return n;
}

long file_pages_now(void)
{
	return node_state_now(NR_FILE_PAGES);
}

int fill_super(struct super_block *sb, unsigned long magic, struct backing_dev_info *bdi,
	       const struct super_operations *sops)
{
	static const struct tree_descr no_files[] = { { "" } };
	int err = simple_fill_super(sb, magic, no_files);

	if (err)
		return err;
	if (sops)
		sb->s_op = sops;
	sb->s_bdi = bdi;
	return 0;
}

struct inode *new_root_inode(struct vfsmount *mnt, const char *name, struct dentry **dentry)
{
	struct dentry *root = mnt->mnt_root;
	struct dentry *d = d_alloc_name(root, name);
	struct inode *inode = d ? new_inode(root->d_sb) : nullptr;

	if (!inode) {
		if (d)
			dput(d);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	*dentry = d;
	return inode;
}

File::File(struct ktest *t, const FileOpts &opts) : t_(t)
{
	if (!fx_bdi_ready) {
		if (bdi_setup_and_register(&fx_bdi, "pcwritetest"))
			return;
		fx_bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
		fx_bdi_ready = true;
	}
	file_pages_ = file_pages_now();
	mnt_ = kern_mount(&fx_type);
	if (IS_ERR(mnt_)) {
		mnt_ = nullptr;
		return;
	}
	mnt_->mnt_sb->s_maxbytes = opts.maxbytes;

	struct dentry *d;
	struct inode *inode = ktest_pc::new_root_inode(mnt_, "f", &d);
	if (!inode)
		return;
	inode->i_mode = S_IFREG | 0644;
	inode->i_op = &fx_iops;
	inode->i_fop = &fx_fops;
	inode->i_blkbits = opts.blkbits;
	inode->i_mapping->a_ops = opts.launder ? &fx_launder_aops : opts.direct_io ? &fx_direct_aops : &fx_aops;
	d_add(d, inode);
	struct path path = { mnt_, d };
	file_ = dentry_open(&path, opts.flags, current_cred());
	if (IS_ERR(file_))
		file_ = nullptr;
}

File::~File()
{
	if (file_) {
		fput(file_);
		flush_delayed_fput();
	}
	if (mnt_) {
		kern_unmount(mnt_);
		ktest_vfs::settle();
	}
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t_, file_pages_now(), file_pages_);
}

ssize_t File::rw(int dir, loff_t *pos, void *buf, size_t len)
{
	struct kvec kv = { buf, len };
	struct iov_iter iter;
	struct kiocb kiocb;

	iov_iter_kvec(&iter, dir | ITER_KVEC, &kv, 1, len);
	init_sync_kiocb(&kiocb, file_);
	kiocb.ki_pos = *pos;
	ssize_t ret = dir == WRITE ? file_->f_op->write_iter(&kiocb, &iter) : file_->f_op->read_iter(&kiocb, &iter);
	*pos = kiocb.ki_pos;
	return ret;
}

ssize_t File::write(loff_t *pos, const void *buf, size_t len)
{
	return rw(WRITE, pos, const_cast<void *>(buf), len);
}

ssize_t File::read(loff_t *pos, void *buf, size_t len)
{
	return rw(READ, pos, buf, len);
}

int File::set_size(loff_t size)
{
	return (int)vfs_truncate(&file_->f_path, size);
}

bool File::cached(pgoff_t index) const
{
	struct page *page = find_get_page(file_->f_mapping, index);
	if (page)
		put_page(page);
	return page;
}

} // namespace ktest_pc
