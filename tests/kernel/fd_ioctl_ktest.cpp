/*
 * ioctl dispatch and the extent walker over files and inodes of our own:
 * the generic extent walker against block maps with runs and holes, the
 * extent records and their derived flags, the refused request flags; the
 * answers of a file's own routine, the asynchronous switch's calls; and the
 * segment loop of vectored transfers on files with plain routines only;
 * range clone and deduplication against routines of our own; the records of
 * translated 32-bit commands as a native routine of our own receives them.
 */
#include <varno/fiemap.h>
#include <varno/buffer_head.h>
#include <varno/rw_vec.h>
#include <varno/anon_inodes.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/fdtable.h>
#include <varno/ktest.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/uaccess.h>
#include <varno/mman.h>
#include <asm/ptrace.h>
#include <uapi/varno/ioctls.h>
#include "ktest_child.h"
#include "ktest_mm_space.h"

namespace {

/* Kernel buffers pass as user memory for the calls made in this scope. */
class KernelDs {
public:
	// Saves the caller's address limit before raising it, so scopes nest: each destructor puts
	// back the limit its own constructor found.
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }
	KernelDs(const KernelDs &) = delete;
	KernelDs &operator=(const KernelDs &) = delete;

private:
	mm_segment_t old_;
};

/* A block map: per 4 KiB block, its device block or -1 for a hole; -2 fails the lookup. */
constexpr int MAX_BLOCKS = 8;
// The map in use by map_block, set by extent_walker before each walk, because the callback
// signature has no argument that could carry it. It is shared and takes no lock, so only one walk
// may run at a time.
const long *current_map;

// Block lookup handed to the extent walker. A hole is reported by returning 0 with bh left
// unmapped, and indexes from MAX_BLOCKS on count as holes too, which keeps the lookup inside the
// array.
int map_block(struct inode *, u64 iblock, struct buffer_head *bh, int)
{
	if (iblock >= MAX_BLOCKS || current_map[iblock] == -1)
		return 0;
	if (current_map[iblock] == -2)
		return -EIO;
	/* The run: following blocks whose device blocks follow too. */
	u64 run = 1;
	// Three limits end the run: the end of the map, a device block that doesn't follow, and the
	// byte count the caller asked for in b_size. With { 10, 11, -1, 50 } and a large request,
	// block 0 grows to a run of 2, since 11 is 10 + 1 but -1 is not 12.
	while (iblock + run < MAX_BLOCKS && current_map[iblock + run] == current_map[iblock] + (long)run &&
	       (run + 1) * 4096 <= bh->b_size)
		run++;
	set_buffer_mapped(bh);
	bh->b_blocknr = (u64)current_map[iblock];
	// b_size goes both ways: on entry the most the caller wants mapped, on return what the run
	// covers, 8192 bytes for two blocks.
	bh->b_size = run * 4096;
	return 0;
}

// An expected extent in bytes, not blocks: device block 50 appears as physical 50 * 4096.
struct Ext {
	u64 logical, physical, length;
	u32 flags;
};

