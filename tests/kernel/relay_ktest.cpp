/*
 * Relay channels: per-processor buffers written on each online processor
 * (from a cross-processor call, so each writes its own buffer), the
 * sub-buffer switch callback, reads in write order without padding, the
 * no-overwrite mode (records dropped while the ring is full, writing again
 * once a sub-buffer is consumed) and an overwriting owner whose lapped
 * reader skips ahead, records too big for a sub-buffer, the argument
 * checks, mapping length and faults, splicing (and non-blocking splice of
 * an empty buffer), the buffer of a processor brought online, and a file
 * that outlives its closed channel, as do pages spliced into a pipe.
 *
 * The owner's files are tracefs files (any file system with real inodes
 * will do; the buffer is the inode's private data).
 */
#include <varno/ktest.h>
#include <varno/relay.h>
#include <varno/tracefs.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/path.h>
#include <varno/pipe_fs_i.h>
#include <varno/poll.h>
#include <varno/smp.h>
#include <varno/splice.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/tracefs/internal.h"

namespace {

using ktest_user::KernelAccess;

constexpr int MAX_TEST_CPUS = 4;

struct dentry *test_dir;
int switches[NR_CPUS];

int counting_subbuf_start(struct rchan_buf *buf, void *subbuf, void *prev, size_t prev_padding)
{
	switches[buf->cpu]++;
	return !relay_buf_full(buf);
}

/* Overwrites unread data: the ring keeps the newest records. */
int overwriting_subbuf_start(struct rchan_buf *buf, void *subbuf, void *prev, size_t prev_padding)
{
	return 1;
}

struct dentry *create_file(const char *name, struct dentry *parent, umode_t mode,
			   struct rchan_buf *buf, int *is_global)
{
	/* Asked without a name only whether the channel is global. */
	if (!name)
		return nullptr;
	return tracefs_create_file(name, mode, parent, buf, &relay_file_operations);
}

int remove_file(struct dentry *dentry)
{
	tracefs_remove(dentry);
	return 0;
}

const struct rchan_callbacks counting_cb = {
	.subbuf_start = counting_subbuf_start,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

const struct rchan_callbacks overwrite_cb = {
	.subbuf_start = overwriting_subbuf_start,
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

/* Only create_buf_file: the other entries take their defaults. */
const struct rchan_callbacks files_only_cb = {
	.create_buf_file = create_file,
	.remove_buf_file = remove_file,
};

struct file *open_buf(struct rchan *chan, unsigned int cpu)
{
	struct rchan_buf *buf = *per_cpu_ptr(chan->buf, cpu);
	struct path p = { tracefs_mount, buf->dentry };

	return dentry_open(&p, O_RDONLY, current_cred());
}

ssize_t read_all(struct file *f, char *out, size_t len)
{
	KernelAccess ka;
	return f->f_op->read(f, out, len, &f->f_pos);
}

struct write_job {
	struct rchan *chan;
	int records;
	size_t len;
};

/* On the target processor, interrupts off: records "<cpu>:<n>" padded with dots. */
void write_records(void *arg)
{
	auto *job = static_cast<struct write_job *>(arg);
	char rec[128];

	for (int n = 0; n < job->records; n++) {
		memset(rec, '.', job->len);
		int k = snprintf(rec, sizeof(rec), "%d:%d", smp_processor_id(), n);
		rec[k] = '.';
		relay_write(job->chan, rec, job->len);
	}
}

/* The records of one processor as they must come back. */
void expected_records(char *out, unsigned int cpu, int from, int to, size_t len)
{
	for (int n = from; n < to; n++, out += len) {
		memset(out, '.', len);
		int k = snprintf(out, len, "%u:%d", cpu, n);
		out[k] = '.';
	}
	*out = 0;
}

bool setup_dir(void)
{
	if (!test_dir)
		test_dir = tracefs_create_dir("relay_kt", nullptr);
	return test_dir;
}

/* Arguments the channel cannot take. */
void open_arguments(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, relay_open("x", nullptr, 4096, 0, nullptr, nullptr), nullptr);
	KTEST_EXPECT_EQ(t, relay_open("x", nullptr, 0, 4, nullptr, nullptr), nullptr);
	KTEST_EXPECT_EQ(t, relay_open("x", nullptr, 65536, 65536, nullptr, nullptr), nullptr);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(nullptr, "x", nullptr), -EINVAL);

	/* Opened without a name, the files come later, once. */
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open(nullptr, nullptr, 100, 3, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	KTEST_EXPECT_EQ(t, chan->version, 7u);
	KTEST_EXPECT_EQ(t, chan->alloc_size, (size_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, nullptr, test_dir), -EINVAL);
	/* Bytes written before the files exist become their size. */
	struct write_job job = { chan, 4, 40 };
	smp_call_function_single(0, write_records, &job, 1);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, "late", test_dir), 0);
	KTEST_EXPECT_EQ(t, relay_late_setup_files(chan, "again", test_dir), -EEXIST);
	struct rchan_buf *buf0 = *per_cpu_ptr(chan->buf, 0);
	KTEST_ASSERT(t, buf0->dentry);
	KTEST_EXPECT_STREQ(t, (const char *)buf0->dentry->d_name.name, "late0");
	KTEST_EXPECT_EQ(t, d_inode(buf0->dentry)->i_size, 80);

