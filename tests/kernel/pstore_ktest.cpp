/*
 * The persistent store with a back end of the test's own, in memory:
 * registration (one back end, the back-end name option, the collection
 * buffer sized by the record size), the zlib compression alone, a forced
 * kernel-log dump written as compressed parts that the polling work turns
 * into a file reading back as the text, unlink erasing through the back
 * end (refused without erase), a record that does not decompress, a
 * record reported twice, a function-trace record read as lines, and the
 * mount option; kernel-log and console records closed to a reader who may
 * not read the whole log; user data written in chunks of the back end's
 * buffer; the compression buffers published and taken away under the
 * back end's lock, and unregistration waiting for a loading pass.
 */
#include <varno/ktest.h>
#include <varno/pstore.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/kmsg_dump.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/syslog.h>
#include "ktest_mm_borrowed.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/pstore/internal.h"

namespace {

using ktest_user::KernelAccess;

#define TOP "/pstore_kt"

struct test_record {
	bool used, erased;
	enum pstore_type_id type;
	u64 id;
	int count;
	unsigned int part;
	bool compressed;
	char *data;
	size_t size;
};

constexpr int NREC = 32;

struct test_backend {
	struct pstore_info psi;
	struct test_record rec[NREC];
	int cursor;
	int erased_calls;
	u64 erased_id;
};

test_backend tb;

int tb_open(struct pstore_info *psi)
{
	tb.cursor = 0;
	return 0;
}

int tb_close(struct pstore_info *psi)
{
	return 0;
}

/* While hold is set, a read says it has entered and waits for hold to clear. */
struct {
	bool hold, entered;
} read_gate;

ssize_t tb_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec64 *time,
		char **buf, bool *compressed, ssize_t *ecc_notice_size, struct pstore_info *psi)
{
	if (READ_ONCE(read_gate.hold)) {
		WRITE_ONCE(read_gate.entered, true);
		while (READ_ONCE(read_gate.hold))
			msleep(1);
	}
	while (tb.cursor < NREC) {
		struct test_record *r = &tb.rec[tb.cursor++];

		if (!r->used || r->erased)
			continue;
		*id = r->id;
		*type = r->type;
		*count = r->count;
		*time = { 1000, 0 };
		*compressed = r->compressed;
		*ecc_notice_size = 0;
		*buf = static_cast<char *>(kmalloc(r->size, GFP_KERNEL));
		if (!*buf)
			return -ENOMEM;
		memcpy(*buf, r->data, r->size);
		return (ssize_t)r->size;
	}
	return 0;
}

struct test_record *add_record(enum pstore_type_id type, const void *data, size_t size,
			       bool compressed)
{
	for (int i = 0; i < NREC; i++) {
		struct test_record *r = &tb.rec[i];

		if (r->used)
			continue;
		r->data = static_cast<char *>(kmalloc(size, GFP_ATOMIC));
		if (!r->data)
			return nullptr;
		memcpy(r->data, data, size);
		r->used = true;
		r->erased = false;
		r->type = type;
		r->id = 100 + (u64)i;
		r->size = size;
		r->compressed = compressed;
		return r;
	}
	return nullptr;
}

int tb_write_buf(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
		 unsigned int part, const char *buf, bool compressed, size_t size,
		 struct pstore_info *psi)
{
	struct test_record *r = add_record(type, buf, size, compressed);

	if (!r)
		return -ENOSPC;
	r->part = part;
	*id = r->id;
	return 0;
}

int tb_erase(enum pstore_type_id type, u64 id, int count, struct timespec64 time,
	     struct pstore_info *psi)
{
	tb.erased_calls++;
	tb.erased_id = id;
	for (auto &r : tb.rec)
		if (r.used && r.id == id && r.type == type)
			r.erased = true;
	return 0;
}

void tb_clear(void)
{
	for (auto &r : tb.rec) {
		kfree(r.data);
		r = {};
	}
	tb.erased_calls = 0;
}