// Runs the generic walker over one table row at a time, with map_block as its lookup, and compares
// the return value, the extent count and then the stored records.
void extent_walker(struct ktest *t)
{
	static const long one_then_holes[MAX_BLOCKS] = { 100, -1, -1, -1, -1, -1, -1, -1 };
	static const long run_hole_block[MAX_BLOCKS] = { 10, 11, -1, 50, -1, -1, -1, -1 };
	static const long broken[MAX_BLOCKS] = { 10, -2, -1, -1, -1, -1, -1, -1 };
	struct Case {
		const char *what;
		const long *map;
		loff_t size;
		u64 start, len;
		u32 req_flags;
		// Size of the extent array offered to the walker. With 0 the extents are counted but none
		// is stored, so the record comparison is skipped.
		unsigned max;
		int want_ret;
		unsigned want_mapped;
		// Compared only in rows that expect -EBADR, where the walker leaves the refused bits in
		// fi_flags.
		u32 want_fi_flags;
		Ext want[3];
	} cases[] = {
		{ "one block then holes", one_then_holes, 4096, 0, ~0ULL >> 1, 0x1, 4, 0, 1, 0x1,
		  { { 0, 100 * 4096, 4096, 0x1001 } } },
		{ "a run, a hole, a block", run_hole_block, 4 * 4096, 0, ~0ULL >> 1, 0, 4, 0, 2, 0,
		  { { 0, 10 * 4096, 8192, 0x1000 }, { 3 * 4096, 50 * 4096, 4096, 0x1001 } } },
		{ "counting only", run_hole_block, 4 * 4096, 0, ~0ULL >> 1, 0, 0, 0, 2, 0, {} },
		{ "an array of one", run_hole_block, 4 * 4096, 0, ~0ULL >> 1, 0, 1, 0, 1, 0,
		  { { 0, 10 * 4096, 8192, 0x1000 } } },
		{ "the second block alone", run_hole_block, 4 * 4096, 4096, 1, 0, 4, 0, 1, 0,
		  { { 4096, 11 * 4096, 4096, 0x1000 } } },
		{ "extended attributes refused", run_hole_block, 4 * 4096, 0, 4096, 0x2, 4, -EBADR, 0, 0x2, {} },
		{ "a failing lookup", broken, 4 * 4096, 0, ~0ULL >> 1, 0, 4, -EIO, 0, 0, {} },
	};
	// A bare zeroed inode that belongs to no file system: only its block size and file size are
	// filled in, so the tested path must not depend on its locks, superblock or operations.
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	auto *ext = static_cast<struct fiemap_extent *>(kzalloc(4 * sizeof(struct fiemap_extent), GFP_KERNEL));
	KTEST_ASSERT(t, inode && ext);
	// Blocks of 1 << 12 = 4096 bytes. This must agree with the 4096 written out in map_block and
	// in the table.
	inode->i_blkbits = 12;

	for (auto &c : cases) {
		// The extent array is kernel memory, but the walker stores into it as a user pointer, so
		// the raised limit must cover the whole call.
		KernelDs ds;
		struct fiemap_extent_info info = { c.req_flags, 0, c.max, ext };

		// Clears the records of the previous row, which could otherwise pass for results of this
		// one.
		memset(ext, 0, 4 * sizeof(*ext));
		inode->i_size = c.size;
		current_map = c.map;
		int ret = __generic_block_fiemap(inode, &info, (loff_t)c.start, (loff_t)c.len, map_block);
		if (ret != c.want_ret || info.fi_extents_mapped != c.want_mapped) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d with %u extents, expected %d with %u", c.what, ret,
				   info.fi_extents_mapped, c.want_ret, c.want_mapped);
			// With a wrong result or count the records mean nothing, so the row ends here; leaving
			// the iteration still restores the address limit.
			continue;
		}
		if (c.want_ret == -EBADR && info.fi_flags != c.want_fi_flags)
			ktest_fail(t, __FILE__, __LINE__, "%s: refused flags %#x", c.what, info.fi_flags);
		for (unsigned i = 0; c.max && i < c.want_mapped; i++) {
			const Ext &w = c.want[i];
			if (ext[i].fe_logical != w.logical || ext[i].fe_physical != w.physical ||
			    ext[i].fe_length != w.length || ext[i].fe_flags != w.flags)
				ktest_fail(t, __FILE__, __LINE__, "%s: extent %u is %llu/%llu/%llu/%#x", c.what, i,
					   (unsigned long long)ext[i].fe_logical,
					   (unsigned long long)ext[i].fe_physical,
					   (unsigned long long)ext[i].fe_length, ext[i].fe_flags);
		}
	}
	kfree(ext);
	kfree(inode);
}

// Calls the record helper directly. It returns 1 when the walk should stop, because the extent was
// the last or the array is now full, 0 to go on, and a negative error.
void extent_records(struct ktest *t)
{
	static const struct {
		// flags is what the caller passes, stored what the record must hold: the specific flags
		// bring a general one with them, as DELALLOC does with UNKNOWN.
		u32 flags, stored;
		int ret;
	} cases[] = {
		{ 0, 0, 0 },
		{ FIEMAP_EXTENT_LAST, FIEMAP_EXTENT_LAST, 1 },
		{ FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN, 0 },
		{ FIEMAP_EXTENT_DATA_ENCRYPTED, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED, 0 },
		{ FIEMAP_EXTENT_DATA_INLINE, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED, 0 },
		{ FIEMAP_EXTENT_DATA_TAIL, FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED, 0 },
	};
	struct fiemap_extent ext[2];
	KernelDs ds;

	for (auto &c : cases) {
		struct fiemap_extent_info info = { 0, 0, 2, ext };

		// Filling with ones proves that the helper writes the reserved words as zero and doesn't
		// merely leave them alone.
		memset(ext, 0xff, sizeof(ext));
		int ret = fiemap_fill_next_extent(&info, 1, 2, 3, c.flags);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, ext[0].fe_flags, c.stored);
		KTEST_EXPECT_EQ(t, ext[0].fe_reserved[0], 0u);
		// The three values passed are 1, 2 and 3, hence 6.
		KTEST_EXPECT_EQ(t, ext[0].fe_logical + ext[0].fe_physical + ext[0].fe_length, 6ull);
		/* The second of two fills the array. */
		KTEST_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 4, 5, 6, 0), 1);
		// A third extent doesn't fit in two slots: the helper still answers 1, and the count must
		// stay at 2. The row with the LAST flag gets this far as well, since stopping after a 1 is
		// up to the caller.
		KTEST_EXPECT_EQ(t, fiemap_fill_next_extent(&info, 7, 8, 9, 0), 1);
		KTEST_EXPECT_EQ(t, info.fi_extents_mapped, 2u);
	}
	/* An array in unmapped memory. */
	struct fiemap_extent_info bad = { 0, 0, 1, (struct fiemap_extent __user *)0x10 };
	// The raised limit is still in force, so the address passes the range check and the error
	// comes from the faulting store itself.
	KTEST_EXPECT_EQ(t, fiemap_fill_next_extent(&bad, 0, 0, 1, 0), -EFAULT);

	struct fiemap_extent_info info = { FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR, 0, 0, nullptr };
	// The file supports only SYNC here, so the call is refused and fi_flags is cut down to the one
	// unsupported bit, XATTR, which tells the caller what to drop.
	KTEST_EXPECT_EQ(t, fiemap_check_flags(&info, FIEMAP_FLAG_SYNC), -EBADR);
	KTEST_EXPECT_EQ(t, info.fi_flags, (unsigned)FIEMAP_FLAG_XATTR);
	info.fi_flags = FIEMAP_FLAG_SYNC;
	KTEST_EXPECT_EQ(t, fiemap_check_flags(&info, FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR), 0);
}