	/* The mapping must cover the whole buffer. */
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct vm_area_struct vma = {};
	vma.vm_start = 0x10000000;
	vma.vm_end = vma.vm_start + 2 * PAGE_SIZE;
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &vma), -EINVAL);

	/* Nothing produced since the reset: a non-blocking splice has nothing to give. */
	relay_reset(chan);
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KTEST_ASSERT(t, pipe);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->splice_read(f, &pos, pipe, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
	KTEST_EXPECT_EQ(t, f->f_op->splice_read(f, &pos, pipe, 4096, 0), 0);
	/* Data there but the pipe full: the pipe's -EAGAIN, not 0 (end of data); nothing taken. */
	job.records = 1;
	smp_call_function_single(0, write_records, &job, 1);
	relay_flush(chan);
	KTEST_EXPECT_EQ(t, buf0->subbufs_produced, 1ul);
	pipe->readers = 1;
	pipe->nrbufs = pipe->buffers;
	KTEST_EXPECT_EQ(t, f->f_op->splice_read(f, &pos, pipe, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
	KTEST_EXPECT_EQ(t, pos, 0LL);
	KTEST_EXPECT_EQ(t, buf0->subbufs_consumed, 0ul);
	pipe->nrbufs = 0;
	pipe->readers = 0;
	free_pipe_info(pipe);
	fput(f);
	relay_close(chan);
	ktest_vfs::settle();
}

/* Every online processor (up to four) writes its own buffer; each reads back in order. */
void per_cpu_writes(struct ktest *t)
{
	KTEST_ASSERT(t, setup_dir());
	memset(switches, 0, sizeof(switches));
	/* 20-byte records, three to a 64-byte sub-buffer: 4 bytes of padding each. */
	struct rchan *chan = relay_open("cpu", test_dir, 64, 8, &counting_cb, nullptr);
	KTEST_ASSERT(t, chan);
	unsigned int cpu;
	int cpus = 0;

	for_each_online_cpu(cpu) {
		if (cpus++ == MAX_TEST_CPUS)
			break;
		struct write_job job = { chan, 10, 20 };
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, write_records, &job, 1), 0);
	}
	relay_flush(chan);

	cpus = 0;
	for_each_online_cpu(cpu) {
		if (cpus++ == MAX_TEST_CPUS)
			break;
		static char got[512], want[512];
		struct rchan_buf *buf = *per_cpu_ptr(chan->buf, cpu);
		KTEST_EXPECT_EQ(t, buf->subbufs_produced, 4ul);
		KTEST_EXPECT_EQ(t, buf->padding[0], 4ul);
		KTEST_EXPECT_EQ(t, buf->padding[3], 44ul);
		/* The reset's call, three switches for records 3, 6 and 9, the flush. */
		KTEST_EXPECT_EQ(t, switches[cpu], 5);
		KTEST_EXPECT_EQ(t, d_inode(buf->dentry)->i_size, 200);

		struct file *f = open_buf(chan, cpu);
		KTEST_ASSERT(t, !IS_ERR(f));
		memset(got, 0, sizeof(got));
		KTEST_EXPECT_EQ(t, read_all(f, got, sizeof(got) - 1), 200);
		expected_records(want, cpu, 0, 10, 20);
		KTEST_EXPECT_STREQ(t, got, want);
		/* All consumed: nothing more until the next write. */
		KTEST_EXPECT_EQ(t, read_all(f, got, sizeof(got) - 1), 0);
		KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 4ul);
		fput(f);
	}
	relay_close(chan);
	ktest_vfs::settle();
}

