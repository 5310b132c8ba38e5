/*
 * The seek routines' rules and the checks every transfer passes, on a file
 * of 100 bytes.
 */
#include <varno/rw.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/uio.h>

namespace {

struct Fixture {
	struct super_block sb;
	struct inode inode;
	struct address_space mapping;
	struct file file;

	/* Zeroed memory of the caller's: the inode's link count is written only through its helpers. */
	void init()
	{
		sb.s_maxbytes = 0x7fffffffffffffffLL;
		inode.i_sb = &sb;
		inode.i_size = 100;
		inode.i_mode = S_IFREG | 0644;
		init_rwsem(&inode.i_rwsem);
		mapping.host = &inode;
		file.f_mapping = &mapping;
		file.f_inode = &inode;
		spin_lock_init(&file.f_lock);
		file.f_mode = FM_READ | FM_LSEEK;
	}
};

loff_t generic(struct file *f, loff_t off, int whence) { return generic_file_llseek(f, off, whence); }
loff_t fixed(struct file *f, loff_t off, int whence) { return fixed_size_llseek(f, off, whence, 100); }

void seek_rules(struct ktest *t)
{
	struct {
		const char *what;
		loff_t (*seek)(struct file *, loff_t, int);
		loff_t start, offset;
		int whence;
		loff_t expect, pos_after;
	} cases[] = {
		{ "data before the end", generic, 0, 99, SEEK_DATA, 99, 99 },
		{ "data at the end", generic, 0, 100, SEEK_DATA, -ENXIO, 0 },
		{ "hole inside", generic, 0, 10, SEEK_HOLE, 100, 100 },
		{ "data at -1 (unsigned: past the end)", generic, 0, -1, SEEK_DATA, -ENXIO, 0 },
		{ "end minus 200", generic, 5, -200, SEEK_END, -EINVAL, 5 },
		{ "current with 0 stores nothing", generic, 42, 0, SEEK_CUR, 42, 42 },
		{ "current forward", generic, 42, 8, SEEK_CUR, 50, 50 },
		{ "set past the end", generic, 0, 1000, SEEK_SET, 1000, 1000 },
		{ "default: data at -1 is a negative position", default_llseek, 0, -1, SEEK_DATA, -EINVAL, 0 },
		{ "default: end", default_llseek, 0, -10, SEEK_END, 90, 90 },
		{ "default: hole", default_llseek, 0, 3, SEEK_HOLE, 100, 100 },
		{ "fixed size refuses data", fixed, 0, 1, SEEK_DATA, -EINVAL, 0 },
		{ "fixed size refuses hole", fixed, 0, 1, SEEK_HOLE, -EINVAL, 0 },
		{ "fixed size past its size", fixed, 0, 101, SEEK_SET, -EINVAL, 0 },
		{ "no seek at all", no_llseek, 7, 1, SEEK_SET, -ESPIPE, 7 },
		{ "noop stays", noop_llseek, 7, 1, SEEK_SET, 7, 7 },
	};
	for (auto &c : cases) {
		auto *fxp = static_cast<Fixture *>(kzalloc(sizeof(Fixture), GFP_KERNEL));
		KTEST_ASSERT(t, fxp);
		fxp->init();
		Fixture &fx = *fxp;
		fx.file.f_pos = c.start;
		fx.file.f_version = 1;
		loff_t got = c.seek(&fx.file, c.offset, c.whence);
		if (got != c.expect || fx.file.f_pos != c.pos_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lld at %lld, expected %lld at %lld", c.what,
				   (long long)got, (long long)fx.file.f_pos, (long long)c.expect,
				   (long long)c.pos_after);
		/* A seek that moves the position resets the directory cookie. */
		if (fx.file.f_pos != c.start && fx.file.f_version != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: f_version kept", c.what);
		kfree(fxp);
	}
}

void transfer_checks(struct ktest *t)
{
	auto *fxp = static_cast<Fixture *>(kzalloc(sizeof(Fixture), GFP_KERNEL));
	KTEST_ASSERT(t, fxp);
	fxp->init();
	Fixture &fx = *fxp;
	loff_t pos;

	struct {
		const char *what;
		fmode_t extra;
		loff_t pos;
		size_t count;
		int expect;
	} cases[] = {
		{ "negative count", 0, 0, (size_t)-1, -EINVAL },
		{ "negative position", 0, -1, 1, -EINVAL },
		{ "negative position, unsigned offsets", FM_UNSIGNED_OFFSET, -16, 8, 0 },
		{ "range reaching 0, unsigned offsets", FM_UNSIGNED_OFFSET, -16, 16, -EOVERFLOW },
		{ "range wrapping", 0, 0x7ffffffffffffff0LL, 0x20, -EINVAL },
		{ "range wrapping, unsigned offsets", FM_UNSIGNED_OFFSET, 0x7ffffffffffffff0LL, 0x20, 0 },
		{ "plain", 0, 10, 10, 0 },
	};
	/* The fixture has no path for watchers to see: it is a file nobody may watch. */
	for (auto &c : cases) {
		fx.file.f_mode = FM_READ | FM_NONOTIFY | c.extra;
		pos = c.pos;
		int got = rw_verify_area(READ, &fx.file, &pos, c.count);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, got, c.expect);
	}

	/* The direction and the operations' abilities come first. */
	fx.file.f_mode = FM_READ | FM_CAN_READ;
	pos = 0;
	KTEST_EXPECT_EQ(t, vfs_write(&fx.file, (const char __user *)nullptr, 0, &pos), (ssize_t)-EBADF);
	fx.file.f_mode = FM_WRITE;
	KTEST_EXPECT_EQ(t, vfs_write(&fx.file, (const char __user *)nullptr, 0, &pos), (ssize_t)-EINVAL);
	fx.file.f_mode = FM_PATH;
	KTEST_EXPECT_EQ(t, vfs_read(&fx.file, (char __user *)nullptr, 0, &pos), (ssize_t)-EBADF);
	kfree(fxp);
}

} // namespace

KTEST_SUITE(fd_rw, KTEST_CASE(seek_rules), KTEST_CASE(transfer_checks));
