/*
 * MMIO tracing over QEMU's HPET registers (read-only ones only are
 * written): kmmio probes on a mapping (overlaps and unmapped starts
 * refused, two probes sharing a page, handlers around each access), and
 * the "mmiotrace" tracer through tracefs: a mapping, loads, stores of a
 * register and of an immediate, an instruction the decoder does not know,
 * a marker and the unmapping as trace_pipe lines after the version line
 * and one line per PCI device; the other CPUs offline meanwhile; a mapping
 * left when the tracer goes is purged.
 */
#include <varno/ktest.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/mmiotrace.h>
#include <varno/namei.h>
#include <varno/pci.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/ptrace.h>
#include "ktest_log.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/tracefs/internal.h"

namespace {

using ktest_user::KernelAccess;

constexpr resource_size_t HPET = 0xfed00000; /* QEMU's HPET: ID and capabilities at 0, read-only */

struct file *open_tracefs(const char *name, int flags)
{
	struct path path;
	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, name, 0, &path))
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	struct file *f = dentry_open(&path, flags, current_cred());
	path_put(&path);
	return f;
}

long write_tracefs(const char *name, const char *text)
{
	struct file *f = open_tracefs(name, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	long ret = f->f_op->write(f, text, strlen(text), &pos);
	fput(f);
	ktest_vfs::settle();
	return ret;
}

/* Every read of a non-blocking trace_pipe until it has nothing more, concatenated. */
size_t drain_pipe(struct file *f, char *buf, size_t size)
{
	KernelAccess ka;
	size_t got = 0;
	for (;;) {
		long n = f->f_op->read(f, buf + got, size - 1 - got, &f->f_pos);
		if (n <= 0 || got + (size_t)n >= size - 1) {
			if (n > 0)
				got += (size_t)n;
			break;
		}
		got += (size_t)n;
	}
	buf[got] = 0;
	return got;
}

u32 load32(volatile void *p)
{
	u32 v;
	asm volatile("movl (%1),%0" : "=r"(v) : "r"(p) : "memory");
	return v;
}

void store32(volatile void *p, u32 v)
{
	asm volatile("movl %0,(%1)" : : "r"(v), "r"(p) : "memory");
}

void store_imm8(volatile void *p)
{
	asm volatile("movb $0xab,(%0)" : : "r"(p) : "memory");
}

/* test $1,(%rax): f7 00 01 00 00 00, which the decoder does not know. */
void test_rax(volatile void *p)
{
	asm volatile("testl $1,(%%rax)" : : "a"(p) : "memory", "cc");
}

struct hits {
	int pre, post;
	unsigned long addr;
	unsigned long ax_after;
	struct kmmio_probe *probe;
};
constinit struct hits hits;

void count_pre(struct kmmio_probe *p, struct pt_regs *, unsigned long addr)
{
	hits.pre++;
	hits.addr = addr;
	hits.probe = p;
}

void count_post(struct kmmio_probe *, unsigned long, struct pt_regs *regs)
{
	hits.post++;
	hits.ax_after = regs->ax;
}

void mmiotrace_kmmio_probes(struct ktest *t)
{
	void *plain = ioremap_nocache(HPET, 0x1000);
	void *base = ioremap_nocache(HPET, 0x1000);
	KTEST_ASSERT(t, plain && base);
	u32 id = readl(plain);
	KTEST_EXPECT(t, id != 0 && id != ~0U);
	KTEST_ASSERT(t, kmmio_init() == 0);

	static struct kmmio_probe p1, p2, inside, nowhere;
	p1 = { .addr = (unsigned long)base + 0x100, .len = 0x10, .pre_handler = count_pre, .post_handler = count_post };
	p2 = { .addr = (unsigned long)base + 0x800, .len = 0x10, .pre_handler = count_pre, .post_handler = count_post };
	inside = { .addr = p1.addr + 8, .len = 4 };
	nowhere = { .addr = 0xffff800000000000UL, .len = 4 };
	KTEST_EXPECT_EQ(t, register_kmmio_probe(&p1), 0);
	KTEST_EXPECT(t, is_kmmio_active());
	KTEST_EXPECT_EQ(t, register_kmmio_probe(&inside), -EEXIST);
	KTEST_EXPECT_EQ(t, register_kmmio_probe(&nowhere), -EINVAL);

	/* Anywhere in the probe's first page, before its start too, the access goes through the handlers. */
	hits = {};
	u32 v;
	asm volatile("movl (%1),%%eax; movl %%eax,%0" : "=r"(v) : "r"(base) : "rax", "memory");
	KTEST_EXPECT_EQ(t, v, id);
	KTEST_EXPECT_EQ(t, hits.pre, 1);
	KTEST_EXPECT_EQ(t, hits.post, 1);
	KTEST_EXPECT_EQ(t, hits.addr, (unsigned long)base);
	KTEST_EXPECT(t, hits.probe == &p1);
	KTEST_EXPECT_EQ(t, hits.ax_after & 0xffffffff, id);

	/* A second probe on the same page shares it: after the first goes, accesses still fault. */
	KTEST_EXPECT_EQ(t, register_kmmio_probe(&p2), 0);
	unregister_kmmio_probe(&p1);
	hits = {};
	KTEST_EXPECT_EQ(t, load32(base), id);
	KTEST_EXPECT_EQ(t, hits.pre, 1);
	KTEST_EXPECT(t, hits.probe == &p2);
	unregister_kmmio_probe(&p2);
	KTEST_EXPECT(t, !is_kmmio_active());
	hits = {};
	KTEST_EXPECT_EQ(t, load32(base), id);
	KTEST_EXPECT_EQ(t, hits.pre, 0);
	/* The pages leave the table after two grace periods. */
	synchronize_rcu();
	rcu_barrier();
	synchronize_rcu();
	rcu_barrier();
	u64 seq = ktest_log::seq_now();
	kmmio_cleanup();
	static char log[2048], dict[64];
	ktest_log::since(seq, log, sizeof(log), dict, sizeof(dict));
	KTEST_EXPECT(t, !strstr(log, "kmmio_page_table not empty"));
	iounmap(base);
	iounmap(plain);
}

unsigned int pci_devices(void)
{
	unsigned int n = 0;
	for (struct pci_dev *d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); d;
	     d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))
		n++;
	return n;
}