/* A file of ours: what its routines saw and how they answer. */
struct Probe {
	// What probe_ioctl returns next; the test sets it before each call.
	long ioctl_ret;
	unsigned int last_cmd;
	int fasync_calls;
	size_t write_limit;	/* the plain routines move at most this per call */
	int fail_after;		/* calls before the routines fail with -EIO (-1: never) */
	// Counts only while fail_after is not negative, because the check in probe_write stops before
	// the increment otherwise.
	int calls;
	char data[64];
	// Bytes stored in data so far, and also the place where the next write goes.
	size_t len;
};

long probe_ioctl(struct file *f, unsigned int cmd, unsigned long)
{
	auto *p = static_cast<Probe *>(f->private_data);
	p->last_cmd = cmd;
	return p->ioctl_ret;
}

// Flips FASYNC itself because the generic ioctl code compares that bit with the request to decide
// whether to call at all. If the bit were left alone, a second "on" would call the routine again
// and break the count of 1.
int probe_fasync(int, struct file *f, int on)
{
	auto *p = static_cast<Probe *>(f->private_data);
	p->fasync_calls++;
	spin_lock(&f->f_lock);
	if (on)
		f->f_flags |= FASYNC;
	else
		f->f_flags &= ~FASYNC;
	spin_unlock(&f->f_lock);
	return 0;
}

// Appends to the probe's buffer whatever the position says, and advances the position by the bytes
// taken. The plain memcpy works because the tests pass kernel buffers.
ssize_t probe_write(struct file *f, const char *buf, size_t n, loff_t *pos)
{
	auto *p = static_cast<Probe *>(f->private_data);
	// The old count is compared: with fail_after 1 the first call sees 0 and writes, the second
	// sees 1 and fails; with 0 the first call already fails.
	if (p->fail_after >= 0 && p->calls++ >= p->fail_after)
		return -EIO;
	n = min(n, p->write_limit);
	// Keeps the copy inside data; once the buffer is full, the routine takes 0 bytes.
	n = min(n, sizeof(p->data) - p->len);
	memcpy(p->data + p->len, buf, n);
	p->len += n;
	*pos += (loff_t)n;
	return (ssize_t)n;
}

// There is no read routine and no iterator-based write, so vectored writes have to go segment by
// segment through probe_write, and reads have nothing to call.
constinit const struct file_operations probe_fops = {
	.write = probe_write,
	.unlocked_ioctl = probe_ioctl,
	.fasync = probe_fasync,
};
constinit const struct file_operations bare_fops = {};

// Checks how the generic ioctl code passes on a file's own answers, and which commands it settles
// by itself. The file with empty operations shows the result when there is no routine to ask.
void own_routine_answers(struct ktest *t)
{
	Probe p = {};
	struct file *f = anon_inode_getfile("fd_ioctl", &probe_fops, &p, O_RDWR);
	struct file *bare = anon_inode_getfile("fd_ioctl", &bare_fops, &p, O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f) && !IS_ERR(bare));

	static const struct {
		// Only -ENOIOCTLCMD is changed on the way out: it is a kernel-internal code, and the
		// caller gets -ENOTTY in its place.
		long routine, want;
	} answers[] = { { 0, 0 }, { 7, 7 }, { -ENOIOCTLCMD, -ENOTTY }, { -EINVAL, -EINVAL }, { -ENOTTY, -ENOTTY } };
	for (auto &a : answers) {
		p.ioctl_ret = a.routine;
		KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, 0x1234, 0), a.want);
		KTEST_EXPECT_EQ(t, p.last_cmd, 0x1234u);
	}
	KTEST_EXPECT_EQ(t, vfs_ioctl(bare, 0x1234, 0), -ENOTTY);
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(bare, 0, 0x1234, 0), -ENOTTY);

	// The switch commands read their int through a user pointer, and here that int is on the
	// kernel stack.
	KernelDs ds;
	int on = 1, off = 0;
	long long qsize;
	/* The asynchronous switch calls the routine only when the state changes. */
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIOASYNC, (unsigned long)&on), 0);
	// FASYNC is already set, so this succeeds without a call and the counter stays at 1.
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIOASYNC, (unsigned long)&on), 0);
	KTEST_EXPECT_EQ(t, p.fasync_calls, 1);
	KTEST_EXPECT(t, f->f_flags & FASYNC);
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIOASYNC, (unsigned long)&off), 0);
	KTEST_EXPECT_EQ(t, p.fasync_calls, 2);
	// Turning the switch on is a change that needs the missing routine. Turning it off, as the
	// next call does, changes nothing and so succeeds without one.
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(bare, 0, FIOASYNC, (unsigned long)&on), -ENOTTY);
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(bare, 0, FIOASYNC, (unsigned long)&off), 0);

	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIONBIO, (unsigned long)&on), 0);
	KTEST_EXPECT(t, f->f_flags & O_NONBLOCK);
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIONBIO, (unsigned long)&off), 0);
	KTEST_EXPECT(t, !(f->f_flags & O_NONBLOCK));
	/* Bytes used: only directories, regular files and links have them. */
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIOQSIZE, (unsigned long)&qsize), -ENOTTY);
	/* Not a regular file: the regular-file commands reach the file's routine. */
	p.ioctl_ret = -ENOIOCTLCMD;
	KTEST_EXPECT_EQ(t, do_vfs_ioctl(f, 0, FIONREAD, (unsigned long)&on), -ENOTTY);
	KTEST_EXPECT_EQ(t, p.last_cmd, (unsigned)FIONREAD);
	fput(f);
	fput(bare);
}

