/*
 * The cpio "newc" unpacker, on archives built here member by member: what
 * each kind of entry becomes (files with their data, owners, modes and
 * times, directories with the archive's mtime after they are filled, links,
 * device nodes with their numbers, hard links), concatenation and padding,
 * and the first error text of each kind of corrupt archive. Every case
 * unpacks into a directory of its own on a private tmpfs.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/rw.h>
#include <varno/fdtable.h>
#include <varno/fs_struct.h>
#include <varno/fs_name_calls.h>
#include <varno/fs_attr_calls.h>
#include <varno/uaccess.h>
#include <varno/initramfs.h>
#include <varno/decompress/generic.h>
#include <varno/crc32.h>
#include <uapi/varno/stat.h>
#include "ktest_vfs.h"

namespace {

constexpr const char *SCRATCH = "/ktest-initramfs";

struct KernelDs {
	mm_segment_t old_;
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }
	KernelDs(const KernelDs &) = delete;
	KernelDs &operator=(const KernelDs &) = delete;
};

/* An archive under construction: newc members appended one after another. */
struct Archive {
	char *buf;
	size_t len = 0, cap;

	explicit Archive(size_t size = 64 * 1024) : buf((char *)kzalloc(size, GFP_KERNEL)), cap(size) {}
	~Archive() { kfree(buf); }
	Archive(const Archive &) = delete;
	Archive &operator=(const Archive &) = delete;

	void bytes(const void *p, size_t n)
	{
		if (buf && len + n <= cap)
			memcpy(buf + len, p, n);
		len += n;
	}
	void zeros(size_t n)
	{
		while (n--)
			bytes("", 1);
	}
	void pad4() { zeros((4 - (len & 3)) & 3); }

	struct Member {
		const char *name;
		unsigned int mode;
		const char *body = "";
		unsigned int ino = 0, nlink = 1, mtime = 0, uid = 0, gid = 0;
		unsigned int rmajor = 0, rminor = 0;
		const char *magic = "070701";
		/* Bytes of the name counted in namesize: its length plus the NUL unless given. */
		long namesize = -1;
		size_t body_len = (size_t)-1;
	};

	void member(const Member &m)
	{
		size_t start = len;
		size_t nlen = strlen(m.name);
		size_t namesize = m.namesize >= 0 ? (size_t)m.namesize : nlen + 1;
		size_t blen = m.body_len != (size_t)-1 ? m.body_len : strlen(m.body);
		char hdr[111];

		snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			 m.magic, m.ino, m.mode, m.uid, m.gid, m.nlink, m.mtime, (unsigned int)blen, 0U,
			 0U, m.rmajor, m.rminor, (unsigned int)namesize, 0U);
		bytes(hdr, 110);
		bytes(m.name, min(nlen + 1, namesize));
		if (namesize > nlen + 1)
			zeros(namesize - nlen - 1);
		while ((len - start) & 3)
			zeros(1);
		bytes(m.body, blen);
		pad4();
	}
	void trailer() { member({ .name = "TRAILER!!!", .mode = 0 }); }
};

/* A directory of its own for each case, made the current directory while the case runs. */
struct CaseDir {
	char path[64];
	bool ok;

	explicit CaseDir(const char *name)
	{
		snprintf(path, sizeof(path), "%s/%s", SCRATCH, name);
		ok = sys_mkdir((const char __user *)path, 0755) == 0 &&
		     sys_chdir((const char __user *)path) == 0;
	}
	~CaseDir() { sys_chdir((const char __user *)"/"); }
	CaseDir(const CaseDir &) = delete;
	CaseDir &operator=(const CaseDir &) = delete;
};

int lstat(const char *name, struct stat *st)
{
	return (int)sys_newlstat((const char __user *)name, (struct stat __user *)st);
}

/* The whole content of a regular file (NUL-terminated), or "" when it cannot be read. */
const char *contents(const char *name, char *buf, size_t size)
{
	long fd = sys_open((const char __user *)name, O_RDONLY, 0);

	buf[0] = '\0';
	if (fd < 0)
		return buf;
	long n = sys_read((unsigned int)fd, (char __user *)buf, size - 1);
	buf[n > 0 ? n : 0] = '\0';
	sys_close((unsigned int)fd);
	return buf;
}

