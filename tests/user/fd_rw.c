/*
 * Vectored, positioned and copying transfers, fallocate, ioctl and the
 * 32-bit forms from a user program, on tmpfs files under /fd_rw (a second
 * tmpfs mounted at /fd_rw/m gives a file on another super block): every
 * call's result and the file's bytes and position after it, the errors of
 * bad descriptors, flags, pointers and counts.
 */
#include "compat32.h"
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>

#ifndef FIGETBSZ
#define FIGETBSZ 2
#endif

#define DIR_ "/fd_rw"
#define MNT DIR_ "/m"

/* A page nobody mapped: a pointer into it faults in the kernel. */
#define WILD ((void *)0x10000)

/* Folds libc's -1 plus errno into one negative number, so a check can compare a byte count or an
   error with a single value. The argument is evaluated before the body runs, so errno belongs to
   the call just made. */
static long rr(long r) { return r < 0 ? -errno : r; }
/* Goes to the kernel by number and past the libc wrappers, so odd counts, positions and flags
   arrive as full 64-bit arguments. Arguments a call doesn't take are passed as 0. */
static long sc(long nr, long a, long b, long c, long d, long e, long f)
{
	return rr(syscall(nr, a, b, c, d, e, f));
}

/* Seeking by 0 from the current position reports it without moving it. */
static long pos_of(int fd) { return rr(lseek(fd, 0, SEEK_CUR)); }

/* A fresh file holding n bytes 'a' + i % 26. */
static int make_file(const char *name, int flags, int n)
{
	char buf[512];
	int fd = (int)rr(open(name, O_RDWR | O_CREAT | O_TRUNC, 0644));
	CHECK(fd >= 0);
	/* Filled in chunks of 512, but each letter comes from the offset in the whole file, so the
	   pattern doesn't restart: byte 512 is 's', as 512 % 26 = 18. The tests work out expected
	   letters from offsets this way. */
	for (int done = 0; done < n;) {
		int k = n - done > 512 ? 512 : n - done;
		for (int i = 0; i < k; i++)
			buf[i] = (char)('a' + (done + i) % 26);
		CHECK_EQ(rr(write(fd, buf, (size_t)k)), k);
		done += k;
	}
	/* Writing needed O_RDWR and left the position at n. Opening again by name gives the caller its
	   own access mode and a position of 0. */
	close(fd);
	fd = (int)rr(open(name, flags));
	CHECK(fd >= 0);
	return fd;
}

/* Compares n bytes at off, at most 256, and uses pread so that checking never disturbs the
   position under test. The descriptor must be readable; a short read already fails the length
   check. */
static int expect_bytes(int fd, long off, const char *want, int n)
{
	char got[256];
	CHECK(n <= (int)sizeof(got));
	CHECK_EQ(rr(pread(fd, got, (size_t)n, off)), n);
	return memcmp(got, want, (size_t)n) == 0;
}

/*
 * read and write at the file's position: through a descriptor of its own,
 * and through two descriptors of one open file (dup), which share the
 * position and take its lock; a failed transfer leaves the position alone.
 */
static void at_the_position(void)
{
	int fd = make_file(DIR_ "/s", O_RDWR, 100);
	int twin = (int)rr(dup(fd));
	char buf[16];

	CHECK(twin >= 0);
	struct {
		const char *what;
		int fd, write;
		const char *data; /* what a read gives or a write stores; null: the buffer is wild */
		long count, want, pos_after;
	} cases[] = {
		{ "read through the first", fd, 0, "abc", 3, 3, 3 },
		{ "read through the twin goes on", twin, 0, "def", 3, 3, 6 },
		{ "write through the twin", twin, 1, "XY", 2, 2, 8 },
		{ "read into a wild buffer", fd, 0, 0, 4, -EFAULT, 8 },
		{ "write from a wild buffer", twin, 1, 0, 4, -EFAULT, 8 },
		{ "read through the first again", fd, 0, "ijk", 3, 3, 11 },
		{ "nothing read", twin, 0, "", 0, 0, 11 },
		{ "bad descriptor", 999, 0, "", 1, -EBADF, 11 },
	};
	/* The rows depend on their order, each starting where the last one left the position: 3, 6, 8,
	   still 8 after both faults, then 11. */
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* A null data selects the unmapped page. Otherwise a write sends the row's own string and
		   a read fills buf. */
		void *ubuf = cases[i].data ? (cases[i].write ? (void *)cases[i].data : buf) : WILD;
		long got = cases[i].write ? rr(write(cases[i].fd, ubuf, (size_t)cases[i].count))
					  : rr(read(cases[i].fd, ubuf, (size_t)cases[i].count));
		/* Only a read that returned bytes has something to compare. */
		int bytes_ok = !cases[i].data || cases[i].write || got <= 0 ||
			       memcmp(buf, cases[i].data, (size_t)got) == 0;
		/* The position is asked of fd even when the row used twin, which is what shows that the
		   two share it. The row's name is printed only on a mismatch, ahead of the checks that
		   report the values. */
		if (got != cases[i].want || pos_of(fd) != cases[i].pos_after || !bytes_ok) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
			CHECK_EQ(pos_of(fd), cases[i].pos_after);
			CHECK(bytes_ok);
		}
	}
	/* Bytes 6 and 7 hold what the twin wrote; 'i' and 'j' after them show that the failed write
	   stored nothing. */
	CHECK(expect_bytes(fd, 6, "XYij", 4));

	/* Alone again, the descriptor goes on from the shared position. */
	close(twin);
	CHECK_EQ(rr(read(fd, buf, 2)), 2);
	CHECK(memcmp(buf, "lm", 2) == 0);
	CHECK_EQ(pos_of(fd), 13);

	/* A path-only descriptor neither reads nor writes. */
	int path = (int)rr(open(DIR_ "/s", O_PATH));
	/* Opening with O_PATH must succeed; the refusal comes only at the transfer. */
	CHECK(path >= 0);
	CHECK_EQ(rr(read(path, buf, 1)), -EBADF);
	CHECK_EQ(rr(write(path, "q", 1)), -EBADF);
	close(path);
	close(fd);
	put("fd_rw: read and write at the shared position\n");
}

