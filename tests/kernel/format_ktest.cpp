/*
 * The format engine and string library as the kernel itself is built: the
 * same code as the host tests exercise, but under the kernel's code model,
 * calling convention flags and block-copy routines.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/clk.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/string_helpers.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/kthread.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <varno/clk-provider.h>
#include "../../fs/mount.h"
#include "ktest_hardirq.h"
#include "ktest_threads.h"

// Two suites compare formatted text, return codes and scan results with literal expectations. The
// first works on local buffers only; the second builds fake dentries, a mount, a disk and clocks,
// then prints them through the kernel's %p extensions. The %pK case prints one shared address from
// the test thread, from helper threads with altered credentials, from a tasklet and from a hard
// interrupt. Handlers leave their text in file-scope buffers that the test thread reads once they
// have finished. That case rewrites the global kptr_restrict as it goes and puts the old level
// back at its end.
extern "C" int kptr_restrict;

static void integer_and_string_conversions(struct ktest *t)
{
	char buf[64];

	// The return value counts characters without the terminator: 11 + 1 + 10 + 1 + 20 = 43.
	KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%d|%u|%lld", INT_MIN, -1, LLONG_MIN), 43);
	KTEST_EXPECT_STREQ(t, buf, "-2147483648|4294967295|-9223372036854775808");
	KTEST_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "%llu %zx %td", ULLONG_MAX, (size_t)0xabc, (ptrdiff_t)-3), 27);
	KTEST_EXPECT_STREQ(t, buf, "18446744073709551615 abc -3");
	// Field widths include the prefix and the sign: %#08x of 255 has eight characters with its 0x,
	// and %05d of -42 puts the zeros after the minus. %hhd keeps only the low byte, so 255 prints
	// as -1.
	snprintf(buf, sizeof(buf), "%#08x|%-5d|%5c|%05d|%hhd", 255, 42, 'x', -42, 255);
	KTEST_EXPECT_STREQ(t, buf, "0x0000ff|42   |    x|-0042|-1");
	/* Hidden from the compiler, which would otherwise flag the NULL "%s" argument. */
	const char *none = nullptr;
	asm("" : "+r"(none));
	// A negative width taken through * means left alignment, so -4 pads the 7 on its right to four
	// columns.
	snprintf(buf, sizeof(buf), "%s|%.3s|%8s|%*d|", none, "abcdef", "ab", -4, 7);
	KTEST_EXPECT_STREQ(t, buf, "(null)|abc|      ab|7   |");
	// %p prints 16 hex digits without 0x, and a null pointer is padded to the same 16 columns.
	snprintf(buf, sizeof(buf), "%p|%p", (void *)0xffff880012345678UL, nullptr);
	KTEST_EXPECT_STREQ(t, buf, "ffff880012345678|          (null)");
}

static void truncation_and_return_values(struct ktest *t)
{
	// The filler shows writes past the given size: with size 4 only bytes 0 to 3 may change, so
	// buf[4] must still be '#'.
	char buf[8] = "#######";

	KTEST_EXPECT_EQ(t, snprintf(buf, 4, "%s", "hello"), 5);
	KTEST_EXPECT_STREQ(t, buf, "hel");
	KTEST_EXPECT_EQ(t, buf[4], '#');
	// scnprintf returns what was stored (3), where snprintf returns the length the full text needs
	// (5).
	KTEST_EXPECT_EQ(t, scnprintf(buf, 4, "%s", "hello"), 3);
	KTEST_EXPECT_EQ(t, snprintf(nullptr, 0, "%d", 12345), 5);
	KTEST_EXPECT_EQ(t, scnprintf(buf, 0, "%d", 12345), 0);
}

static void binary_record_round_trip(struct ktest *t)
{
	u32 bin[16];
	char direct[64], rendered[64];

	// Four 32-bit words: one for -2, one for "ab" with its terminator and padding, two for the
	// 64-bit value. The low half comes first, hence the check on bin[2].
	KTEST_EXPECT_EQ(t, bprintf(bin, ARRAY_SIZE(bin), "%d %s %llx", -2, "ab", 0x1122334455667788ULL), 4);
	KTEST_EXPECT_EQ(t, bin[2], 0x55667788u);
	int n = snprintf(direct, sizeof(direct), "%d %s %llx", -2, "ab", 0x1122334455667788ULL);
	// The record carries no type information, so decoding needs the same format string that packed
	// it.
	KTEST_EXPECT_EQ(t, bstr_printf(rendered, sizeof(rendered), "%d %s %llx", bin), n);
	KTEST_EXPECT_STREQ(t, rendered, direct);
}