/* The default start callback never overwrites; consuming one sub-buffer lets writing resume. */
void no_overwrite(struct ktest *t)
{
	static char got[256], want[256];
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("full", test_dir, 32, 2, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	struct rchan_buf *buf = *per_cpu_ptr(chan->buf, 0);
	/* Records 0-3 fill both sub-buffers; record 4 is dropped. */
	struct write_job job = { chan, 5, 16 };
	smp_call_function_single(0, write_records, &job, 1);
	KTEST_EXPECT_EQ(t, relay_buf_full(buf), 1);
	KTEST_EXPECT_EQ(t, buf->offset, 33ul);

	/* Out-of-range consumption is ignored. */
	relay_subbufs_consumed(chan, 0, 3);
	relay_subbufs_consumed(chan, NR_CPUS, 1);
	relay_subbufs_consumed(nullptr, 0, 1);
	KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 0ul);
	relay_subbufs_consumed(chan, 0, 1);
	KTEST_EXPECT_EQ(t, relay_buf_full(buf), 0);

	/* The next record starts the freed sub-buffer: 0-1 are gone, 2-3 then it. */
	job.records = 1;
	smp_call_function_single(0, write_records, &job, 1);
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	memset(got, 0, sizeof(got));
	KTEST_EXPECT_EQ(t, read_all(f, got, sizeof(got) - 1), 48);
	expected_records(want, 0, 2, 4, 16);
	expected_records(want + 32, 0, 0, 1, 16);
	KTEST_EXPECT_STREQ(t, got, want);
	fput(f);
	relay_close(chan);
	ktest_vfs::settle();
}

/* An owner that overwrites: the lapped reader skips to the oldest whole sub-buffer. */
void overwrite(struct ktest *t)
{
	static char got[256], want[256];
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("ring", test_dir, 32, 2, &overwrite_cb, nullptr);
	KTEST_ASSERT(t, chan);
	/* Records 0-7 go round the ring twice; 4 and 5 sit in the older sub-buffer. */
	struct write_job job = { chan, 8, 16 };
	smp_call_function_single(0, write_records, &job, 1);
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	memset(got, 0, sizeof(got));
	KTEST_EXPECT_EQ(t, read_all(f, got, sizeof(got) - 1), 64);
	expected_records(want, 0, 4, 8, 16);
	KTEST_EXPECT_STREQ(t, got, want);
	fput(f);
	relay_close(chan);
	ktest_vfs::settle();
}

/* A record larger than a sub-buffer is dropped and reported at close. */
void too_big(struct ktest *t)
{
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("big", test_dir, 64, 2, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	struct rchan_buf *buf = *per_cpu_ptr(chan->buf, 0);
	struct write_job job = { chan, 1, 16 };
	smp_call_function_single(0, write_records, &job, 1);
	job.len = 100;
	smp_call_function_single(0, write_records, &job, 1);
	KTEST_EXPECT_EQ(t, chan->last_toobig, 100ul);
	KTEST_EXPECT_EQ(t, buf->offset, 16ul);
	KTEST_EXPECT_EQ(t, buf->subbufs_produced, 0ul);
	relay_close(chan);
	ktest_vfs::settle();
}

/* Splicing hands over a sub-buffer's pages up to its padding; their release consumes it. */
void splice_and_map(struct ktest *t)
{
	static char want[128];
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("spl", test_dir, 64, 4, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	struct rchan_buf *buf = *per_cpu_ptr(chan->buf, 0);
	/* Three 20-byte records fill the first sub-buffer but 4 bytes; the fourth starts the next. */
	struct write_job job = { chan, 4, 20 };
	smp_call_function_single(0, write_records, &job, 1);
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct pipe_inode_info *pipe = alloc_pipe_info();
	KTEST_ASSERT(t, pipe);
	pipe->readers = 1; /* a read end is open */
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->splice_read(f, &pos, pipe, 4096, 0), 60);
	KTEST_EXPECT_EQ(t, pos, 64); /* past the padding */
	KTEST_ASSERT(t, pipe->nrbufs == 1);
	struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
	KTEST_EXPECT_EQ(t, pb->len, 60u);
	expected_records(want, 0, 0, 3, 20);
	KTEST_EXPECT_EQ(t, memcmp(static_cast<char *>(page_address(pb->page)) + pb->offset, want, 60), 0);
	KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 0ul);
	free_pipe_info(pipe);
	KTEST_EXPECT_EQ(t, buf->subbufs_consumed, 1ul);

	/* The mapping's faults: the buffer's pages, nothing past them. */
	struct vm_area_struct vma = {};
	vma.vm_start = 0x10000000;
	vma.vm_end = vma.vm_start + PAGE_SIZE;
	vma.vm_file = f;
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &vma), 0);
	KTEST_EXPECT(t, vma.vm_flags & VM_DONTEXPAND);
	struct vm_fault vmf = {};
	KTEST_EXPECT_EQ(t, vma.vm_ops->fault(&vma, &vmf), 0);
	KTEST_EXPECT_EQ(t, vmf.page, buf->page_array[0]);
	put_page(vmf.page);
	vmf.pgoff = 1;
	KTEST_EXPECT_EQ(t, vma.vm_ops->fault(&vma, &vmf), VM_FAULT_SIGBUS);
	vma.vm_ops->close(&vma);
	vma.vm_private_data = nullptr;
	KTEST_EXPECT_EQ(t, vma.vm_ops->fault(&vma, &vmf), VM_FAULT_OOM);
	fput(f);
	relay_close(chan);
	ktest_vfs::settle();
}