static void positioned(void)
{
	int fd = make_file(DIR_ "/p", O_RDWR, 100);
	char buf[16];

	/* A position of 7 that no transfer below uses, so a call that moved it or read from it would
	   show up. */
	CHECK_EQ(rr(lseek(fd, 7, SEEK_SET)), 7);
	/* Offset 30 wraps round the alphabet: 30 % 26 = 4, hence 'e'. */
	CHECK_EQ(rr(pread(fd, buf, 4, 30)), 4);
	CHECK(memcmp(buf, "efgh", 4) == 0);
	/* Starts inside the 100 bytes and ends past them, so the file grows to 101. */
	CHECK_EQ(rr(pwrite(fd, "XYZ", 3, 98)), 3);
	CHECK_EQ(pos_of(fd), 7);
	CHECK(expect_bytes(fd, 98, "XYZ", 3));
	/* Reading wholly past the end is no error, it gives 0. */
	CHECK_EQ(rr(pread(fd, buf, 16, 200)), 0);

	/* Each row breaks one thing and leaves the other arguments good, so the error can be put down
	   to it. In the last row buf itself is good, but a count of -1 is the largest size_t and the
	   range runs out of user memory. */
	struct {
		const char *what;
		long nr;
		long fd;
		void *buf;
		long count, pos, want;
	} cases[] = {
		{ "pread at -1", SYS_pread64, fd, buf, 4, -1, -EINVAL },
		{ "pwrite at -5", SYS_pwrite64, fd, buf, 4, -5, -EINVAL },
		{ "pread bad fd", SYS_pread64, 999, buf, 4, 0, -EBADF },
		{ "pwrite bad fd", SYS_pwrite64, -1, buf, 4, 0, -EBADF },
		{ "pread wild buffer", SYS_pread64, fd, WILD, 4, 0, -EFAULT },
		{ "pwrite wild buffer", SYS_pwrite64, fd, WILD, 4, 0, -EFAULT },
		{ "pread kernel buffer", SYS_pread64, fd, (void *)0xffffffff81000000UL, 4, 0, -EFAULT },
		{ "pread huge count", SYS_pread64, fd, buf, -1L, 0, -EFAULT },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = sc(cases[i].nr, cases[i].fd, (long)cases[i].buf, cases[i].count, cases[i].pos, 0, 0);
		if (got != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
		}
	}
	/* None of the refused calls moved the position either. */
	CHECK_EQ(pos_of(fd), 7);

	int ro = (int)rr(open(DIR_ "/p", O_RDONLY));
	int wo = (int)rr(open(DIR_ "/p", O_WRONLY));
	/* The access mode is checked for positioned calls too: each descriptor is open for the other
	   direction only. */
	CHECK_EQ(rr(pwrite(ro, "q", 1, 0)), -EBADF);
	CHECK_EQ(rr(pread(wo, buf, 1, 0)), -EBADF);
	close(ro);
	close(wo);
	close(fd);
	put("fd_rw: pread and pwrite keep the position\n");
}

static void vectored(void)
{
	int fd = make_file(DIR_ "/v", O_RDWR, 0);
	char a[8] = "0123456", b[8] = "ABCDEFG", got[32];
	/* Gathers "012", nothing, "ABCDE" and "3456": 3 + 0 + 5 + 4 = 12 bytes. The empty entry must
	   neither end the transfer nor shift what follows. */
	struct iovec v[4] = {
		{ a, 3 }, { b, 0 }, { b, 5 }, { a + 3, 4 },
	};

	/* Empty entries among full ones. */
	CHECK_EQ(rr(writev(fd, v, 4)), 12);
	CHECK_EQ(pos_of(fd), 12);
	CHECK(expect_bytes(fd, 0, "012ABCDE3456", 12));

	/* A short read stops in the middle of the vector. */
	char r1[5], r2[20];
	/* From offset 2 only 10 of the 25 bytes asked for remain. The first entry takes "2ABCD", the
	   empty one with its null base is passed over, and the last gets "E3456". */
	struct iovec rv[3] = { { r1, 5 }, { 0, 0 }, { r2, 20 } };
	CHECK_EQ(rr(lseek(fd, 2, SEEK_SET)), 2);
	CHECK_EQ(rr(readv(fd, rv, 3)), 10);
	CHECK(memcmp(r1, "2ABCD", 5) == 0 && memcmp(r2, "E3456", 5) == 0);
	CHECK_EQ(pos_of(fd), 12);

	/* No entries: nothing moves, 0. */
	CHECK_EQ(rr(readv(fd, rv, 0)), 0);
	CHECK_EQ(rr(writev(fd, v, 0)), 0);

	/* 1024 entries are taken, 1025 are not. */
	static struct iovec many[1025];
	static char one[1025];
	/* One byte to an entry, so the result of a transfer is also the number of entries used. */
	for (int i = 0; i < 1025; i++) {
		many[i].iov_base = &one[i];
		many[i].iov_len = 1;
		one[i] = (char)('a' + i % 26);
	}
	CHECK_EQ(rr(lseek(fd, 0, SEEK_SET)), 0);
	CHECK_EQ(rr(writev(fd, many, 1024)), 1024);
	CHECK_EQ(rr(writev(fd, many, 1025)), -EINVAL);
	CHECK_EQ(rr(lseek(fd, 0, SEEK_SET)), 0);
	/* Cleared so that letters found afterwards can only have come from the file. */
	memset(one, 0, sizeof(one));
	CHECK_EQ(rr(readv(fd, many, 1025)), -EINVAL);
	CHECK_EQ(rr(readv(fd, many, 1024)), 1024);
	/* The first and last of the 1024 entries: 1023 % 26 = 9, so the last is 'j'. */
	CHECK(one[0] == 'a' && one[1023] == 'a' + 1023 % 26);

	/* Lengths of 2^63 and above are negative as signed numbers and are refused with -EINVAL,
	   although the first entry is good. The length in huge is the largest positive one, so it
	   passes that test and fails on its address range instead, with -EFAULT. */
	struct iovec neg[2] = { { a, 1 }, { b, (size_t)1 << 63 } };
	struct iovec over[2] = { { a, 1 }, { b, ~0UL } };
	struct iovec huge[1] = { { a, 0x7fffffffffffffffUL } };
	struct iovec wild_entry[2] = { { WILD, 4 }, { a, 1 } };
	struct iovec kernel_entry[1] = { { (void *)0xffffffff81000000UL, 4 } };
	/* The count of 1L << 40 has 32 zero low bits: cut to an int it would be 0 and the call would
	   return 0, so -EINVAL shows that the whole argument was looked at. */
	struct {
		const char *what;
		long nr;
		long fd;
		const void *vec;
		long cnt, want;
	} cases[] = {
		{ "readv length with the top bit, second entry", SYS_readv, fd, neg, 2, -EINVAL },
		{ "writev total over SSIZE_MAX", SYS_writev, fd, over, 2, -EINVAL },
		{ "writev entry past user memory", SYS_writev, fd, huge, 1, -EFAULT },
		{ "readv vector at a wild pointer", SYS_readv, fd, WILD, 2, -EFAULT },
		{ "writev vector at a wild pointer", SYS_writev, fd, WILD, 1, -EFAULT },
		{ "readv entry at a wild pointer", SYS_readv, fd, wild_entry, 2, -EFAULT },
		{ "readv entry in kernel memory", SYS_readv, fd, kernel_entry, 1, -EFAULT },
		{ "readv bad fd", SYS_readv, 999, v, 1, -EBADF },
		{ "writev bad fd", SYS_writev, -1, v, 1, -EBADF },
		{ "readv huge count", SYS_readv, fd, v, 1L << 40, -EINVAL },
		{ "writev negative count", SYS_writev, fd, v, -1, -EINVAL },
	};
	/* At the start, so that a read has bytes to store. */
	CHECK_EQ(rr(lseek(fd, 0, SEEK_SET)), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got_ = sc(cases[i].nr, cases[i].fd, (long)cases[i].vec, cases[i].cnt, 0, 0, 0);
		if (got_ != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got_, cases[i].want);
		}
	}

	/* Here too each descriptor is open for the wrong direction only. */
	int ro = (int)rr(open(DIR_ "/v", O_RDONLY));
	CHECK_EQ(rr(writev(ro, v, 1)), -EBADF);
	int wo = (int)rr(open(DIR_ "/v", O_WRONLY));
	CHECK_EQ(rr(readv(wo, rv, 1)), -EBADF);
	close(ro);
	close(wo);
	(void)got;
	close(fd);
	put("fd_rw: readv and writev entries and limits\n");
}