const char *unpack(Archive &a)
{
	return unpack_to_rootfs(a.buf, a.len);
}

int scratch_up(void)
{
	KernelDs ds;

	sys_mkdir((const char __user *)SCRATCH, 0755);
	return (int)sys_mount((char __user *)"none", (char __user *)SCRATCH, (char __user *)"tmpfs",
			      0, nullptr);
}

/* Each kind of entry, with what the header says of it. */
void entries(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("entries");
	Archive a;
	struct stat st;
	char buf[64];

	KTEST_ASSERT(t, dir.ok && a.buf);
	a.member({ .name = "d", .mode = 040750, .ino = 1, .nlink = 2, .mtime = 1000, .uid = 7, .gid = 8 });
	a.member({ .name = "d/f", .mode = 0100640, .body = "hello, world", .ino = 2, .mtime = 2000,
		   .uid = 5, .gid = 6 });
	a.member({ .name = "d/l", .mode = 0120777, .body = "f", .ino = 3, .mtime = 3000 });
	/* 300:0x12345 needs every part of the device-number encoding. */
	a.member({ .name = "d/c", .mode = 020600, .ino = 4, .mtime = 4000, .rmajor = 300, .rminor = 0x12345 });
	a.member({ .name = "d/b", .mode = 060660, .ino = 5, .rmajor = 8, .rminor = 3 });
	a.member({ .name = "d/p", .mode = 010644, .ino = 6 });
	a.member({ .name = "empty", .mode = 0100600, .ino = 7 });
	a.trailer();
	KTEST_EXPECT(t, unpack(a) == nullptr);

	KTEST_ASSERT(t, lstat("d/f", &st) == 0);
	KTEST_EXPECT_EQ(t, st.st_mode, 0100640);
	KTEST_EXPECT_EQ(t, st.st_uid, 5);
	KTEST_EXPECT_EQ(t, st.st_gid, 6);
	KTEST_EXPECT_EQ(t, st.st_size, 12);
	KTEST_EXPECT_EQ(t, st.st_mtime, 2000);
	KTEST_EXPECT(t, strcmp(contents("d/f", buf, sizeof(buf)), "hello, world") == 0);

	/* The directory's time is the archive's, although it was filled afterwards. */
	KTEST_ASSERT(t, lstat("d", &st) == 0);
	KTEST_EXPECT_EQ(t, st.st_mode, 040750);
	KTEST_EXPECT_EQ(t, st.st_uid, 7);
	KTEST_EXPECT_EQ(t, st.st_mtime, 1000);

	KTEST_ASSERT(t, lstat("d/l", &st) == 0);
	KTEST_EXPECT(t, S_ISLNK(st.st_mode));
	KTEST_EXPECT_EQ(t, st.st_mtime, 3000);
	long n = sys_readlink((const char __user *)"d/l", (char __user *)buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, 1);
	KTEST_EXPECT(t, n == 1 && buf[0] == 'f');

	KTEST_ASSERT(t, lstat("d/c", &st) == 0);
	KTEST_EXPECT_EQ(t, st.st_mode, 020600);
	KTEST_EXPECT_EQ(t, st.st_rdev, (0x45) | (300 << 8) | (0x123 << 20));
	KTEST_EXPECT_EQ(t, st.st_mtime, 4000);
	KTEST_ASSERT(t, lstat("d/b", &st) == 0);
	KTEST_EXPECT(t, S_ISBLK(st.st_mode));
	KTEST_EXPECT_EQ(t, st.st_rdev, 0x803);
	KTEST_ASSERT(t, lstat("d/p", &st) == 0);
	KTEST_EXPECT(t, S_ISFIFO(st.st_mode));
	KTEST_ASSERT(t, lstat("empty", &st) == 0);
	KTEST_EXPECT_EQ(t, st.st_size, 0);
}