static void bounded_copies(struct ktest *t)
{
	char dest[16];

	KTEST_EXPECT_EQ(t, strscpy(dest, "hello world", 8), -E2BIG);
	KTEST_EXPECT_STREQ(t, dest, "hello w");
	KTEST_EXPECT_EQ(t, strscpy(dest + 1, "unaligned source", 16 - 1), -E2BIG);
	KTEST_EXPECT_EQ(t, strscpy(dest, "hello", sizeof(dest)), 5);
	// Unlike strscpy, strlcpy reports the source length even when it truncates: 5 is returned
	// while only "he" fits in 3 bytes.
	KTEST_EXPECT_EQ(t, strlcpy(dest, "hello", 3), 5u);
	KTEST_EXPECT_STREQ(t, dest, "he");

	char area[24];
	for (int i = 0; i < 24; i++)
		area[i] = (char)('a' + i);
	// Source and destination overlap by five bytes. A plain forward byte copy would repeat "abc"
	// instead of moving "abcdefgh"; the 'l' at index 11 shows that nothing beyond the eight bytes
	// changed.
	memmove(area + 3, area, 8);
	KTEST_EXPECT_EQ(t, memcmp(area, "abcabcdefghl", 12), 0);
}

static void byte_scans(struct ktest *t)
{
	u8 zeros[100] = {};

	KTEST_EXPECT(t, memchr_inv(zeros, 0, sizeof(zeros)) == nullptr);
	KTEST_EXPECT(t, memchr_inv(zeros, 0xff, sizeof(zeros)) == zeros);
	zeros[77] = 1;
	// Starting one byte in makes the scan begin off the array's start, and the result must still
	// point at index 77 of the whole array.
	KTEST_EXPECT(t, memchr_inv(zeros + 1, 0, sizeof(zeros) - 1) == zeros + 77);
	// Case folding covers Latin-1 letters above 0x7f as well as ASCII.
	KTEST_EXPECT(t, strcasecmp("\xc4\x42", "\xe4\x62") == 0);
	KTEST_EXPECT(t, sysfs_streq("on\n", "on"));
}

KTEST_SUITE(format,
	    KTEST_CASE(integer_and_string_conversions),
	    KTEST_CASE(truncation_and_return_values),
	    KTEST_CASE(binary_record_round_trip),
	    KTEST_CASE(bounded_copies),
	    KTEST_CASE(byte_scans));

namespace {

/*
 * /usr/bin/ls, and /tmp/old after its name was removed, on a mount of
 * their own that is attached nowhere (path names stop at its root).
 */
struct DentryChain {
	struct dentry root, usr, bin, ls, tmp, old;
	struct mount mnt;
	struct hlist_bl_node *bucket = nullptr;

	void link(struct dentry *d, struct dentry *parent, const char *name, bool hashed = true)
	{
		memset(d, 0, sizeof(*d));
		d->d_parent = parent;
		d->d_name.name = (const unsigned char *)name;
		d->d_name.len = (u32)strlen(name);
		// A non-null pprev is what marks a dentry as hashed. Left null by the memset, it makes
		// d_path treat the name as removed.
		if (hashed)
			d->d_hash.pprev = &bucket;
	}