/* The kernel takes the position as a low and a high argument. With 64-bit longs the first holds
   all of it, so the fifth is 0 and the flags go sixth. Unlike in preadv, a position of -1 means
   the file position. */
static long preadv2_(int fd, const struct iovec *v, int n, long pos, int flags)
{
	return sc(SYS_preadv2, fd, (long)v, n, pos, 0, flags);
}
/* Same argument layout as preadv2_. */
static long pwritev2_(int fd, const struct iovec *v, int n, long pos, int flags)
{
	return sc(SYS_pwritev2, fd, (long)v, n, pos, 0, flags);
}

static void positioned_vectors(void)
{
	int fd = make_file(DIR_ "/pv", O_RDWR, 52);
	char x[4], y[4];
	struct iovec v[2] = { { x, 3 }, { y, 2 } };

	CHECK_EQ(rr(lseek(fd, 40, SEEK_SET)), 40);
	/* Offset 10 is 'k'; the second entry goes on where the first stopped, with 'n' and 'o'. */
	CHECK_EQ(sc(SYS_preadv, fd, (long)v, 2, 10, 0, 0), 5);
	CHECK(memcmp(x, "klm", 3) == 0 && memcmp(y, "no", 2) == 0);
	CHECK_EQ(pos_of(fd), 40);
	memcpy(x, "123", 3);
	memcpy(y, "45", 2);
	/* Offset 60 lies past the 52 bytes of the file, so this leaves a gap and makes the file 65
	   bytes long. */
	CHECK_EQ(sc(SYS_pwritev, fd, (long)v, 2, 60, 0, 0), 5);
	CHECK_EQ(pos_of(fd), 40);
	CHECK(expect_bytes(fd, 60, "12345", 5));
	/* Without a flags argument, -1 is just a negative position. */
	CHECK_EQ(sc(SYS_preadv, fd, (long)v, 2, -1, 0, 0), -EINVAL);
	CHECK_EQ(sc(SYS_pwritev, 999, (long)v, 2, 0, 0, 0), -EBADF);

	/* Per-call flags. */
	static const struct {
		int flags;
		long want;
	} fl[] = {
		{ 0, 5 }, { 1, 5 }, { 2, 5 }, { 4, 5 }, { 7, 5 }, { 8, -EOPNOTSUPP }, { 0x10, -EOPNOTSUPP },
		{ (int)0x80000000, -EOPNOTSUPP },
	};
	/* Bits 1, 2 and 4 are accepted alone or together, and other bits are refused, the sign bit
	   among them. Reads come from 0 and writes go to 70, so the file position stays at 40
	   throughout. */
	for (unsigned i = 0; i < sizeof(fl) / sizeof(fl[0]); i++) {
		CHECK_EQ(preadv2_(fd, v, 2, 0, fl[i].flags), fl[i].want);
		CHECK_EQ(pwritev2_(fd, v, 2, 70, fl[i].flags), fl[i].want);
	}
	CHECK_EQ(pos_of(fd), 40);

	/* Position -1: the file position, used and advanced. */
	CHECK_EQ(preadv2_(fd, v, 2, -1, 0), 5);
	CHECK(memcmp(x, "opq", 3) == 0 && memcmp(y, "rs", 2) == 0);
	CHECK_EQ(pos_of(fd), 45);
	CHECK_EQ(pwritev2_(fd, v, 2, -1, 1), 5);
	CHECK_EQ(pos_of(fd), 50);
	/* Only -1 is special; other negative positions stay invalid. */
	CHECK_EQ(preadv2_(fd, v, 2, -2, 0), -EINVAL);
	close(fd);
	put("fd_rw: preadv2 and pwritev2 flags and position -1\n");
}

