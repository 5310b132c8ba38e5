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
#include <varno/lsm_hooks.h>
#include <varno/namei.h>

namespace {

// Runs the seek routines, the area check and the read and write entry points directly on
// hand-built files, with no open and no descriptor. Each of the three cases walks a table whose
// rows hold the input, the expected result and the state that must be left behind. The seek case
// builds a new fixture for each row, the transfer case reuses one and resets its mode and
// position. The module case uses two fixtures and a permission hook, which talk to the test
// through file-scope variables that must be reset before each row.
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
		// The expected columns are worked out from this size: SEEK_END with -10 gives 90 and
		// SEEK_HOLE gives 100. The size passed in fixed() has to change along with it.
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
		// The return value and the position left in the file. A refused seek must keep the start:
		// from 5, SEEK_END with -200 comes to 100 - 200 = -100, so -EINVAL is returned and 5
		// stays.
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
		{ "set at the largest offset", generic, 0, OFFSET_MAX, SEEK_SET, OFFSET_MAX, OFFSET_MAX },
		{ "end past the largest offset", generic, 5, OFFSET_MAX, SEEK_END, -EINVAL, 5 },
		{ "current past the largest offset", generic, 42, OFFSET_MAX, SEEK_CUR, -EINVAL, 42 },
		{ "default: end past the largest offset", default_llseek, 5, OFFSET_MAX, SEEK_END, -EINVAL, 5 },
		{ "default: current past the largest offset", default_llseek, 42, OFFSET_MAX, SEEK_CUR, -EINVAL, 42 },
	};
	for (auto &c : cases) {
		// init() sets only some fields and relies on the rest being zero. New memory for each row
		// also keeps one row's position and version out of the next.
		auto *fxp = static_cast<Fixture *>(kzalloc(sizeof(Fixture), GFP_KERNEL));
		KTEST_ASSERT(t, fxp);
		fxp->init();
		Fixture &fx = *fxp;
		fx.file.f_pos = c.start;
		// Nonzero, so that the reset to 0 checked below can be told from memory that was zero all
		// along.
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
		// Two ranges show the difference: -16 plus 8 ends at -8, which is fine for unsigned
		// offsets, while -16 plus 16 wraps to 0 and gives -EOVERFLOW. 0x7ffffffffffffff0 plus 0x20
		// turns negative as a signed number, so it passes only with FM_UNSIGNED_OFFSET.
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
		// Assigned whole rather than or-ed in, so that one row's extra flag does not carry over to
		// the next.
		fx.file.f_mode = FM_READ | FM_NONOTIFY | c.extra;
		pos = c.pos;
		int got = rw_verify_area(READ, &fx.file, &pos, c.count);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, got, c.expect);
	}

	/* The direction and the operations' abilities come first. */
	fx.file.f_mode = FM_READ | FM_CAN_READ;
	// With a count of 0 there is nothing to transfer, yet errors are expected: a missing direction
	// gives -EBADF, and a direction without the matching ability gives -EINVAL.
	pos = 0;
	KTEST_EXPECT_EQ(t, vfs_write(&fx.file, (const char __user *)nullptr, 0, &pos), (ssize_t)-EBADF);
	fx.file.f_mode = FM_WRITE;
	KTEST_EXPECT_EQ(t, vfs_write(&fx.file, (const char __user *)nullptr, 0, &pos), (ssize_t)-EINVAL);
	fx.file.f_mode = FM_PATH;
	KTEST_EXPECT_EQ(t, vfs_read(&fx.file, (char __user *)nullptr, 0, &pos), (ssize_t)-EBADF);
	kfree(fxp);
}

/*
 * A module's file check on every transfer: the test's module refuses the
 * one file it is pointed at (reads with -EPERM, writes with -EACCES) and
 * lets every other file through. Modules cannot be removed, so after the
 * case it points at nothing.
 */
struct file *refused_file;
// Written only when the hook refuses, so after a reset 0 means that nothing was refused.
int refused_mask;