	DentryChain()
	{
		link(&root, &root, "/");
		link(&usr, &root, "usr");
		link(&bin, &usr, "bin");
		link(&ls, &bin, "ls");
		link(&tmp, &root, "tmp");
		link(&old, &tmp, "old", false);
		memset(&mnt, 0, sizeof(mnt));
		// A mount that is its own parent ends the upward path walk.
		mnt.mnt_parent = &mnt;
		mnt.mnt.mnt_root = &root;
	}
};

void objects_print_their_names(struct ktest *t)
{
	static DentryChain c;
	static struct file f;
	char buf[64];

	f.f_path.mnt = &c.mnt.mnt;
	f.f_path.dentry = &c.ls;
	// The digit limits how many trailing components are printed; four reaches the root and so
	// gains the leading slash. The %pd forms add no deleted marker, even for old.
	snprintf(buf, sizeof(buf), "%pd|%pd3|%pd4|%pd|%pD2|%pd2", &c.ls, &c.ls, &c.ls, &c.root, &f, &c.old);
	KTEST_EXPECT_STREQ(t, buf, "ls|usr/bin/ls|/usr/bin/ls|/|bin/ls|tmp/old");

	struct path p = { &c.mnt.mnt, &c.ls };
	char *name = d_path(&p, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(name));
	KTEST_EXPECT_STREQ(t, name, "/usr/bin/ls");
	p.dentry = &c.old;
	name = d_path(&p, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(name));
	KTEST_EXPECT_STREQ(t, name, "/tmp/old (deleted)");
	// The marker counts towards the size: "/tmp/old (deleted)" needs 19 bytes with its terminator,
	// so 12 fail although the bare path would fit.
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, 12)), (long)-ENAMETOOLONG);

	char *q = kstrdup_quotable_file(&f, GFP_KERNEL);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_STREQ(t, q, "/usr/bin/ls");
	kfree(q);

	static struct gendisk disk;
	static struct hd_struct part;
	static struct block_device whole, partition;
	strscpy(disk.disk_name, "nvme0n1", sizeof(disk.disk_name));
	// The disk name ends in a digit, so a 'p' separates it from the partition number. The zeroed
	// part0 has number 0 and prints the disk name alone.
	part.partno = 2;
	whole = { .bd_part = &disk.part0, .bd_disk = &disk };
	partition = { .bd_part = &part, .bd_disk = &disk };
	snprintf(buf, sizeof(buf), "%pg %pg", &whole, &partition);
	KTEST_EXPECT_STREQ(t, buf, "nvme0n1 nvme0n1p2");
	KTEST_EXPECT_STREQ(t, bdevname(&partition, buf), "nvme0n1p2");
	KTEST_EXPECT_STREQ(t, __bdevname(MKDEV(259, 7), buf), "unknown-block(259,7)");

	struct clk_hw *osc = clk_hw_register_fixed_rate(nullptr, "fmt-osc", nullptr, 0, 32768);
	struct clk_hw *pll = clk_hw_register_fixed_factor(nullptr, "fmt-pll", "fmt-no-such-parent", 0, 1, 1);
	KTEST_ASSERT(t, !IS_ERR(osc) && !IS_ERR(pll));
	snprintf(buf, sizeof(buf), "%pC %pCn %pCr %pC %pCr %pC", osc->clk, osc->clk, osc->clk, pll->clk, pll->clk,
		 ERR_PTR(-ENOENT));
	/* A clock that needs a parent and has none runs at 0 Hz. */
	KTEST_EXPECT_STREQ(t, buf, "fmt-osc fmt-osc 32768 fmt-pll 0           (null)");
	clk_hw_unregister_fixed_factor(pll);
	clk_hw_unregister_fixed_rate(osc);
}

/* A kernel thread has no address space, so no arguments. */
void kernel_thread_command_line(struct ktest *t)
{
	char area[16];

	KTEST_ASSERT(t, !current->mm);
	KTEST_EXPECT_EQ(t, get_cmdline(current, area, sizeof(area)), 0);
	char *q = kstrdup_quotable_cmdline(current, GFP_KERNEL);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT_STREQ(t, q, "");
	kfree(q);
}

void *const probe_ptr = (void *)0xffff888012345678UL;
char irq_text[24];
char softirq_text[24];
bool softirq_done;

void format_in_hardirq(struct irq_work *work)
{
	// In the wrong context the fallback text is printed, so the later comparison fails instead of
	// passing by accident.
	snprintf(irq_text, sizeof(irq_text), in_irq() ? "%pK" : "not in irq", probe_ptr);
}

void format_in_softirq(unsigned long data)
{
	snprintf(softirq_text, sizeof(softirq_text), in_serving_softirq() ? "%pK" : "not in softirq",
		 probe_ptr);
	ktest_threads::set_done(softirq_done);
}