/* Whether the internal pipe sendfile and copy_file_range move data through exists. */
static int can_splice;

static void sendfile_copy(void)
{
	int in = make_file(DIR_ "/s_in", O_RDONLY, 100);
	int out = make_file(DIR_ "/s_out", O_RDWR, 0);
	/* Lives on the second tmpfs, for the -EXDEV row below. */
	int other = make_file(MNT "/other", O_RDWR, 10);
	int dir = (int)rr(open(DIR_, O_RDONLY | O_DIRECTORY));
	/* Serves two rows: as an output it is in append mode, as an input it can't be read. */
	int app = (int)rr(open(DIR_ "/s_out", O_WRONLY | O_APPEND));
	long off = 10;
	long oi, oo;

	CHECK(dir >= 0 && app >= 0);
	/* Doubles as the probe for the data path. Only -EINVAL is taken as the pipe being absent;
	   another error enters the branch and fails the first check there. */
	long r = sc(SYS_sendfile, out, in, (long)&off, 20, 0, 0);
	can_splice = r != -EINVAL;
	if (can_splice) {
		CHECK_EQ(r, 20);
		/* The input offset goes back through the pointer, 10 + 20, while the input's own position
		   stays at 0. The output has no such pointer, so its position moves. */
		CHECK_EQ(off, 30);
		CHECK_EQ(pos_of(in), 0);
		CHECK_EQ(pos_of(out), 20);
		CHECK(expect_bytes(out, 0, "klmnopqrstuvwxyzabcd", 20));
		/* Without an offset: the input's position moves. */
		CHECK_EQ(rr(lseek(in, 95, SEEK_SET)), 95);
		/* Only 5 bytes remain after 95, so the result is short of the 50 asked for. */
		CHECK_EQ(sc(SYS_sendfile, out, in, 0, 50, 0, 0), 5);
		CHECK_EQ(pos_of(in), 100);
		CHECK_EQ(pos_of(out), 25);

		oi = 0;
		oo = 3;
		CHECK_EQ(sc(SYS_copy_file_range, in, (long)&oi, out, (long)&oo, 10, 0), 10);
		CHECK_EQ(oi, 10);
		CHECK_EQ(oo, 13);
		CHECK(expect_bytes(out, 3, "abcdefghij", 10));
		/* With both offsets given through pointers, neither file's position takes part: still 25
		   from the sendfile above. */
		CHECK_EQ(pos_of(out), 25);
		/* Null pointers: the files' positions, advanced. */
		CHECK_EQ(rr(lseek(in, 26, SEEK_SET)), 26);
		CHECK_EQ(sc(SYS_copy_file_range, in, 0, out, 0, 4, 0), 4);
		CHECK_EQ(pos_of(in), 30);
		CHECK_EQ(pos_of(out), 29);
		/* Input offset 26 starts the alphabet again, so "abcd" lands at 25. */
		CHECK(expect_bytes(out, 25, "abcd", 4));
		/* Overlapping ranges of one file: the bytes read before any are written. */
		int same = make_file(DIR_ "/same", O_RDWR, 26);
		oi = 0;
		oo = 5;
		CHECK_EQ(sc(SYS_copy_file_range, same, (long)&oi, same, (long)&oo, 10, 0), 10);
		/* Bytes 0 to 9 land on 5 to 14. Copying one byte at a time would have read its own output
		   and repeated "abcde"; 'p' at 15 is the first byte left alone. */
		CHECK(expect_bytes(same, 0, "abcdeabcdefghijpqr", 18));
		close(same);
		/* Overlapping by a page over several pages: no page is copied after it was overwritten. */
		same = make_file(DIR_ "/same", O_RDWR, 4 * 4096);
		oi = 0;
		oo = 4096;
		/* Copying pages in turn from the first would spread page 0 over the whole file. Byte 8192
		   tells the two apart: it must be 'o', from old offset 4096 (4096 % 26 = 14), and not 'a'. */
		CHECK_EQ(sc(SYS_copy_file_range, same, (long)&oi, same, (long)&oo, 3 * 4096, 0), 3 * 4096);
		/* Steps of 1000 sample each of the three destination pages several times. */
		for (long at = 4096; at < 4 * 4096; at += 1000) {
			char got = 0;
			CHECK_EQ(rr(pread(same, &got, 1, at)), 1);
			CHECK_EQ(got, (char)('a' + (at - 4096) % 26));
		}
		/* sendfile inside one file: from offset 0 to the file position a page further. */
		close(same);
		/* Made anew, since the copy above changed the pattern the checks count on. */
		same = make_file(DIR_ "/same", O_RDWR, 4 * 4096);
		CHECK_EQ(rr(lseek(same, 4096, SEEK_SET)), 4096);
		off = 0;
		/* Reading follows off and writing follows the position, so one descriptor can serve as
		   both ends. */
		CHECK_EQ(sc(SYS_sendfile, same, same, (long)&off, 3 * 4096, 0, 0), 3 * 4096);
		CHECK_EQ(off, 3 * 4096);
		CHECK_EQ(pos_of(same), 4 * 4096);
		for (long at = 4096; at < 4 * 4096; at += 1000) {
			char got = 0;
			CHECK_EQ(rr(pread(same, &got, 1, at)), 1);
			CHECK_EQ(got, (char)('a' + (at - 4096) % 26));
		}
		close(same);
		/* A wild offset pointer. */
		oi = 0;
		CHECK_EQ(sc(SYS_copy_file_range, in, (long)&oi, out, (long)WILD, 1, 0), -EFAULT);
		put("fd_rw: sendfile and copy_file_range move data\n");
	} else {
		put("fd_rw: sendfile and copy_file_range: no internal pipe yet\n");
	}

	off = 0;
	/* These rows run with or without the internal pipe, so their errors must not depend on it. The
	   -1 offset is a compound literal, which lives until the function's block ends, so its address
	   still holds in the loop. */
	struct {
		const char *what;
		long nr, a, b, c, d, e, f, want;
	} cases[] = {
		{ "sendfile bad input", SYS_sendfile, out, 999, 0, 1, 0, 0, -EBADF },
		{ "sendfile bad output", SYS_sendfile, 999, in, 0, 1, 0, 0, -EBADF },
		{ "sendfile to a read-only file", SYS_sendfile, in, in, 0, 1, 0, 0, -EBADF },
		{ "sendfile from a write-only file", SYS_sendfile, out, app, 0, 1, 0, 0, -EBADF },
		{ "sendfile wild offset", SYS_sendfile, out, in, (long)WILD, 1, 0, 0, -EFAULT },
		{ "sendfile negative offset", SYS_sendfile, out, in, (long)&(long){ -1 }, 1, 0, 0, -EINVAL },
		{ "copy_file_range flags 1", SYS_copy_file_range, in, 0, out, 0, 1, 1, -EINVAL },
		{ "copy_file_range length 0", SYS_copy_file_range, in, 0, out, 0, 0, 0, 0 },
		{ "copy_file_range into append", SYS_copy_file_range, in, 0, app, 0, 1, 0, -EBADF },
		{ "copy_file_range across super blocks", SYS_copy_file_range, in, 0, other, 0, 1, 0, -EXDEV },
		{ "copy_file_range from a directory", SYS_copy_file_range, dir, 0, out, 0, 1, 0, -EISDIR },
		{ "copy_file_range bad input", SYS_copy_file_range, 999, 0, out, 0, 1, 0, -EBADF },
		{ "copy_file_range bad output", SYS_copy_file_range, in, 0, -1, 0, 1, 0, -EBADF },
		{ "copy_file_range wild offset", SYS_copy_file_range, in, (long)WILD, out, 0, 1, 0, -EFAULT },
		{ "copy_file_range from write-only", SYS_copy_file_range, app, 0, out, 0, 1, 0, -EBADF },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = sc(cases[i].nr, cases[i].a, cases[i].b, cases[i].c, cases[i].d, cases[i].e, cases[i].f);
		if (got != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
		}
	}
	close(in);
	close(out);
	close(other);
	close(dir);
	close(app);
	put("fd_rw: sendfile and copy_file_range errors\n");
}