/*
 * Two members with one (dev, ino) and nlink 2: the second becomes a link to
 * the first, and its data reach both names.
 */
void hard_links(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("links");
	Archive a;
	struct stat s1, s2;
	char buf[32];

	KTEST_ASSERT(t, dir.ok && a.buf);
	a.member({ .name = "one", .mode = 0100644, .ino = 42, .nlink = 2 });
	a.member({ .name = "two", .mode = 0100644, .body = "shared", .ino = 42, .nlink = 2 });
	/* Same number after the trailer: the table was emptied, so a new file. */
	a.trailer();
	a.member({ .name = "three", .mode = 0100644, .body = "own", .ino = 42, .nlink = 2 });
	a.trailer();
	KTEST_EXPECT(t, unpack(a) == nullptr);
	KTEST_ASSERT(t, lstat("one", &s1) == 0 && lstat("two", &s2) == 0);
	KTEST_EXPECT_EQ(t, s1.st_ino, s2.st_ino);
	KTEST_EXPECT_EQ(t, s1.st_nlink, 2);
	KTEST_EXPECT(t, strcmp(contents("one", buf, sizeof(buf)), "shared") == 0);
	KTEST_ASSERT(t, lstat("three", &s2) == 0);
	KTEST_EXPECT(t, s1.st_ino != s2.st_ino);
	KTEST_EXPECT(t, strcmp(contents("three", buf, sizeof(buf)), "own") == 0);
}

/*
 * Concatenated archives with zero padding between them; a later member
 * replaces an entry of another type, merges into a directory, and
 * overwrites a file; names too long or empty are skipped with their body.
 */
void concatenated(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("concat");
	Archive a;
	struct stat st;
	char buf[32];
	static char long_name[4100];

	KTEST_ASSERT(t, dir.ok && a.buf);
	memset(long_name, 'n', 4096);
	long_name[4096] = '\0';
	a.member({ .name = "x", .mode = 040755 });
	a.member({ .name = "keep", .mode = 040755 });
	a.member({ .name = "keep/a", .mode = 0100644, .body = "first" });
	a.member({ .name = "f", .mode = 0100644, .body = "long old contents" });
	a.trailer();
	a.zeros(512);
	a.member({ .name = "x", .mode = 0100644, .body = "now a file" });
	a.member({ .name = "keep/b", .mode = 0100644, .body = "second" });
	a.member({ .name = "f", .mode = 0100644, .body = "new" });
	a.member({ .name = long_name, .mode = 0100644, .body = "skipped" });
	a.member({ .name = "nameless", .mode = 0100644, .body = "skipped too", .namesize = 0 });
	a.member({ .name = "after", .mode = 0100644, .body = "still read" });
	a.trailer();
	KTEST_EXPECT(t, unpack(a) == nullptr);
	KTEST_ASSERT(t, lstat("x", &st) == 0);
	KTEST_EXPECT(t, S_ISREG(st.st_mode));
	KTEST_EXPECT(t, strcmp(contents("x", buf, sizeof(buf)), "now a file") == 0);
	KTEST_EXPECT(t, strcmp(contents("keep/a", buf, sizeof(buf)), "first") == 0);
	KTEST_EXPECT(t, strcmp(contents("keep/b", buf, sizeof(buf)), "second") == 0);
	KTEST_EXPECT(t, strcmp(contents("f", buf, sizeof(buf)), "new") == 0);
	KTEST_EXPECT(t, lstat("nameless", &st) == -ENOENT);
	KTEST_EXPECT(t, strcmp(contents("after", buf, sizeof(buf)), "still read") == 0);
}

/* The data may end right after the trailer's name, without its padding. */
void unpadded_end(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("unpadded");
	Archive a;
	char buf[16];

	KTEST_ASSERT(t, dir.ok && a.buf);
	a.member({ .name = "f", .mode = 0100644, .body = "ok" });
	a.trailer();
	a.len -= 3; /* 110 + 11 bytes of trailer, then 3 of padding: all cut off */
	KTEST_EXPECT(t, unpack(a) == nullptr);
	KTEST_EXPECT(t, strcmp(contents("f", buf, sizeof(buf)), "ok") == 0);
}