/* Fills in the test back end with a transfer buffer of bufsize bytes. */
int tb_prepare(size_t bufsize)
{
	memset(&tb.psi, 0, sizeof(tb.psi));
	tb.psi.name = "ktest";
	spin_lock_init(&tb.psi.buf_lock);
	tb.psi.buf = static_cast<char *>(kmalloc(bufsize, GFP_KERNEL));
	tb.psi.bufsize = bufsize;
	tb.psi.flags = PSTORE_FLAGS_DMESG;
	tb.psi.open = tb_open;
	tb.psi.close = tb_close;
	tb.psi.read = tb_read;
	tb.psi.write_buf = tb_write_buf;
	tb.psi.erase = tb_erase;
	return tb.psi.buf ? 0 : -ENOMEM;
}

/* Registers the test back end with a transfer buffer of bufsize bytes. */
int tb_register(size_t bufsize)
{
	if (tb_prepare(bufsize))
		return -ENOMEM;
	int err = pstore_register(&tb.psi);
	if (err)
		kfree(tb.psi.buf);
	return err;
}

void tb_unregister(void)
{
	pstore_unregister(&tb.psi);
	kfree(tb.psi.buf);
	tb_clear();
}

long mnt(const char *opts, unsigned long flags = 0)
{
	KernelAccess ka;
	return sys_mount((char *)"none", (char *)TOP, (char *)"pstore", flags, (void *)opts);
}

long umnt(void)
{
	KernelAccess ka;
	return sys_umount((char *)TOP, 0);
}

/* Reads the whole file into buf (NUL-terminated); the length or an error. */
long read_file(const char *name, char *buf, size_t len)
{
	struct file *f = filp_open(name, O_RDONLY, 0);

	if (IS_ERR(f))
		return PTR_ERR(f);
	long total = 0, n;
	loff_t pos = 0;
	{
		KernelAccess ka;
		while ((size_t)total < len - 1 &&
		       (n = vfs_read(f, buf + total, len - 1 - (size_t)total, &pos)) > 0)
			total += n;
	}
	buf[total] = 0;
	fput(f);
	return total;
}

bool exists(const char *name)
{
	struct path p;

	if (kern_path(name, 0, &p))
		return false;
	path_put(&p);
	return true;
}

/* Registration: one back end, the name option, the collection buffer by record size. */
void registration(struct ktest *t)
{
	static const struct {
		size_t bufsize, collected;
	} sizes[] = { { 1024, 1828 }, { 2500, 4629 }, { 3500, 6730 }, { 4096, 9102 },
		      { 65536, 109226 }, { 500, 833 } };
	for (const auto &s : sizes) {
		KTEST_ASSERT(t, tb_register(s.bufsize) == 0);
		KTEST_EXPECT_EQ(t, big_oops_buf_sz, s.collected);
		KTEST_EXPECT(t, big_oops_buf);
		KTEST_EXPECT_STREQ(t, backend, "ktest");
		tb_unregister();
		KTEST_EXPECT_EQ(t, big_oops_buf, nullptr);
		KTEST_EXPECT_EQ(t, backend, nullptr);
	}

	KTEST_ASSERT(t, tb_register(4000) == 0);
	struct pstore_info other = {};
	other.name = "other";
	KTEST_EXPECT_EQ(t, pstore_register(&other), -EPERM); /* the name is taken as the option */
	char *saved = backend;
	backend = nullptr;
	KTEST_EXPECT_EQ(t, pstore_register(&other), -EBUSY);
	backend = saved;
	tb_unregister();

	/* With the option naming another back end. */
	backend = const_cast<char *>("other");
	KTEST_EXPECT_EQ(t, tb_register(4000), -EPERM);
	KTEST_EXPECT_EQ(t, psinfo, nullptr);
	backend = nullptr;
}

/* The compression alone: smaller or -5. */
void compression(struct ktest *t)
{
	static char text[4000], packed[4000], back[8000];
	KTEST_ASSERT(t, tb_register(4000) == 0);

	for (size_t i = 0; i < sizeof(text); i++)
		text[i] = "kernel log line\n"[i % 16];
	int n = pstore_compress(text, packed, sizeof(text), sizeof(packed));
	KTEST_EXPECT(t, n > 0 && n < 200);
	/* A zlib stream with a 4 KiB window: header 0x78 with window bits 12 (CINFO 4). */
	KTEST_EXPECT_EQ(t, (unsigned char)packed[0], 0x48);
	KTEST_EXPECT_EQ(t, pstore_decompress(packed, back, (size_t)n, sizeof(back)), (int)sizeof(text));
	KTEST_EXPECT_EQ(t, memcmp(back, text, sizeof(text)), 0);
	/* Output that does not fit, and input that is not a stream. */
	KTEST_EXPECT_EQ(t, pstore_decompress(packed, back, (size_t)n, 100), -EIO);
	KTEST_EXPECT_EQ(t, pstore_decompress(text, back, 100, sizeof(back)), -EIO);

	/* Data that does not get smaller. */
	u32 x = 12345;
	for (size_t i = 0; i < sizeof(text); i++) {
		x = x * 1103515245 + 12345;
		text[i] = (char)(x >> 16);
	}
	KTEST_EXPECT_EQ(t, pstore_compress(text, packed, sizeof(text), sizeof(packed)), -EIO);
	tb_unregister();
}