/* Positioned calls on a pipe: no positions there. */
static void pipes(void)
{
	int p[2];
	char c;
	struct iovec v = { &c, 1 };

	/* Without pipes the group is skipped, not failed. */
	if (rr(pipe(p)) < 0) {
		put("fd_rw: pipes: not built yet\n");
		return;
	}
	CHECK_EQ(rr(pread(p[0], &c, 1, 0)), -ESPIPE);
	CHECK_EQ(rr(pwrite(p[1], &c, 1, 0)), -ESPIPE);
	/* A negative position is refused before the kind of file matters, hence -EINVAL where the same
	   call at position 0 gives -ESPIPE. */
	CHECK_EQ(sc(SYS_pread64, p[0], (long)&c, 1, -1, 0, 0), -EINVAL);
	CHECK_EQ(sc(SYS_preadv, p[0], (long)&v, 1, 0, 0, 0), -ESPIPE);
	CHECK_EQ(sc(SYS_pwritev2, p[1], (long)&v, 1, 0, 0, 0), -ESPIPE);
	long off = 0;
	int f = make_file(DIR_ "/pipe_out", O_RDWR, 0);
	/* The refusal comes from the offset pointer, which asks for a position in the pipe. */
	CHECK_EQ(sc(SYS_sendfile, f, p[0], (long)&off, 1, 0, 0), -ESPIPE);
	close(f);
	close(p[0]);
	close(p[1]);
	put("fd_rw: pipes refuse positions\n");
}