// Writes one four-segment vector through probe_write under different limits, failures and flags.
// The return value, the stored bytes and the final position have to agree.
void plain_routine_vectors(struct ktest *t)
{
	struct Case {
		const char *what;
		size_t limit;
		int fail_after;
		int flags;
		long want;
		const char *stored;
	} cases[] = {
		{ "all segments", 64, -1, 0, 9, "abcdefghi" },
		{ "high priority is accepted", 64, -1, RWF_HIPRI, 9, "abcdefghi" },
		{ "data sync is not", 64, -1, RWF_DSYNC, -EOPNOTSUPP, "" },
		{ "full sync is not", 64, -1, RWF_SYNC, -EOPNOTSUPP, "" },
		{ "a short segment ends the loop", 2, -1, 0, 2, "ab" },
		{ "an error after data gives the count", 64, 1, 0, 3, "abc" },
		{ "an error first is the result", 64, 0, 0, -EIO, "" },
	};
	char a[] = "abc", b[] = "defghi";
	// The lengths 3 + 0 + 6 + 0 give the 9 bytes of the full rows. The empty segments must neither
	// add to the count nor end the loop early.
	struct iovec v[4] = { { a, 3 }, { b, 0 }, { b, 6 }, { b, 0 } };

	for (auto &c : cases) {
		Probe p = {};
		p.write_limit = c.limit;
		p.fail_after = c.fail_after;
		struct file *f = anon_inode_getfile("fd_ioctl", &probe_fops, &p, O_RDWR);
		KTEST_ASSERT(t, !IS_ERR(f));
		loff_t pos = 0;
		long got;
		{
			KernelDs ds;
			// With a limit of 2 the first segment gives 2 of its 3 bytes; going on would leave a
			// gap in the data, so the loop ends with 2 and "defghi" is never written.
			got = vfs_writev(f, v, 4, &pos, c.flags);
		}
		// The position starts at 0 and only probe_write moves it, so it must equal the stored
		// length, including 0 in the rows that fail outright.
		if (got != c.want || p.len != strlen(c.stored) || memcmp(p.data, c.stored, p.len) ||
		    pos != (loff_t)p.len)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld with %zu bytes at %lld, expected %ld", c.what, got,
				   p.len, (long long)pos, c.want);
		fput(f);
	}
	/* Not open for reading; no read routine at all. */
	Probe p = {};
	struct file *wo = anon_inode_getfile("fd_ioctl", &probe_fops, &p, O_WRONLY);
	struct file *rw = anon_inode_getfile("fd_ioctl", &probe_fops, &p, O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(wo) && !IS_ERR(rw));
	loff_t pos = 0;
	{
		KernelDs ds;
		// The open mode is checked before the routines: the write-only file gives -EBADF although
		// it has no read routine either, while the read-write file gets as far as -EINVAL.
		KTEST_EXPECT_EQ(t, vfs_readv(wo, v, 1, &pos, 0), -EBADF);
		KTEST_EXPECT_EQ(t, vfs_readv(rw, v, 1, &pos, 0), -EINVAL);
	}
	fput(wo);
	fput(rw);
}

// iov_shorten trims a vector to a byte total and returns how many segments remain in use. For 4
// bytes out of 3, 4 and 2, the first segment gives 3 and the second is cut to 1, so the answer is
// 2 segments. A total of 0 still leaves one segment, of length 0.
void shorten_vectors(struct ktest *t)
{
	static const struct {
		size_t to;
		unsigned long segs;
		size_t last;
	} cases[] = { { 0, 1, 0 }, { 3, 1, 3 }, { 4, 2, 1 }, { 9, 3, 2 }, { 100, 3, 2 } };
	for (auto &c : cases) {
		// Built anew for each case because the lengths are edited in place; the bases stay null
		// since no data is touched.
		struct iovec v[3] = { { nullptr, 3 }, { nullptr, 4 }, { nullptr, 2 } };
		unsigned long segs = iov_shorten(v, 3, c.to);
		KTEST_EXPECT_EQ(t, segs, c.segs);
		KTEST_EXPECT_EQ(t, v[segs - 1].iov_len, c.last);
	}
}


/* Clone and deduplication routines of our own on two root files: what they were asked, how they answer. */
struct RangeCalls {
	int clones;
	loff_t clone_pos_in, clone_pos_out;
	u64 clone_len;
	// Answers handed out in call order, so there must be one for each call that reaches fx_dedupe.
	ssize_t dedupe_answer[3];
	int dedupes;
};
RangeCalls range_calls;

// Records its arguments and reports success without moving data, so a refusal seen by the test
// comes from the checks made before the routine.
int fx_clone(struct file *, loff_t pos_in, struct file *, loff_t pos_out, u64 len)
{
	range_calls.clones++;
	range_calls.clone_pos_in = pos_in;
	range_calls.clone_pos_out = pos_out;
	range_calls.clone_len = len;
	return 0;
}