/* A forced dump: compressed parts in the back end, a file with the text once polled. */
void dump_to_file(struct ktest *t)
{
	static char content[16384], name[64], got[16384];
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, mnt("") == 0);
	pstore_update_ms = 20;
	KTEST_ASSERT(t, tb_register(4000) == 0);
	KTEST_EXPECT(t, pstore_is_mounted());

	/* Enough log for several parts of a 5000-byte dump. */
	pstore_set_kmsg_bytes(5000);
	for (int i = 0; i < 200; i++)
		pr_info("pstore_kt marker line %d of the log that the dump must carry\n", i);
	kmsg_dump(KMSG_DUMP_OOPS);

	/* Parts 1, 2, ... until the stored lengths reach kmsg_bytes. */
	size_t stored = 0, before_last = 0;
	unsigned int parts = 0;
	struct test_record *part1 = nullptr;
	for (auto &r : tb.rec) {
		if (!r.used)
			continue;
		KTEST_EXPECT_EQ(t, r.part, parts + 1);
		KTEST_EXPECT(t, r.compressed);
		KTEST_EXPECT(t, r.size <= 4000);
		before_last = stored;
		stored += r.size;
		parts++;
		if (r.part == 1)
			part1 = &r;
	}
	KTEST_EXPECT(t, parts >= 2);
	KTEST_EXPECT(t, stored >= kmsg_bytes && before_last < kmsg_bytes);
	KTEST_ASSERT(t, part1);
	/* The stream is shared with the loader: only under the back end's lock. */
	unsigned long flags;
	spin_lock_irqsave(&tb.psi.buf_lock, flags);
	int unpacked = pstore_decompress(part1->data, content, part1->size, sizeof(content) - 1);
	spin_unlock_irqrestore(&tb.psi.buf_lock, flags);
	KTEST_ASSERT(t, unpacked > 0);
	content[unpacked] = 0;
	KTEST_EXPECT(t, !strncmp(content, "Oops#", 5));
	KTEST_EXPECT(t, strstr(content, " Part1\n<6>"));
	KTEST_EXPECT(t, strstr(content, "pstore_kt marker line 199 "));

	/* The polling work makes the file; it reads as the decompressed text. */
	snprintf(name, sizeof(name), TOP "/dmesg-ktest-%llu", (unsigned long long)part1->id);
	for (int i = 0; i < 500 && !exists(name); i++)
		msleep(10);
	KTEST_ASSERT(t, exists(name));
	KTEST_EXPECT_EQ(t, read_file(name, got, sizeof(got)), (long)unpacked);
	KTEST_EXPECT_STREQ(t, got, content);

	/* Unlink erases the record through the back end. */
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink(name), 0);
	}
	KTEST_EXPECT_EQ(t, tb.erased_calls, 1);
	KTEST_EXPECT_EQ(t, tb.erased_id, part1->id);
	KTEST_EXPECT(t, part1->erased);
	KTEST_EXPECT(t, !exists(name));

	pstore_set_kmsg_bytes(10240);
	pstore_update_ms = -1;
	tb_unregister();
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);
	/* The last reference of the mount goes later: the super block with it. */
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, pstore_is_mounted(), false);
}