static void ioctls(void)
{
	int fd = make_file(DIR_ "/io", O_RDWR, 3000);
	int on = 1, off_ = 0;
	long long qsize = -1;
	int bsz = 0, nread = 0;

	/* The switches; f_flags and the close-on-exec bit as fcntl shows them, where fcntl can. */
	CHECK_EQ(rr(ioctl(fd, FIONBIO, &on)), 0);
	/* A negative result means fcntl can't tell, and the check on the flag is then left out. */
	long fl = rr(fcntl(fd, F_GETFL));
	if (fl >= 0)
		CHECK(fl & O_NONBLOCK);
	CHECK_EQ(rr(ioctl(fd, FIONBIO, &off_)), 0);
	fl = rr(fcntl(fd, F_GETFL));
	if (fl >= 0)
		CHECK(!(fl & O_NONBLOCK));
	CHECK_EQ(rr(ioctl(fd, FIOCLEX)), 0);
	fl = rr(fcntl(fd, F_GETFD));
	if (fl >= 0)
		CHECK_EQ(fl, FD_CLOEXEC);
	CHECK_EQ(rr(ioctl(fd, FIONCLEX)), 0);
	fl = rr(fcntl(fd, F_GETFD));
	if (fl >= 0)
		CHECK_EQ(fl, 0);

	/* tmpfs files have no fasync routine: switching on is refused, off when off does nothing. */
	CHECK_EQ(rr(ioctl(fd, FIOASYNC, &on)), -ENOTTY);
	CHECK_EQ(rr(ioctl(fd, FIOASYNC, &off_)), 0);

	CHECK_EQ(rr(ioctl(fd, FIOQSIZE, &qsize)), 0);
	/* The space in use, not the length: 3000 bytes take one page of 4096. */
	CHECK_EQ(qsize, 4096);
	CHECK_EQ(rr(ioctl(fd, FIGETBSZ, &bsz)), 0);
	CHECK_EQ(bsz, 4096);
	CHECK_EQ(rr(lseek(fd, 1000, SEEK_SET)), 1000);
	CHECK_EQ(rr(ioctl(fd, FIONREAD, &nread)), 0);
	/* What is left after the position: 3000 - 1000. */
	CHECK_EQ(nread, 2000);

	/* The huge descriptor has fd in its low 32 bits. Cut to 32 bits it would name fd itself and
	   give -EOPNOTSUPP as in the row after it, so -EBADF shows that the upper half counts. */
	struct {
		const char *what;
		long fd;
		unsigned long cmd;
		long arg, want;
	} cases[] = {
		{ "unknown command", fd, 0x1234, 0, -ENOTTY },
		{ "unknown write command", fd, 0x40047801, (long)&on, -ENOTTY },
		{ "bad descriptor", 999, FIOCLEX, 0, -EBADF },
		{ "FIONBIO wild pointer", fd, FIONBIO, (long)WILD, -EFAULT },
		{ "FIOASYNC wild pointer", fd, FIOASYNC, (long)WILD, -EFAULT },
		{ "FIOQSIZE wild pointer", fd, FIOQSIZE, (long)WILD, -EFAULT },
		{ "FIGETBSZ wild pointer", fd, FIGETBSZ, (long)WILD, -EFAULT },
		{ "no block map on tmpfs", fd, 1 /* FIBMAP */, (long)&on, -EINVAL },
		{ "no freeze on tmpfs", fd, 0xC0045877 /* FIFREEZE */, 0, -EOPNOTSUPP },
		{ "clone from a bad descriptor", fd, 0x40049409 /* FICLONE */, 999, -EBADF },
		{ "clone from a huge descriptor", fd, 0x40049409, 0x100000000L + fd, -EBADF },
		{ "no clone on tmpfs", fd, 0x40049409, fd, -EOPNOTSUPP },
		{ "clone range wild record", fd, 0x4020940D, (long)WILD, -EFAULT },
		{ "dedupe wild record", fd, 0xC0189436, (long)WILD, -EFAULT },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = sc(SYS_ioctl, cases[i].fd, (long)cases[i].cmd, cases[i].arg, 0, 0, 0);
		if (got != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
		}
	}
	int other = make_file(MNT "/clone_src", O_RDWR, 10);
	/* Being on another super block is reported ahead of tmpfs having no clone, which gave
	   -EOPNOTSUPP above. */
	CHECK_EQ(rr(ioctl(fd, 0x40049409, other)), -EXDEV);
	close(other);

	/* Extent mapping: tmpfs has no mapping routine. */
	struct {
		unsigned long long start, length;
		unsigned flags, mapped, count, reserved;
	} fm = { 0, 4096, 0, 0, 0, 0 };
	CHECK_EQ(rr(ioctl(fd, 0xC020660B, &fm)), -EOPNOTSUPP);
	put("fd_rw: ioctl switches, queries and unknown commands\n");

	/* Deduplication: the whole request refused, or every destination's own status. */
	struct {
		unsigned long long src_offset, src_length;
		unsigned short count, reserved1;
		unsigned reserved2;
		struct {
			long long fd;
			unsigned long long offset, deduped;
			int status;
			unsigned reserved;
		} info[3];
	} d;
	memset(&d, 0, sizeof(d));
	d.src_length = 100;
	d.count = 3;
	/* A reserved field set in the header refuses the request as a whole; one set in an entry,
	   further down, spoils only that entry. */
	d.reserved1 = 1;
	CHECK_EQ(rr(ioctl(fd, 0xC0189436, &d)), -EINVAL);
	d.reserved1 = 0;
	int dst = make_file(DIR_ "/dedupe", O_RDWR, 100);
	d.info[0].fd = dst;
	/* A value the kernel has to overwrite, so the 0 checked below can't be a leftover. */
	d.info[0].deduped = 77;
	d.info[1].fd = 999;
	d.info[2].fd = dst;
	d.info[2].reserved = 1;
	/* The call succeeds although no destination did; each failure is found only in that entry's
	   status. */
	CHECK_EQ(rr(ioctl(fd, 0xC0189436, &d)), 0);
	CHECK_EQ(d.info[0].status, -EINVAL); /* tmpfs cannot deduplicate */
	CHECK_EQ(d.info[0].deduped, 0);
	CHECK_EQ(d.info[1].status, -EBADF);
	CHECK_EQ(d.info[2].status, -EINVAL);
	/* The record would be 24 + 128 * 32 = 4120 bytes, more than a page. d has room for just three
	   entries, so the refusal must come from the count alone. */
	d.count = 128;
	CHECK_EQ(rr(ioctl(fd, 0xC0189436, &d)), -ENOMEM);
	close(dst);

	/* Space reservation: keeps the size. */
	struct {
		short type, whence;
		long long start, len;
		int sysid;
		unsigned pid;
		int pad[4];
	} sr = { 0, 3, 0, 100, 0, 0, { 0 } };
	CHECK_EQ(rr(ioctl(fd, 0x40305828, &sr)), -EINVAL);
	/* Counts from the end of the file: 3000 + 1000, so the range starts at 4000, wholly past the
	   last byte, and the size must still stay at 3000. */
	sr.whence = 2;
	sr.start = 1000;
	sr.len = 4096;
	CHECK_EQ(rr(ioctl(fd, 0x40305828, &sr)), 0);
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 3000);
	CHECK_EQ(rr(ioctl(fd, 0x40305828, WILD)), -EFAULT);
	close(fd);
	put("fd_rw: ioctl deduplication and space reservation\n");
}