/* What a thread whose own credentials were changed so prints for probe_ptr under %pK. */
struct CredProbe {
	bool drop_syslog;
	bool set_euid;
	char text[24];
	bool done;
};

int cred_probe_thread(void *data)
{
	CredProbe *probe = (CredProbe *)data;
	struct cred *cred = prepare_creds();

	if (cred) {
		if (probe->drop_syslog)
			cap_lower(&cred->cap_effective, CAP_SYSLOG);
		// Only the effective id changes and CAP_SYSLOG stays in place, so a hidden address here is
		// due to the id mismatch alone.
		if (probe->set_euid)
			cred->euid = KUIDT_INIT(1000);
		// The new credentials must be installed before printing, because %pK judges the current
		// task.
		commit_creds(cred);
		snprintf(probe->text, sizeof(probe->text), "%pK", probe_ptr);
	}
	// Set even when prepare_creds failed, so that format_as does not wait for a result that will
	// not come.
	ktest_threads::set_done(probe->done);
	// The thread must stay alive until format_as calls kthread_stop on it.
	return ktest_threads::park_until_stopped();
}

const char *format_as(struct ktest *t, CredProbe *probe)
{
	struct task_struct *thread = kthread_run(cred_probe_thread, probe, "ktest-pK");

	if (IS_ERR(thread))
		return "no thread";
	KTEST_EXPECT(t, ktest_threads::yield_until([probe] { return ktest_threads::is_done(probe->done); }));
	kthread_stop(thread);
	// The text belongs to the probe, so the probe must outlive both the thread and the caller's
	// comparison.
	return probe->text;
}

void restricted_pointer_by_rights_and_context(struct ktest *t)
{
	char buf[24];
	const int saved_level = kptr_restrict;

	// Checked before the first write to kptr_restrict, so stopping here leaves the setting
	// untouched.
	KTEST_ASSERT(t, has_capability_noaudit(current, CAP_SYSLOG));

	kptr_restrict = 0;
	snprintf(buf, sizeof(buf), "%pK", probe_ptr);
	KTEST_EXPECT_STREQ(t, buf, "ffff888012345678");

	kptr_restrict = 1;
	snprintf(buf, sizeof(buf), "%pK", probe_ptr);
	KTEST_EXPECT_STREQ(t, buf, "ffff888012345678");

	static CredProbe privileged = { false, false, "", false };
	static CredProbe no_syslog = { true, false, "", false };
	static CredProbe set_euid = { false, true, "", false };
	KTEST_EXPECT_STREQ(t, format_as(t, &privileged), "ffff888012345678");
	KTEST_EXPECT_STREQ(t, format_as(t, &no_syslog), "0000000000000000");
	KTEST_EXPECT_STREQ(t, format_as(t, &set_euid), "0000000000000000");

	struct tasklet_struct tasklet;
	tasklet_init(&tasklet, format_in_softirq, 0);
	// Cleared before scheduling; a leftover true would end the wait before the tasklet had run.
	softirq_done = false;
	tasklet_schedule(&tasklet);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(softirq_done); }));
	// The tasklet lives on this stack frame, so it must be finished before the function returns.
	tasklet_kill(&tasklet);
	// At level 1 the rights of the current task decide, and in an interrupt that task is merely
	// whichever was running. The error text is padded to the 16 columns of a pointer.
	KTEST_EXPECT_STREQ(t, softirq_text, "        pK-error");

	if (ktest_hardirq::available()) {
		KTEST_EXPECT(t, ktest_hardirq::run(format_in_hardirq));
		KTEST_EXPECT_STREQ(t, irq_text, "        pK-error");
	}

	// Level 2 hides the address even from this thread, which saw it in full at level 1.
	kptr_restrict = 2;
	snprintf(buf, sizeof(buf), "%pK", probe_ptr);
	KTEST_EXPECT_STREQ(t, buf, "0000000000000000");

	kptr_restrict = saved_level;
}

} // namespace

KTEST_SUITE(format_objects,
	    KTEST_CASE(objects_print_their_names),
	    KTEST_CASE(kernel_thread_command_line),
	    KTEST_CASE(restricted_pointer_by_rights_and_context));