/* Records as the loader finds them: bad streams, duplicates, function traces, no erase. */
void loaded_records(struct ktest *t)
{
	static char got[512], name[64];
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, tb_register(4000) == 0);

	static const char garbage[] = "not a zlib stream at all";
	struct test_record *bad = add_record(PSTORE_TYPE_DMESG, garbage, sizeof(garbage), true);
	struct pstore_ftrace_record recs[3] = {};
	for (int i = 0; i < 2; i++) {
		recs[i].ip = (unsigned long)&tb_read;
		recs[i].parent_ip = (unsigned long)&tb_open;
		recs[i].cpu = (u32)i + 1;
	}
	/* 50 bytes: two whole records after 2 leading bytes. */
	static char ftrace[50];
	memset(ftrace, 0xee, sizeof(ftrace));
	memcpy(ftrace + 2, recs, 48);
	struct test_record *ft = add_record(PSTORE_TYPE_FTRACE, ftrace, sizeof(ftrace), false);
	static const char text[] = "console text";
	struct test_record *con = add_record(PSTORE_TYPE_CONSOLE, text, sizeof(text) - 1, false);
	struct test_record *odd = add_record((enum pstore_type_id)42, text, 3, false);
	KTEST_ASSERT(t, bad && ft && con && odd);

	/* Mounting loads them. */
	KTEST_ASSERT(t, mnt("") == 0);
	snprintf(name, sizeof(name), TOP "/dmesg-ktest-%llu.enc.z", (unsigned long long)bad->id);
	KTEST_EXPECT_EQ(t, read_file(name, got, sizeof(got)), (long)sizeof(garbage));
	snprintf(name, sizeof(name), TOP "/console-ktest-%llu", (unsigned long long)con->id);
	KTEST_EXPECT_EQ(t, read_file(name, got, sizeof(got)), (long)sizeof(text) - 1);
	KTEST_EXPECT_STREQ(t, got, text);
	snprintf(name, sizeof(name), TOP "/type42-ktest-%llu", (unsigned long long)odd->id);
	KTEST_EXPECT(t, exists(name));

	/* A second pass finds every record present: no new file. */
	int files_before = 0, files_after = 0;
	{
		struct path p;
		KTEST_ASSERT(t, kern_path(TOP, 0, &p) == 0);
		struct dentry *child;
		spin_lock(&p.dentry->d_lock);
		list_for_each_entry(child, &p.dentry->d_subdirs, d_child)
			files_before += d_really_is_positive(child);
		spin_unlock(&p.dentry->d_lock);
		pstore_get_records(1);
		spin_lock(&p.dentry->d_lock);
		list_for_each_entry(child, &p.dentry->d_subdirs, d_child)
			files_after += d_really_is_positive(child);
		spin_unlock(&p.dentry->d_lock);
		path_put(&p);
	}
	KTEST_EXPECT_EQ(t, files_before, 4);
	KTEST_EXPECT_EQ(t, files_after, 4);

	/* Function-trace records read as one line each. */
	snprintf(name, sizeof(name), TOP "/ftrace-ktest-%llu", (unsigned long long)ft->id);
	long n = read_file(name, got, sizeof(got));
	KTEST_EXPECT(t, n > 0);
	int lines = 0;
	for (long i = 0; i < n; i++)
		lines += got[i] == '\n';
	KTEST_EXPECT_EQ(t, lines, 2);
	KTEST_EXPECT(t, !strncmp(got, "1 ", 2));
	KTEST_EXPECT(t, strstr(got, "tb_read"));
	KTEST_EXPECT(t, strstr(got, "\n2 "));

	/* A back end without erase keeps its records. */
	tb.psi.erase = nullptr;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink(name), -EPERM);
	}
	KTEST_EXPECT(t, exists(name));
	tb.psi.erase = tb_erase;

	/* The mount option sets how much a dump stores; other options are ignored. */
	KTEST_EXPECT_EQ(t, mnt("kmsg_bytes=5000", MS_REMOUNT), 0);
	KTEST_EXPECT_EQ(t, kmsg_bytes, 5000ul);
	KTEST_EXPECT_EQ(t, mnt("kmsg_bytes=abc,size=9", MS_REMOUNT), 0);
	KTEST_EXPECT_EQ(t, kmsg_bytes, 5000ul);
	pstore_set_kmsg_bytes(10240);

	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);
	ktest_vfs::settle();
	/* The records stay in the back end after the unmount. */
	KTEST_EXPECT(t, !bad->erased && !ft->erased);
	KTEST_EXPECT_EQ(t, pstore_is_mounted(), false);
	tb_unregister();
}

/* Credentials without the two capabilities that open a restricted kernel log. */
struct NoLogReader {
	struct cred *cred;
	const struct cred *old;