static void fallocates(void)
{
	int fd = make_file(DIR_ "/fa", O_RDWR, 8192);
	int ro = (int)rr(open(DIR_ "/fa", O_RDONLY));
	struct stat st;
	static const char zeros[16];

	/* Modes are bit sums, as 0x9 is collapse 0x8 with keep size 0x1. Every row must fail, which
	   leaves the two pages whole for the steps below. In the -EFBIG row, offset plus length passes
	   2^63 - 1. */
	struct {
		const char *what;
		long fd;
		int mode;
		long off, len, want;
	} cases[] = {
		{ "punch without keep size", fd, 0x2, 0, 4096, -EOPNOTSUPP },
		{ "collapse with keep size", fd, 0x9, 0, 4096, -EINVAL },
		{ "insert with keep size", fd, 0x21, 0, 4096, -EINVAL },
		{ "unshare with keep size passes, tmpfs refuses", fd, 0x41, 0, 4096, -EOPNOTSUPP },
		{ "unshare with zero", fd, 0x50, 0, 4096, -EINVAL },
		{ "no-hide-stale", fd, 0x4, 0, 4096, -EOPNOTSUPP },
		{ "unknown bit", fd, 0x80, 0, 4096, -EOPNOTSUPP },
		{ "punch and zero", fd, 0x13, 0, 4096, -EOPNOTSUPP },
		{ "length 0", fd, 0, 0, 0, -EINVAL },
		{ "negative offset", fd, 0, -1, 10, -EINVAL },
		{ "past the largest size", fd, 0, 0x7fffffffffff0000L, 0x100000, -EFBIG },
		{ "read-only descriptor", ro, 0, 0, 10, -EBADF },
		{ "bad descriptor", 999, 0, 0, 10, -EBADF },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long got = sc(SYS_fallocate, cases[i].fd, cases[i].mode, cases[i].off, cases[i].len, 0, 0);
		if (got != cases[i].want) {
			put(cases[i].what);
			put("\n");
			CHECK_EQ(got, cases[i].want);
		}
	}
	/* Punch a hole: zeros inside, size kept. */
	CHECK_EQ(sc(SYS_fallocate, fd, 0x3, 4096, 4096, 0, 0), 0);
	CHECK(expect_bytes(fd, 4096, zeros, 16));
	/* The last bytes before the hole are untouched: 4090 % 26 = 8 is 'i'. */
	CHECK(expect_bytes(fd, 4090, "ijklmn", 6));
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 8192);
	/* Keep size: blocks grow, the size does not; mode 0 grows the size. */
	long blocks = st.st_blocks;
	/* Reserves bytes 8192 to 16383, past the end. The block count it is measured against was taken
	   after the hole was punched, so only this call's growth is seen. */
	CHECK_EQ(sc(SYS_fallocate, fd, 0x1, 8192, 8192, 0, 0), 0);
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 8192);
	/* st_blocks counts units of 512 bytes, so two pages make 16. */
	CHECK_EQ(st.st_blocks - blocks, 8192 / 512);
	CHECK_EQ(sc(SYS_fallocate, fd, 0, 8192, 100, 0, 0), 0);
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	/* 8192 + 100: the range's exact end, not rounded to a page. */
	CHECK_EQ(st.st_size, 8292);
	close(ro);
	close(fd);
	put("fd_rw: fallocate modes\n");
}

static void attributes(void)
{
	int fd = make_file(DIR_ "/t", O_RDONLY, 10);
	/* Made by number so that the negative length reaches the kernel as it is. */
	CHECK_EQ(rr(syscall(SYS_truncate, DIR_ "/t", -1L)), -EINVAL);
	CHECK_EQ(rr(truncate(DIR_, 0)), -EISDIR);
	/* The descriptor is valid but read-only, and for ftruncate that is -EINVAL, where pwrite gives
	   -EBADF. */
	CHECK_EQ(rr(ftruncate(fd, 0)), -EINVAL);
	CHECK_EQ(rr(ftruncate(999, 0)), -EBADF);
	/* 8 lies outside the three permission bits. */
	CHECK_EQ(rr(access(DIR_ "/t", 8)), -EINVAL);
	/* Owner and group of -1 ask for no change, so the flag is the only thing to object to. */
	CHECK_EQ(rr(syscall(SYS_fchownat, AT_FDCWD, DIR_ "/t", -1, -1, 0x200)), -EINVAL);
	CHECK_EQ(rr(fchdir(fd)), -ENOTDIR);
	CHECK_EQ(rr(syscall(SYS_vhangup)), 0);
	close(fd);
	put("fd_rw: attribute calls\n");
}