// Takes the next prepared answer. A destination refused earlier uses none up, so answers match
// calls, not entries of the request.
ssize_t fx_dedupe(struct file *, u64, u64, struct file *, u64)
{
	return range_calls.dedupe_answer[range_calls.dedupes++];
}

constinit const struct file_operations range_fops = {
	.clone_file_range = fx_clone,
	.dedupe_file_range = fx_dedupe,
};

void clone_and_dedupe(struct ktest *t)
{
	static const char *const names[] = { "/fd_ioctl_src", "/fd_ioctl_dst", "/fd_ioctl_app" };
	// The third file serves two refusals: append-only as a destination, and not readable as a
	// source.
	static const int flags[] = { O_RDWR, O_RDWR, O_WRONLY | O_APPEND };
	struct file *f[3];
	const struct file_operations *saved[3];
	static const char data[100] = "x";

	for (int i = 0; i < 3; i++) {
		f[i] = filp_open(names[i], O_CREAT | O_TRUNC | flags[i], 0600);
		KTEST_ASSERT(t, !IS_ERR(f[i]));
	}
	loff_t pos = 0;
	// Gives the source the 100 bytes that the range checks measure against. This has to come
	// before the operations are swapped, because range_fops cannot write.
	KTEST_EXPECT_EQ(t, __kernel_write(f[0], data, sizeof(data), &pos), (ssize_t)sizeof(data));
	for (int i = 0; i < 3; i++) {
		saved[i] = f[i]->f_op;
		f[i]->f_op = &range_fops;
	}

	range_calls = {};
	static const struct {
		const char *what;
		// Indexes into f; an out of -1 stands for the directory.
		int in, out;
		// The edge rows by number: 60 + 41 = 101 is one byte past the source's 100, and
		// 0x7fffffffffffff00 + 0x200 passes the largest signed 64-bit offset.
		loff_t pos_in, pos_out;
		u64 len;
		int want;
	} clones[] = {
		{ "whole range", 0, 1, 0, 0, 100, 0 },
		{ "a range inside", 0, 1, 10, 4096, 50, 0 },
		{ "ending past the source's size", 0, 1, 60, 0, 41, -EINVAL },
		{ "a negative position", 0, 1, -1, 0, 10, -EINVAL },
		{ "a wrapping destination range", 0, 1, 0, 0x7fffffffffffff00LL, 0x200, -EINVAL },
		{ "into an append-only descriptor", 0, 2, 0, 0, 10, -EBADF },
		{ "from a write-only descriptor", 2, 1, 0, 0, 10, -EBADF },
		{ "into a directory", 0, -1, 0, 0, 10, -EISDIR },
	};
	struct file *dir = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(dir));
	int calls = 0;
	for (auto &c : clones) {
		struct file *out = c.out < 0 ? dir : f[c.out];
		int ret = vfs_clone_file_range(f[c.in], c.pos_in, out, c.pos_out, c.len);
		if (ret != c.want)
			ktest_fail(t, __FILE__, __LINE__, "clone %s: %d, expected %d", c.what, ret, c.want);
		if (ret == 0) {
			calls++;
			KTEST_EXPECT_EQ(t, range_calls.clone_pos_in, c.pos_in);
			KTEST_EXPECT_EQ(t, range_calls.clone_pos_out, c.pos_out);
			KTEST_EXPECT_EQ(t, range_calls.clone_len, c.len);
		}
	}
	// Refused requests must not have reached the routine, so its count equals the number of
	// successes.
	KTEST_EXPECT_EQ(t, range_calls.clones, calls);
	fput(dir);

	/* Deduplication: three destinations, the second a closed descriptor. */
	int fd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, fd >= 0);
	// The descriptor takes a reference of its own, dropped by sys_close below; f[1] keeps the one
	// released at the end.
	fd_install((unsigned)fd, get_file(f[1]));
	auto *same = static_cast<struct file_dedupe_range *>(
		kzalloc(sizeof(struct file_dedupe_range) + 4 * sizeof(struct file_dedupe_range_info), GFP_KERNEL));
	KTEST_ASSERT(t, same);
	same->src_length = 10;
	same->dest_count = 4;
	same->info[0].dest_fd = fd;
	same->info[1].dest_fd = 0x7ffffff0;
	same->info[2].dest_fd = fd;
	// dest_fd is 64 bits wide. The low half of this value is the open descriptor, so a lookup that
	// cut it to 32 bits would find a file where -EBADF is expected.
	same->info[3].dest_fd = (s64)fd + 0x100000000LL;
	// A leftover value that the call must replace with the real count.
	same->info[0].bytes_deduped = 99;
	range_calls.dedupe_answer[0] = 10;
	// Goes to entry 2, as entry 1 fails before the routine is called. -EBADE is the routine's way
	// to say the data differ, and it becomes a status instead of an error.
	range_calls.dedupe_answer[1] = -EBADE;
	// The call as a whole succeeds even though entries fail; each outcome is in that entry's
	// status.
	KTEST_EXPECT_EQ(t, vfs_dedupe_file_range(f[0], same), 0);
	KTEST_EXPECT_EQ(t, same->info[0].status, 0);
	KTEST_EXPECT_EQ(t, same->info[0].bytes_deduped, 10ull);
	KTEST_EXPECT_EQ(t, same->info[1].status, -EBADF);
	KTEST_EXPECT_EQ(t, same->info[2].status, FILE_DEDUPE_RANGE_DIFFERS);
	KTEST_EXPECT_EQ(t, same->info[3].status, -EBADF);
	KTEST_EXPECT_EQ(t, range_calls.dedupes, 2);
	/* A destination range check failing on the last entry fails that entry alone. */
	same->dest_count = 2;
	same->info[1].dest_fd = fd;
	// Adding the length of 10 passes the largest signed offset, so the range is refused.
	same->info[1].dest_offset = 0x7ffffffffffffffcULL;
	same->info[0].reserved = 1;
	KTEST_EXPECT_EQ(t, vfs_dedupe_file_range(f[0], same), 0);
	KTEST_EXPECT_EQ(t, same->info[0].status, -EINVAL);
	KTEST_EXPECT_EQ(t, same->info[1].status, -EINVAL);
	// A nonzero reserved field in the header fails the whole call, unlike the one in an entry,
	// which failed only that entry.
	same->reserved1 = 1;
	KTEST_EXPECT_EQ(t, vfs_dedupe_file_range(f[0], same), -EINVAL);
	same->reserved1 = 0;
	KTEST_EXPECT_EQ(t, vfs_dedupe_file_range(f[2], same), -EINVAL);
	kfree(same);
	KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);

	for (int i = 0; i < 3; i++) {
		// The file's own operations must be back before the reference is dropped, so that the
		// release runs through them.
		f[i]->f_op = saved[i];
		fput(f[i]);
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, names[i]), 0L);
		set_fs(old);
	}
}
/* ---------------------------------------------------------------- 32-bit translation */