	NoLogReader()
	{
		cred = prepare_creds();
		cap_lower(&cred->cap_effective, CAP_SYSLOG);
		cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
		old = override_creds(cred);
	}
	~NoLogReader()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

/*
 * Records of the kernel log and the console are the log itself: with the
 * log restricted, a reader without the right neither reads nor erases them;
 * other records stay open, and an unrestricted log opens them all.
 */
void log_records_need_log_permission(struct ktest *t)
{
	static char got[128];
	static char names[3][64];
	static const char text[] = "old boot";
	static const struct {
		enum pstore_type_id type;
		const char *prefix;
		bool guarded;
	} cases[] = {
		{ PSTORE_TYPE_DMESG, "dmesg", true },
		{ PSTORE_TYPE_CONSOLE, "console", true },
		{ PSTORE_TYPE_PMSG, "pmsg", false },
	};
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, tb_register(4000) == 0);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		struct test_record *r = add_record(cases[i].type, text, sizeof(text) - 1, false);
		KTEST_ASSERT(t, r);
		snprintf(names[i], sizeof(names[i]), TOP "/%s-ktest-%llu", cases[i].prefix,
			 (unsigned long long)r->id);
	}
	KTEST_ASSERT(t, mnt("") == 0);

	int saved = dmesg_restrict;
	dmesg_restrict = 1;
	{
		NoLogReader nr;
		for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
			long want = cases[i].guarded ? -EPERM : (long)sizeof(text) - 1;
			KTEST_EXPECT_EQ(t, read_file(names[i], got, sizeof(got)), want);
			if (cases[i].guarded) {
				KernelAccess ka;
				KTEST_EXPECT_EQ(t, sys_unlink(names[i]), -EPERM);
			}
			KTEST_EXPECT(t, exists(names[i]));
		}
	}
	KTEST_EXPECT_EQ(t, tb.erased_calls, 0);
	/* The capable reader opens them. */
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		KTEST_EXPECT_EQ(t, read_file(names[i], got, sizeof(got)), (long)sizeof(text) - 1);
	dmesg_restrict = 0;
	{
		NoLogReader nr;
		for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
			KTEST_EXPECT_EQ(t, read_file(names[i], got, sizeof(got)), (long)sizeof(text) - 1);
	}
	dmesg_restrict = saved;

	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);
	ktest_vfs::settle();
	tb_unregister();
}

/*
 * A user buffer through the back end's own buffer: chunks of bufsize, the
 * pages faulted in as they are copied (fresh anonymous memory is not yet
 * there), and an address with nothing mapped refused without a write.
 */
void user_write_in_chunks(struct ktest *t)
{
	ktest_mm::BorrowedSpace space;
	KTEST_ASSERT(t, space.ok());
	unsigned long addr = space.map(3, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, addr);
	KTEST_ASSERT(t, tb_register(4000) == 0);
	KTEST_ASSERT(t, tb.psi.write_buf_user);

	u64 id = 0;
	const char __user *ubuf = reinterpret_cast<const char __user *>(addr);
	KTEST_EXPECT_EQ(t, tb.psi.write_buf_user(PSTORE_TYPE_PMSG, KMSG_DUMP_UNDEF, &id, 0, ubuf,
						 false, 10000, &tb.psi),
			10000);
	static const size_t chunks[] = { 4000, 4000, 2000 };
	size_t n = 0;
	for (auto &r : tb.rec) {
		if (!r.used)
			continue;
		KTEST_ASSERT(t, n < ARRAY_SIZE(chunks));
		KTEST_EXPECT_EQ(t, r.type, PSTORE_TYPE_PMSG);
		KTEST_EXPECT_EQ(t, r.size, chunks[n]);
		KTEST_EXPECT(t, !memchr_inv(r.data, 0, r.size));
		n++;
	}
	KTEST_EXPECT_EQ(t, n, ARRAY_SIZE(chunks));
	tb_clear();

	/* Nothing mapped there: a fault, and nothing reaches the back end. */
	const char __user *hole = reinterpret_cast<const char __user *>(0x10000ul);
	KTEST_EXPECT_EQ(t, tb.psi.write_buf_user(PSTORE_TYPE_PMSG, KMSG_DUMP_UNDEF, &id, 0, hole,
						 false, 100, &tb.psi),
			-EFAULT);
	for (auto &r : tb.rec)
		KTEST_EXPECT(t, !r.used);
	tb_unregister();
}