/* The 32-bit calls, their vectors and records below 4 GiB. */
static void compat(void)
{
	/* Numbers from the 32-bit call table; the SYS_ constants used elsewhere belong to the 64-bit
	   one. */
	enum { R32_IOCTL = 54, R32_TRUNCATE = 92, R32_FTRUNCATE = 93, R32_READV = 145, R32_WRITEV = 146,
	       R32_SENDFILE = 187, R32_PREADV = 333, R32_PWRITEV = 334, R32_PREADV2 = 378,
	       R32_PWRITEV2 = 379 };
	int fd = make_file(DIR_ "/c32", O_RDWR, 26);
	/* One page shared by everything the 32-bit calls point at: data at 0, vectors at 2048, the
	   offset at 3000, a path at 3100, an int at 3500 and a lock record at 3600. New pieces must
	   keep clear of these. */
	char *buf = low32_alloc(4096);
	uint32_t *vec = (uint32_t *)(buf + 2048); /* pairs of base and length */

	memcpy(buf, "0123456789", 10);
	/* Three entries of 8 bytes each: "0123", an empty one, and "45", 6 bytes in all. */
	vec[0] = (uint32_t)(uintptr_t)buf;
	vec[1] = 4;
	vec[2] = (uint32_t)(uintptr_t)(buf + 100);
	vec[3] = 0;
	vec[4] = (uint32_t)(uintptr_t)(buf + 4);
	vec[5] = 2;
	CHECK_EQ(rr(lseek(fd, 0, SEEK_SET)), 0);
	CHECK_EQ(SYS32_3(R32_WRITEV, fd, vec, 3), 6);
	CHECK_EQ(pos_of(fd), 6);
	CHECK(expect_bytes(fd, 0, "012345ghij", 10));

	/* The position in two 32-bit halves: 4 GiB + 8, a sparse tail. */
	CHECK_EQ(SYS32_5(R32_PWRITEV, fd, vec, 3, 8, 1), 6);
	CHECK_EQ(pos_of(fd), 6);
	CHECK(expect_bytes(fd, 0x100000008L, "012345", 6));
	/* Wiped so that the digits must come back from the file. */
	memset(buf, 0, 10);
	CHECK_EQ(SYS32_5(R32_PREADV, fd, vec, 3, 8, 1), 6);
	CHECK(memcmp(buf, "012345", 6) == 0);
	/* The top bit of the high half makes the joined position negative. */
	CHECK_EQ(SYS32_5(R32_PREADV, fd, vec, 3, 0, 0x80000000), -EINVAL);
	CHECK_EQ(sys32(R32_PREADV2, fd, (long)vec, 3, 0, 0, 8), -EOPNOTSUPP);
	CHECK_EQ(sys32(R32_PWRITEV2, fd, (long)vec, 3, 0, 0, 1), 6);
	/* Position -1 of the flag form: the file position. */
	CHECK_EQ(rr(lseek(fd, 20, SEEK_SET)), 20);
	/* Both halves all ones join to -1. Position 20 is 'u', and 6 bytes take it to 26. */
	CHECK_EQ(sys32(R32_PREADV2, fd, (long)vec, 3, 0xffffffff, 0xffffffff, 0), 6);
	CHECK(memcmp(buf, "uvwxyz", 6) == 0);
	CHECK_EQ(pos_of(fd), 26);
	CHECK_EQ(SYS32_3(R32_READV, 999, vec, 3), -EBADF);
	/* A 32-bit length from 2^31 on is negative. */
	vec[3] = 0x80000000u;
	CHECK_EQ(SYS32_3(R32_READV, fd, vec, 3), -EINVAL);
	vec[3] = 0;
	CHECK_EQ(SYS32_3(R32_READV, fd, 0xfffff000u, 3), -EFAULT);

	/* sendfile with a 32-bit offset: its limit is 2^31 - 1. */
	int32_t *off32 = (int32_t *)(buf + 3000);
	*off32 = 0x7fffffff;
	int out = make_file(DIR_ "/c32_out", O_RDWR, 0);
	/* The input is longer than 4 GiB, so the offset is refused for its size and not for the end of
	   the file. It must come back unchanged. */
	CHECK_EQ(SYS32_4(R32_SENDFILE, out, fd, off32, 1), -EOVERFLOW);
	CHECK_EQ(*off32, 0x7fffffff);
	CHECK_EQ(SYS32_4(R32_SENDFILE, out, fd, 0xfffff000u, 1), -EFAULT);

	/* Truncation with 32-bit lengths. */
	strcpy(buf + 3100, DIR_ "/c32_out");
	CHECK_EQ(SYS32_2(R32_TRUNCATE, buf + 3100, -1), -EINVAL);
	CHECK_EQ(SYS32_2(R32_TRUNCATE, buf + 3100, 5), 0);
	/* The largest length a signed 32-bit argument can hold is still accepted. */
	CHECK_EQ(SYS32_2(R32_FTRUNCATE, out, 0x7fffffff), 0);
	struct stat st;
	CHECK_EQ(rr(fstat(out, &st)), 0);
	CHECK_EQ(st.st_size, 0x7fffffff);
	close(out);

	/* ioctl: the generic switches and queries pass through; the rest is refused. */
	int *ip = (int *)(buf + 3500);
	*ip = 1;
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, FIONBIO, ip), 0);
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, FIOCLEX, 0), 0);
	/* ip still holds 1 here, so this asks for switching on; the queries below overwrite it. */
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, FIOASYNC, ip), -ENOTTY);
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, 2 /* FIGETBSZ */, ip), 0);
	CHECK_EQ(*ip, 4096);
	CHECK_EQ(rr(lseek(fd, 6, SEEK_SET)), 6);
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, FIONREAD, ip), 0);
	/* The length is 4 GiB + 14 and the position 6; the remainder loses its upper half. */
	CHECK_EQ(*ip, 8); /* 4 GiB + 8 bytes left, as 32 bits */
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, 0x1234, 0), -ENOTTY);
	CHECK_EQ(SYS32_3(R32_IOCTL, 999, FIOCLEX, 0), -EBADF);
	/* 32-bit space reservation: 44 bytes, l_start at 4. */
	char *sr = buf + 3600;
	memset(sr, 0, 44);
	sr[2] = 2; /* whence: end */
	int64_t start = 0, len = 4096;
	/* Copied bytewise, since offset 4 isn't aligned for a 64-bit value. The 64-bit record used in
	   ioctls() pads there and has its start at 8, which is why this form has a command number of
	   its own. */
	memcpy(sr + 4, &start, 8);
	memcpy(sr + 12, &len, 8);
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, 0x402C5828, sr), 0);
	sr[2] = 3;
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, 0x402C5828, sr), -EINVAL);
	CHECK_EQ(SYS32_3(R32_IOCTL, fd, 0x402C5828, 0xfffff000u), -EFAULT);
	close(fd);
	put("fd_rw: 32-bit vectors, offsets, truncation and ioctl\n");
}

int main(void)
{
	catch_faults();
	/* Must not exist yet: files are left behind in it, so a second run on the same tree stops
	   matching here. */
	CHECK_EQ(rr(mkdir(DIR_, 0755)), 0);
	CHECK_EQ(rr(mkdir(MNT, 0755)), 0);
	/* Has to come before sendfile_copy and ioctls, which create files on it; mounting also needs a
	   privileged user. */
	CHECK_EQ(rr(mount("none", MNT, "tmpfs", 0, 0)), 0);

	at_the_position();
	positioned();
	vectored();
	positioned_vectors();
	sendfile_copy();
	pipes();
	ioctls();
	fallocates();
	attributes();
	compat();

	/* Works only when nothing on that mount is open any more, so a test that puts a file there
	   must close it. */
	CHECK_EQ(rr(umount(MNT)), 0);
	put("fd_rw: passed\n");
	return 0;
}