/* What the native routine was handed for a translated command. */
struct NativeSeen {
	unsigned int cmd;
	unsigned long arg;
	u8 rec[88];	/* the native record */
	u8 iov[2][16];	/* an SCSI request's native segments */
	bool iov_read;
};
NativeSeen native_seen;

constexpr unsigned int kSerialGet = 0x541E, kSerialSet = 0x541F, kScsiRequest = 0x2285;

// Stands in for a driver that knows only native layouts. It records each command and argument,
// even for commands it then declines, which lets the dispatch test see that it was called.
long native_probe_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	NativeSeen &s = native_seen;
	auto *uarg = reinterpret_cast<u8 __user *>(arg);

	s.cmd = cmd;
	s.arg = arg;
	switch (cmd) {
	case kSerialSet:
		return copy_from_user(s.rec, uarg, 72) ? -EFAULT : 0;
	case kSerialGet: {
		/* A port whose memory lies above 4 GiB. */
		u8 rec[72];
		u64 iomem = 0x100000000ULL;
		for (int i = 0; i < 72; i++)
			rec[i] = (u8)(0x80 + i);
		// Replaces the pattern at offsets 48 to 55 with an address that doesn't fit in 32 bits;
		// the bytes from 56 on keep 0x80 plus their offset.
		memcpy(rec + 48, &iomem, 8);
		return copy_to_user(uarg, rec, sizeof(rec)) ? -EFAULT : 0;
	}
	case kScsiRequest: {
		if (copy_from_user(s.rec, uarg, 88))
			return -EFAULT;
		// Another interface gets plain success with no answer written, which is what the dispatch
		// test's 'Q' row expects.
		if (s.rec[0] != 'S')
			return 0;
		u16 count;
		u64 segs;
		memcpy(&count, s.rec + 10, 2);
		memcpy(&segs, s.rec + 16, 8);
		// The segments are read only when the count came through as 2, and iov_read then shows
		// that the translated pointer can be used from this process.
		s.iov_read = count == 2 && !copy_from_user(s.iov, reinterpret_cast<const void __user *>(segs),
							 sizeof(s.iov));
		/* The answer: a status and a pack id that go back to the caller. */
		u8 status = 0x42;
		s32 pack_id = 77;
		// Native offsets 64 and 48; the translation has to bring them back to 44 and 36 of the
		// 32-bit record.
		if (put_user(status, uarg + 64) || copy_to_user(uarg + 48, &pack_id, 4))
			return -EFAULT;
		return 0;
	}
	}
	return -ENOIOCTLCMD;
}

constinit const struct file_operations native_probe_fops = {
	.unlocked_ioctl = native_probe_ioctl,
};

int compat_only_calls;

long compat_only_ioctl(struct file *, unsigned int, unsigned long)
{
	// Declining with -ENOIOCTLCMD lets the 32-bit entry go on to the generic code.
	compat_only_calls++;
	return -ENOIOCTLCMD;
}

/* A 32-bit routine that knows no command, and no native routine. */
constinit const struct file_operations compat_only_fops = {
	.compat_ioctl = compat_only_ioctl,
};

u32 word32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

u64 word64(const u8 *p)
{
	u64 v;
	memcpy(&v, p, 8);
	return v;
}

/*
 * 32-bit records below 4 GiB, issued through the 32-bit entry on a file
 * with a native routine only: what that routine gets, what comes back.
 */