/* The lowest free descriptor of the running task. */
long free_fd(void)
{
	long fd = sys_open((const char __user *)"/", O_RDONLY, 0);

	if (fd >= 0)
		sys_close((unsigned int)fd);
	return fd;
}

/*
 * Input ending inside a file's body: what arrived is in the file, and the
 * file is closed again (its descriptor is free for the next open).
 */
void truncated_body(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("truncated");
	Archive a;
	char buf[16];

	KTEST_ASSERT(t, dir.ok && a.buf);
	a.member({ .name = "f", .mode = 0100644, .body = "abcdefgh" });
	a.len -= 4; /* the last four bytes of the body */
	long before = free_fd();
	KTEST_ASSERT(t, before >= 0);
	KTEST_EXPECT(t, unpack(a) == nullptr);
	KTEST_EXPECT_EQ(t, free_fd(), before);
	KTEST_EXPECT(t, strncmp(contents("f", buf, sizeof(buf)), "abcd", 4) == 0);
}

/* data wrapped as a gzip stream of one stored (uncompressed) deflate block. */
void gzip_stored(Archive &out, const Archive &data)
{
	static const unsigned char header[10] = { 0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 3 };
	const unsigned int n = (unsigned int)data.len;
	const u32 crc = crc32_le(~0U, data.buf, data.len) ^ ~0U;
	const unsigned char block[5] = { 1, (unsigned char)n, (unsigned char)(n >> 8),
					 (unsigned char)~n, (unsigned char)(~n >> 8) };
	const unsigned char trailer[8] = { (unsigned char)crc, (unsigned char)(crc >> 8),
					   (unsigned char)(crc >> 16), (unsigned char)(crc >> 24),
					   (unsigned char)n, (unsigned char)(n >> 8),
					   (unsigned char)(n >> 16), (unsigned char)(n >> 24) };

	out.bytes(header, sizeof(header));
	out.bytes(block, sizeof(block));
	out.bytes(data.buf, data.len);
	out.bytes(trailer, sizeof(trailer));
}

/*
 * A member skipped whole (no name) whose header the decompressor's output
 * splits at its first 32 KiB: the members after it are still unpacked.
 */
void skipped_member_across_windows(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("skipped_split");
	Archive plain, gz;
	char buf[16];
	constexpr size_t FILLER = 32600; /* the next header starts 52 bytes before 32 KiB */
	char *filler = (char *)kmalloc(FILLER, GFP_KERNEL);

	KTEST_ASSERT(t, dir.ok && plain.buf && gz.buf && filler);
	memset(filler, 'p', FILLER);
	plain.member({ .name = "pad", .mode = 0100644, .body = filler, .body_len = FILLER });
	KTEST_EXPECT_EQ(t, plain.len, 32768 - 52);
	plain.member({ .name = "", .mode = 0100644, .body = "XXXX", .namesize = 0 });
	plain.member({ .name = "after", .mode = 0100644, .body = "still read" });
	plain.trailer();
	kfree(filler);
	KTEST_ASSERT(t, plain.len <= plain.cap);
	gzip_stored(gz, plain);
	KTEST_ASSERT(t, gz.len <= gz.cap);
	const char *msg = unpack(gz);
	KTEST_EXPECT(t, msg == nullptr);
	if (msg)
		ktest_fail(t, __FILE__, __LINE__, "message \"%s\"", msg);
	KTEST_EXPECT(t, strcmp(contents("after", buf, sizeof(buf)), "still read") == 0);
}

/* Corrupt input: the first error's text, and what was unpacked before it stays. */
struct Corrupt {
	const char *name;
	void (*build)(Archive &a);
	const char *message;
};

void good_member(Archive &a)
{
	a.member({ .name = "before", .mode = 0100644, .body = "kept" });
}