int refuse_named_file(struct file *file, int mask)
{
	if (file != refused_file)
		return 0;
	refused_mask = mask;
	// Different errors let the caller's result show the direction. A mask with both bits would
	// count as a write.
	return mask & MAY_WRITE ? -EACCES : -EPERM;
}

struct security_hook_list file_check_hooks[] = {
	LSM_HOOK_INIT(file_permission, refuse_named_file),
};

int transfers_reached;

ssize_t count_read(struct file *, char *, size_t count, loff_t *)
{
	// Neither the buffer nor the position is touched, which is why the callers can pass a null
	// buffer.
	transfers_reached++;
	return (ssize_t)count;
}

ssize_t count_write(struct file *, const char *, size_t count, loff_t *)
{
	transfers_reached++;
	return (ssize_t)count;
}

const struct file_operations counting_fops = { .read = count_read, .write = count_write };

void module_check_decides(struct ktest *t)
{
	// Keeps its value if the case runs again in the same boot, so the same hook entries are not
	// added twice.
	static bool installed;
	if (!installed) {
		security_add_hooks(file_check_hooks, (int)ARRAY_SIZE(file_check_hooks));
		installed = true;
	}
	auto *fx = static_cast<Fixture *>(kzalloc(2 * sizeof(Fixture), GFP_KERNEL));
	KTEST_ASSERT(t, fx);
	for (int i = 0; i < 2; i++) {
		fx[i].init();
		/* Not a regular file: the write takes no freeze protection of the bare super block. */
		fx[i].inode.i_mode = S_IFIFO | 0600;
		fx[i].file.f_op = &counting_fops;
		// Both directions and both abilities are set, so that the mode checks pass and a refusal
		// can come only from the module.
		fx[i].file.f_mode = FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE | FM_NONOTIFY;
	}
	struct file *refused = &fx[0].file, *other = &fx[1].file;
	refused_file = refused;
	loff_t pos = 0;

	struct {
		const char *what;
		struct file *file;
		bool write;
		ssize_t expect;
		int mask_seen;
		int reached;
	} cases[] = {
		{ "read of the refused file", refused, false, -EPERM, MAY_READ, 0 },
		{ "write of the refused file", refused, true, -EACCES, MAY_WRITE, 0 },
		{ "read of another file", other, false, 0, 0, 1 },
		{ "write of another file", other, true, 0, 0, 1 },
	};
	for (auto &c : cases) {
		refused_mask = 0;
		transfers_reached = 0;
		ssize_t got = c.write ? vfs_write(c.file, (const char __user *)nullptr, 0, &pos)
				      : vfs_read(c.file, (char __user *)nullptr, 0, &pos);
		// The return value alone proves little, since an allowed transfer of 0 bytes returns 0.
		// The counter shows whether the file's own operation ran, and the mask shows which access
		// the module was asked about.
		if (got != c.expect || refused_mask != c.mask_seen || transfers_reached != c.reached)
			ktest_fail(t, __FILE__, __LINE__, "%s: %zd, mask %d, reached %d; expected %zd, %d, %d",
				   c.what, got, refused_mask, transfers_reached, c.expect, c.mask_seen, c.reached);
	}
	/* The area check alone asks the module too. */
	pos = 0;
	KTEST_EXPECT_EQ(t, rw_verify_area(WRITE, refused, &pos, 1), -EACCES);
	KTEST_EXPECT_EQ(t, rw_verify_area(READ, other, &pos, 1), 0);
	// Must come before the memory is freed: the hook stays installed and compares addresses, so a
	// later file at the same address would be refused. The check that follows shows the same file
	// now passing.
	refused_file = nullptr;
	KTEST_EXPECT_EQ(t, rw_verify_area(READ, refused, &pos, 1), 0);
	kfree(fx);
}

} // namespace

KTEST_SUITE(fd_rw, KTEST_CASE(seek_rules), KTEST_CASE(transfer_checks), KTEST_CASE(module_check_decides));