/* The line after the one at s (or the end). */
const char *next_line(const char *s)
{
	const char *nl = strchr(s, '\n');
	return nl ? nl + 1 : s + strlen(s);
}

bool line_matches(const char *line, const char *prefix, const char *tail)
{
	const char *nl = strchr(line, '\n');
	size_t len = nl ? (size_t)(nl - line) : strlen(line);
	size_t plen = strlen(prefix), tlen = strlen(tail);
	return len >= plen + tlen && !strncmp(line, prefix, plen) && !strncmp(line + len - tlen, tail, tlen);
}

void mmiotrace_tracer_stream(struct ktest *t)
{
	static char buf[16384];
	void *plain = ioremap_nocache(HPET, 0x1000);
	KTEST_ASSERT(t, plain);
	u32 id = readl(plain);

	unsigned int cpus = num_online_cpus();
	KTEST_ASSERT(t, write_tracefs("current_tracer", "mmiotrace") > 0);
	/* Alone while tracing: another CPU's access to a page disarmed for a step would go unseen. */
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1);
	struct file *pipe = open_tracefs("trace_pipe", O_RDONLY | O_NONBLOCK);
	KTEST_ASSERT(t, !IS_ERR(pipe));
	void *base = ioremap_nocache(HPET + 0x10, 0x20);
	KTEST_ASSERT(t, base);
	char *regs = static_cast<char *>(base) - 0x10;
	KTEST_EXPECT_EQ(t, load32(regs), id);
	store32(regs + 4, 0x1234);
	store_imm8(regs + 8);
	test_rax(regs);
	mmiotrace_printk("kt mark %d\n", 7);
	iounmap(base);
	/* Made while tracing and left mapped: purged when the tracer goes. */
	void *left = ioremap_nocache(HPET, 0x10);
	KTEST_EXPECT(t, left);

	drain_pipe(pipe, buf, sizeof(buf));
	const char *l = buf;
	KTEST_EXPECT(t, line_matches(l, "VERSION 20070824", ""));
	l = next_line(l);
	unsigned int devs = 0;
	while (!strncmp(l, "PCIDEV ", 7)) {
		devs++;
		l = next_line(l);
	}
	KTEST_EXPECT_EQ(t, devs, pci_devices());
	char want[96];
	snprintf(want, sizeof(want), " 0x%llx 0x%lx 0x20 0x0 0", (unsigned long long)HPET + 0x10, (unsigned long)base);
	KTEST_EXPECT(t, line_matches(l, "MAP ", want));
	char id_tail[64];
	snprintf(id_tail, sizeof(id_tail), " 0x%llx 0x%x 0x0 0", (unsigned long long)HPET, id);
	l = next_line(l);
	KTEST_EXPECT(t, line_matches(l, "R 4 ", id_tail));
	l = next_line(l);
	snprintf(want, sizeof(want), " 0x%llx 0x1234 0x0 0", (unsigned long long)HPET + 4);
	KTEST_EXPECT(t, line_matches(l, "W 4 ", want));
	l = next_line(l);
	snprintf(want, sizeof(want), " 0x%llx 0xab 0x0 0", (unsigned long long)HPET + 8);
	KTEST_EXPECT(t, line_matches(l, "W 1 ", want));
	l = next_line(l);
	snprintf(want, sizeof(want), " 0x%llx f7,00,01 0x0 0", (unsigned long long)HPET);
	KTEST_EXPECT(t, line_matches(l, "UNKNOWN ", want));
	l = next_line(l);
	if (!line_matches(l, "MARK ", " kt mark 7"))
		pr_info("ktest: mmiotrace stream from the mark on:\n%s\n", l);
	KTEST_EXPECT(t, line_matches(l, "MARK ", " kt mark 7"));
	l = next_line(l);
	KTEST_EXPECT(t, line_matches(l, "UNMAP ", " 0x0 0"));
	l = next_line(l);
	KTEST_EXPECT(t, line_matches(l, "MAP ", " 0x10 0x0 0"));
	fput(pipe);
	ktest_vfs::settle();

	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, write_tracefs("current_tracer", "nop") > 0);
	static char log[2048], dict[64];
	ktest_log::since(seq, log, sizeof(log), dict, sizeof(dict));
	snprintf(want, sizeof(want), "mmiotrace: purging non-iounmapped trace @0x%08lx, size 0x10.", (unsigned long)left);
	KTEST_EXPECT(t, strstr(log, want));
	KTEST_EXPECT(t, strstr(log, "mmiotrace: disabled."));
	KTEST_EXPECT_EQ(t, num_online_cpus(), cpus);
	/* Untraced again: the access just happens. */
	KTEST_EXPECT_EQ(t, readl(left), id);
	KTEST_EXPECT(t, !is_kmmio_active());
	iounmap(left);
	iounmap(plain);
}

} // namespace

KTEST_SUITE(mmiotrace, KTEST_CASE(mmiotrace_kmmio_probes), KTEST_CASE(mmiotrace_tracer_stream));