/* A processor that comes online gets its buffer and file from the hotplug step. */
void hotplug_buffer(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	KTEST_ASSERT(t, setup_dir());
	unsigned int victim = 0, cpu;
	for_each_online_cpu(cpu)
		victim = cpu;
	KTEST_ASSERT(t, cpu_down(victim) == 0);
	struct rchan *chan = relay_open("hp", test_dir, 64, 2, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(chan->buf, victim), nullptr);
	KTEST_ASSERT(t, cpu_up(victim) == 0);
	struct rchan_buf *buf = *per_cpu_ptr(chan->buf, victim);
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, buf->cpu, victim);
	char name[16];
	snprintf(name, sizeof(name), "hp%u", victim);
	KTEST_ASSERT(t, buf->dentry);
	KTEST_EXPECT_STREQ(t, (const char *)buf->dentry->d_name.name, name);
	/* It takes records like the others. */
	struct write_job job = { chan, 2, 16 };
	KTEST_EXPECT_EQ(t, smp_call_function_single((int)victim, write_records, &job, 1), 0);
	KTEST_EXPECT_EQ(t, buf->offset, 32ul);
	relay_close(chan);
	ktest_vfs::settle();
}

/* A buffer outlives its channel while its file is open. */
void close_while_open(struct ktest *t)
{
	static char got[64], want[64];
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("keep", test_dir, 64, 2, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	struct write_job job = { chan, 2, 16 };
	smp_call_function_single(0, write_records, &job, 1);
	relay_flush(chan);
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct rchan_buf *buf = static_cast<struct rchan_buf *>(f->private_data);
	KTEST_EXPECT_EQ(t, kref_read(&buf->kref), 2u);
	KTEST_EXPECT(t, f->f_op->poll(f, nullptr) & POLLIN);
	/* The channel's files go, the buffer stays with the open file. */
	relay_close(chan);
	KTEST_EXPECT_EQ(t, kref_read(&buf->kref), 1u);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (unsigned int)POLLERR);
	memset(got, 0, sizeof(got));
	KTEST_EXPECT_EQ(t, read_all(f, got, sizeof(got) - 1), 32);
	expected_records(want, 0, 0, 2, 16);
	KTEST_EXPECT_STREQ(t, got, want);
	fput(f);
	ktest_vfs::settle();
}

/*
 * Pages spliced into a pipe keep their buffer: the channel closed and the
 * file released, the pipe still reads the records from pages that are not
 * freed (an extra reference of the test's own shows whether the buffer let
 * go of its page), and releasing the pipe frees the buffer.
 */
void spliced_pages_outlive_close(struct ktest *t)
{
	static char want[64];
	KTEST_ASSERT(t, setup_dir());
	struct rchan *chan = relay_open("held", test_dir, 64, 2, &files_only_cb, nullptr);
	KTEST_ASSERT(t, chan);
	struct write_job job = { chan, 2, 16 };
	smp_call_function_single(0, write_records, &job, 1);
	relay_flush(chan);
	struct file *f = open_buf(chan, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct pipe_inode_info *pipe = alloc_pipe_info();
	KTEST_ASSERT(t, pipe);
	pipe->readers = 1;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->splice_read(f, &pos, pipe, 4096, 0), 32);
	KTEST_ASSERT(t, pipe->nrbufs == 1);
	struct pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
	struct page *page = pb->page;
	get_page(page);
	const int held = page_count(page);

	fput(f);
	relay_close(chan);
	ktest_vfs::settle();
	const bool kept = page_count(page) == held;
	KTEST_EXPECT(t, kept);
	expected_records(want, 0, 0, 2, 16);
	KTEST_EXPECT_EQ(t, memcmp(static_cast<char *>(page_address(page)) + pb->offset, want, 32), 0);
	/* Without the buffer's reference the release would touch a freed buffer: leave it then. */
	if (kept) {
		free_pipe_info(pipe);
		KTEST_EXPECT_EQ(t, page_count(page), held - 1);
	}
	put_page(page);
}

} // namespace

KTEST_SUITE(relay, KTEST_CASE(open_arguments), KTEST_CASE(per_cpu_writes), KTEST_CASE(no_overwrite),
	    KTEST_CASE(overwrite), KTEST_CASE(too_big), KTEST_CASE(splice_and_map),
	    KTEST_CASE(hotplug_buffer), KTEST_CASE(close_while_open), KTEST_CASE(spliced_pages_outlive_close));