void translated_records(struct ktest *t)
{
	// The 32-bit entry takes the record's address as a u32, so the mapping has to lie below 4 GiB.
	constexpr unsigned long low = 0x30000000UL;
	u8 serial32[60], back32[60], sg32[64];
	// Starting at -1 means a call that never ran cannot look like a success.
	long set_ret = -1, get_ret = -1, sg_ret = -1;
	NativeSeen set_seen = {}, sg_seen = {};

	for (int i = 0; i < 44; i++)
		serial32[i] = (u8)(i + 1);
	const u32 iomem_base = 0x12345678, port_high = 0x55667788;
	const u16 reg_shift = 0xabcd;
	memcpy(serial32 + 44, &iomem_base, 4);
	memcpy(serial32 + 48, &reg_shift, 2);
	memset(serial32 + 50, 0, 2);
	memcpy(serial32 + 52, &port_high, 4);
	memset(serial32 + 56, 0, 4);

	/* 'S', to the device, a 6-byte command, room for 32 sense bytes, two segments at low + 0x200. */
	const u32 segs32[4] = { (u32)low + 0x1000, 100, (u32)low + 0x2000, 200 };
	memset(sg32, 0, sizeof(sg32));
	const s32 iface = 'S', direction = -2;
	const u16 iovec_count = 2;
	const u32 dxferp = (u32)low + 0x200, usr_ptr = 0xcafe;
	memcpy(sg32, &iface, 4);
	memcpy(sg32 + 4, &direction, 4);
	sg32[8] = 6;
	sg32[9] = 32;
	memcpy(sg32 + 10, &iovec_count, 2);
	memcpy(sg32 + 16, &dxferp, 4);
	memcpy(sg32 + 40, &usr_ptr, 4);

	// Runs in a child because it needs a user address space and changes its own saved registers.
	// The code returned tells which setup or copy step failed; results go out through the captured
	// locals and are checked after the child is done.
	int code = ktest_child::run_in_child([&]() -> int {
		ktest_mm::Space space;
		if (!space.ok() || space.map(low, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) != low)
			return 1;
		/* The scratch records go below the caller's stack pointer: the top of the area. */
		current_pt_regs()->sp = low + 4 * PAGE_SIZE;
		int fd = anon_inode_getfd("fd_ioctl", &native_probe_fops, nullptr, O_RDWR);
		if (fd < 0)
			return 2;
		auto *rec = reinterpret_cast<u8 __user *>(low);
		auto *iov = reinterpret_cast<u8 __user *>(low + 0x200);
		if (copy_to_user(rec, serial32, sizeof(serial32)))
			return 3;
		set_ret = compat_sys_ioctl((unsigned)fd, kSerialSet, (u32)low);
		set_seen = native_seen;
		get_ret = compat_sys_ioctl((unsigned)fd, kSerialGet, (u32)low);
		// The serial answer has to be read out first, since the SCSI record is then written to the
		// same address.
		if (copy_from_user(back32, rec, sizeof(back32)) || copy_to_user(rec, sg32, sizeof(sg32)) ||
		    copy_to_user(iov, segs32, sizeof(segs32)))
			return 4;
		// Clears what the serial calls left, so the bytes and iov_read seen next belong to the
		// SCSI request.
		native_seen = {};
		sg_ret = compat_sys_ioctl((unsigned)fd, kScsiRequest, (u32)low);
		sg_seen = native_seen;
		if (copy_from_user(sg32, rec, sizeof(sg32)))
			return 5;
		__close_fd(current->files, (unsigned int)fd);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	if (code)
		return;

	/* Serial set: the first 44 bytes as they are, then the widened and moved fields, iomap_base 0. */
	KTEST_EXPECT_EQ(t, set_ret, 0);
	KTEST_EXPECT_EQ(t, set_seen.cmd, kSerialSet);
	KTEST_EXPECT_EQ(t, memcmp(set_seen.rec, serial32, 44), 0);
	KTEST_EXPECT_EQ(t, word64(set_seen.rec + 48), (u64)iomem_base);
	KTEST_EXPECT_EQ(t, word32(set_seen.rec + 56) & 0xffff, (u32)reg_shift);
	KTEST_EXPECT_EQ(t, word32(set_seen.rec + 60), port_high);
	KTEST_EXPECT_EQ(t, word64(set_seen.rec + 64), 0ull);

	/* Serial get: memory above 4 GiB reads as 0xFFFFFFFF. */
	KTEST_EXPECT_EQ(t, get_ret, 0);
	for (int i = 0; i < 44; i++)
		if (back32[i] != (u8)(0x80 + i)) {
			ktest_fail(t, __FILE__, __LINE__, "serial get: byte %d is %#x", i, back32[i]);
			break;
		}
	KTEST_EXPECT_EQ(t, word32(back32 + 44), 0xffffffffu);
	/* The native bytes 0x80 + offset: iomem_reg_shift from 56, port_high from 60. */
	KTEST_EXPECT_EQ(t, word32(back32 + 48) & 0xffff, 0xb9b8u);
	KTEST_EXPECT_EQ(t, word32(back32 + 52), 0xbfbebdbcu);

	/* SCSI request: the header widened, its two segments after it, the answer back in the 32-bit record. */
	KTEST_EXPECT_EQ(t, sg_ret, 0);
	// Command length 6, sense room 32 (0x20) and the segment count 2 in little-endian order keep
	// their offsets 8 to 11 in the native record.
	KTEST_EXPECT_EQ(t, memcmp(sg_seen.rec + 8, "\x06\x20\x02\x00", 4), 0);
	KTEST_EXPECT(t, sg_seen.iov_read);
	KTEST_EXPECT_EQ(t, word64(sg_seen.rec + 56), (u64)usr_ptr);
	// Each 8-byte segment of two 32-bit words becomes 16 bytes of two 64-bit ones.
	KTEST_EXPECT_EQ(t, word64(sg_seen.iov[0]), (u64)segs32[0]);
	KTEST_EXPECT_EQ(t, word64(sg_seen.iov[0] + 8), (u64)segs32[1]);
	KTEST_EXPECT_EQ(t, word64(sg_seen.iov[1]), (u64)segs32[2]);
	KTEST_EXPECT_EQ(t, word64(sg_seen.iov[1] + 8), (u64)segs32[3]);
	KTEST_EXPECT_EQ(t, sg32[44], 0x42);
	KTEST_EXPECT_EQ(t, (s32)word32(sg32 + 36), 77);
	// The caller's own segment pointer must survive, not be replaced by the address used in the
	// native record.
	KTEST_EXPECT_EQ(t, word32(sg32 + 16), dxferp);
}
/* Where the 32-bit entry sends a command: generic code, the native routine as it is, a handler, or nowhere. */
void translation_dispatch(struct ktest *t)
{
	constexpr unsigned long low = 0x30000000UL;
	struct Step {
		const char *what;
		bool compat_only;	/* on the file with only a 32-bit routine */
		unsigned int cmd;
		u32 word0, word1;	/* the first two words of the record at low */
		long want;
		unsigned int want_native_cmd;	/* 0: the native routine is not called */
	};
	static const Step steps[] = {
		{ "set close-on-exec", false, FIOCLEX, 0, 0, 0, 0 },
		{ "in the table though a handler exists", false, 0x2286, 0, 0, -ENOTTY, 0x2286 },
		{ "SCSI request of another interface", false, kScsiRequest, 'Q', 0, 0, kScsiRequest },
		{ "43 I2C messages", false, 0x707, (u32)low + 0x100, 43, -EINVAL, 0 },
		{ "unknown command", false, 0x1234, 0, 0, -ENOTTY, 0 },
		{ "block size on a file with only a 32-bit routine", true, FIGETBSZ, 0, 0, 0, 0 },
	};
	constexpr size_t n = sizeof(steps) / sizeof(steps[0]);
	long got[n];
	NativeSeen seen[n];
	int compat_calls[n];
	bool cloexec = false;
	u32 blocksize = 0;
	// Differs from blocksize's starting 0, so the two cannot match unless both were really read.
	unsigned long want_blocksize = 1;

	int code = ktest_child::run_in_child([&]() -> int {
		ktest_mm::Space space;
		if (!space.ok() || space.map(low, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) != low)
			return 1;
		current_pt_regs()->sp = low + 4 * PAGE_SIZE;
		// Opened without close-on-exec, so the bit read back later can only come from the FIOCLEX
		// step.
		int fd = anon_inode_getfd("fd_ioctl", &native_probe_fops, nullptr, O_RDWR);
		int cfd = anon_inode_getfd("fd_ioctl", &compat_only_fops, nullptr, O_RDWR);
		if (fd < 0 || cfd < 0)
			return 2;
		auto *rec = reinterpret_cast<u32 __user *>(low);
		for (size_t i = 0; i < n; i++) {
			const Step &st = steps[i];
			// Both words are rewritten for each step because an earlier command may have stored
			// its answer there.
			if (put_user(st.word0, rec) || put_user(st.word1, rec + 1))
				return 3;
			native_seen = {};
			compat_only_calls = 0;
			got[i] = compat_sys_ioctl((unsigned)(st.compat_only ? cfd : fd), st.cmd, (u32)low);
			seen[i] = native_seen;
			compat_calls[i] = compat_only_calls;
		}
		cloexec = get_close_on_exec((unsigned)fd);
		struct file *cf = fget((unsigned)cfd);
		if (!cf)
			return 4;
		want_blocksize = file_inode(cf)->i_sb->s_blocksize;
		fput(cf);
		// Reads the answer of the block size step, which is still in the record only because that
		// step is the last one; a step added after it would overwrite the value.
		if (get_user(blocksize, rec))
			return 4;
		__close_fd(current->files, (unsigned int)fd);
		__close_fd(current->files, (unsigned int)cfd);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	if (code)
		return;
	for (size_t i = 0; i < n; i++) {
		const Step &st = steps[i];
		KTEST_CASE_EQ(t, st.what, got[i], st.want);
		KTEST_CASE_EQ(t, st.what, seen[i].cmd, st.want_native_cmd);
		/* Passed on unchanged: the caller's own record. */
		if (st.want_native_cmd)
			KTEST_CASE_EQ(t, st.what, seen[i].arg, low);
		// The 32-bit routine is asked exactly once, even for a command that the generic code then
		// answers.
		KTEST_CASE_EQ(t, st.what, compat_calls[i], st.compat_only ? 1 : 0);
	}
	KTEST_EXPECT(t, cloexec);
	KTEST_EXPECT_EQ(t, (unsigned long)blocksize, want_blocksize);
}

} // namespace

KTEST_SUITE(fd_ioctl, KTEST_CASE(extent_walker), KTEST_CASE(extent_records), KTEST_CASE(own_routine_answers),
	    KTEST_CASE(plain_routine_vectors), KTEST_CASE(shorten_vectors), KTEST_CASE(clone_and_dedupe),
	    KTEST_CASE(translated_records), KTEST_CASE(translation_dispatch));