constinit const Corrupt corrupt_cases[] = {
	{ "odc", [](Archive &a) { good_member(a); a.member({ .name = "f", .mode = 0100644, .magic = "070707" }); },
	  "incorrect cpio method used: use -H newc option" },
	{ "crc_format", [](Archive &a) { good_member(a); a.member({ .name = "f", .mode = 0100644, .magic = "070702" }); },
	  "no cpio magic" },
	{ "bad_magic", [](Archive &a) { good_member(a); a.member({ .name = "f", .mode = 0100644, .magic = "0abcde" }); },
	  "no cpio magic" },
	{ "junk", [](Archive &a) { good_member(a); a.trailer(); a.bytes("JUNKJUNK", 8); },
	  "junk in compressed archive" },
	{ "broken_padding", [](Archive &a) { good_member(a); a.trailer(); a.zeros(2); a.member({ .name = "g", .mode = 0100644 }); },
	  "broken padding" },
	/* "abc" without its NUL: namesize 3 leaves no padding to end the name in. */
	{ "name_without_nul", [](Archive &a) { good_member(a); a.member({ .name = "abc", .mode = 0100644, .body = "XXXX", .namesize = 3 }); a.trailer(); },
	  "malformed archive: name without its NUL" },
};

void corrupt(struct ktest *t)
{
	KernelDs ds;
	CaseDir top("corrupt");
	char buf[16];

	KTEST_ASSERT(t, top.ok);
	for (const Corrupt &c : corrupt_cases) {
		Archive a;
		CaseDir dir(c.name);

		KTEST_ASSERT(t, dir.ok && a.buf);
		c.build(a);
		const char *msg = unpack(a);
		if (!msg || strcmp(msg, c.message)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: message \"%s\", expected \"%s\"", c.name,
				   msg ? msg : "(none)", c.message);
		}
		if (strcmp(contents("before", buf, sizeof(buf)), "kept"))
			ktest_fail(t, __FILE__, __LINE__, "%s: the member before the fault is lost", c.name);
	}
}

/*
 * A compressed segment: decoded when the image has that decompressor (then
 * junk after the magic is the decompressor's failure), else named as not
 * configured.
 */
void compressed_segment(struct ktest *t)
{
	KernelDs ds;
	CaseDir dir("compressed");
	Archive a;
	const char *name = nullptr;
	static const unsigned char bogus_xz[] = { 0xfd, 0x37, 'n', 'o', 't', ' ', 'x', 'z' };

	KTEST_ASSERT(t, dir.ok && a.buf);
	a.bytes(bogus_xz, sizeof(bogus_xz));
	decompress_fn fn = decompress_method(bogus_xz, sizeof(bogus_xz), &name);
	KTEST_ASSERT(t, name && strcmp(name, "xz") == 0);
	const char *msg = unpack(a);
	KTEST_ASSERT(t, msg != nullptr);
	if (fn)
		KTEST_EXPECT(t, strcmp(msg, "compression method xz not configured") != 0);
	else
		KTEST_EXPECT(t, strcmp(msg, "compression method xz not configured") == 0);
}

/*
 * Last: the scratch file system unmounts, so the unpacker left no file open
 * on it, and the mount point goes.
 */
void nothing_left_open(struct ktest *t)
{
	KernelDs ds;

	/* Files closed by kernel threads are released by a work item: let it run first. */
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, sys_umount((char __user *)SCRATCH, 0), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir((const char __user *)SCRATCH), 0);
}

int initramfs_init(void)
{
	return scratch_up();
}

} // namespace

static const struct ktest_case initramfs_cases[] = {
	KTEST_CASE(entries),      KTEST_CASE(hard_links), KTEST_CASE(concatenated),
	KTEST_CASE(unpadded_end), KTEST_CASE(truncated_body), KTEST_CASE(corrupt),
	KTEST_CASE(compressed_segment), KTEST_CASE(skipped_member_across_windows),
	KTEST_CASE(nothing_left_open),
};
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite initramfs_suite = {
	"initramfs", initramfs_cases, ARRAY_SIZE(initramfs_cases), initramfs_init
};