struct {
	bool done;
	int err;
} lock_thread;

int register_fn(void *)
{
	lock_thread.err = pstore_register(&tb.psi);
	ktest_threads::set_done(lock_thread.done);
	return ktest_threads::park_until_stopped();
}

int unregister_fn(void *)
{
	pstore_unregister(&tb.psi);
	ktest_threads::set_done(lock_thread.done);
	return ktest_threads::park_until_stopped();
}

/*
 * The collection buffer and the compression work area come and go under
 * the back end's lock, which a loader holds while it inflates and a dump
 * while it deflates: while this test holds the lock, neither registration
 * publishes them nor unregistration takes them away.
 */
void compression_buffers_under_lock(struct ktest *t)
{
	constexpr u64 HOLD_NS = 300000000ULL;
	KTEST_ASSERT(t, tb_prepare(4000) == 0);

	lock_thread = {};
	spin_lock(&tb.psi.buf_lock);
	struct task_struct *th = kthread_run(register_fn, nullptr, "pstore_kt_reg");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(psinfo) == &tb.psi; }));
	KTEST_EXPECT(t, !ktest_threads::yield_until([] { return READ_ONCE(big_oops_buf) != nullptr; },
						    HOLD_NS));
	spin_unlock(&tb.psi.buf_lock);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(lock_thread.done); }));
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, lock_thread.err, 0);
	KTEST_EXPECT(t, big_oops_buf);

	lock_thread = {};
	spin_lock(&tb.psi.buf_lock);
	th = kthread_run(unregister_fn, nullptr, "pstore_kt_unreg");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT(t, !ktest_threads::yield_until([] { return READ_ONCE(big_oops_buf) == nullptr; },
						    HOLD_NS));
	spin_unlock(&tb.psi.buf_lock);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(lock_thread.done); }));
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, big_oops_buf, nullptr);
	KTEST_EXPECT_EQ(t, big_oops_buf_sz, 0ul);
	KTEST_EXPECT_EQ(t, psinfo, nullptr);
	kfree(tb.psi.buf);
	tb_clear();
}

int mount_fn(void *)
{
	lock_thread.err = (int)mnt("");
	ktest_threads::set_done(lock_thread.done);
	return ktest_threads::park_until_stopped();
}

/*
 * A mount loading records when the back end unregisters: the back end is
 * gone only after that pass has ended, so none of its callbacks runs later.
 */
void unregister_waits_for_loading(struct ktest *t)
{
	static const char text[] = "old boot";
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, tb_register(4000) == 0);
	KTEST_ASSERT(t, add_record(PSTORE_TYPE_PMSG, text, sizeof(text) - 1, false));

	lock_thread = {};
	read_gate = { true, false };
	struct task_struct *mounter = kthread_run(mount_fn, nullptr, "pstore_kt_mnt");
	KTEST_ASSERT(t, !IS_ERR(mounter));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(read_gate.entered); }));
	static bool unregistered;
	unregistered = false;
	struct task_struct *th = kthread_run(
		[](void *) {
			pstore_unregister(&tb.psi);
			ktest_threads::set_done(unregistered);
			return ktest_threads::park_until_stopped();
		},
		nullptr, "pstore_kt_unreg");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT(t, !ktest_threads::yield_until([] { return ktest_threads::is_done(unregistered); },
						    300000000ULL));
	WRITE_ONCE(read_gate.hold, false);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(unregistered); }));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(lock_thread.done); }));
	kthread_stop(th);
	kthread_stop(mounter);
	KTEST_EXPECT_EQ(t, lock_thread.err, 0);
	KTEST_EXPECT_EQ(t, psinfo, nullptr);

	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);
	ktest_vfs::settle();
	kfree(tb.psi.buf);
	tb_clear();
}

} // namespace

KTEST_SUITE(pstore, KTEST_CASE(registration), KTEST_CASE(compression), KTEST_CASE(dump_to_file),
	    KTEST_CASE(loaded_records), KTEST_CASE(log_records_need_log_permission),
	    KTEST_CASE(user_write_in_chunks), KTEST_CASE(compression_buffers_under_lock),
	    KTEST_CASE(unregister_waits_for_loading));
