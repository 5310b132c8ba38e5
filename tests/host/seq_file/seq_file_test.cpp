/*
 * Sequential files, the read side: whole records however small the reads,
 * buffer growth for records that do not fit, seeks and positioned reads,
 * errors and skips from the producer, the ready-made open forms.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/err.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "seq_file_env.h"
#include "kfile.h"

namespace {

enum class Emit { Puts, Printf, Write, Putc };

/*
 * A producer of numbered text records. Each record is written with one of
 * the output primitives so that every one of them meets the overflow path.
 */
struct Producer {
	std::vector<std::string> records;
	Emit emit = Emit::Puts;
	long fail_show_at = -1;  /* show returns -EIO for this record */
	long skip_at = -1;       /* show returns 1 (skip) for this record */
	long start_err_at = -1;  /* start returns ERR_PTR(-EINVAL) at this position */
	int starts = 0, stops = 0, shows = 0;
	bool started = false;    /* between start and stop */
	bool unbalanced = false; /* a start without stop, or a stop without start */

	std::string all() const
	{
		std::string s;
		for (long i = 0; i < (long)records.size(); i++)
			if (i != skip_at)
				s += records[i];
		return s;
	}
};

Producer *producer(struct seq_file *m) { return static_cast<Producer *>(m->private_); }

void *rec(Producer *p, loff_t pos)
{
	if (pos < 0 || pos >= (loff_t)p->records.size())
		return nullptr;
	return &p->records[pos];
}

void *p_start(struct seq_file *m, loff_t *pos)
{
	Producer *p = producer(m);
	if (p->started)
		p->unbalanced = true;
	p->started = true;
	p->starts++;
	if (*pos == p->start_err_at)
		return ERR_PTR(-EINVAL);
	return rec(p, *pos);
}

void p_stop(struct seq_file *m, void *v)
{
	Producer *p = producer(m);
	if (!p->started)
		p->unbalanced = true;
	p->started = false;
	p->stops++;
}

void *p_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return rec(producer(m), *pos);
}

int p_show(struct seq_file *m, void *v)
{
	Producer *p = producer(m);
	const std::string &s = *static_cast<std::string *>(v);
	long idx = (long)(&s - p->records.data());

	p->shows++;
	if (idx == p->fail_show_at)
		return -EIO;
	switch (p->emit) {
	case Emit::Puts:
		seq_puts(m, s.c_str());
		break;
	case Emit::Printf:
		seq_printf(m, "%s", s.c_str());
		break;
	case Emit::Write:
		seq_write(m, s.data(), s.size());
		break;
	case Emit::Putc:
		for (char c : s)
			seq_putc(m, c);
		break;
	}
	return idx == p->skip_at ? 1 : 0;
}

const struct seq_operations producer_ops = { p_start, p_stop, p_next, p_show };

class SeqFileTest : public ::testing::Test {
protected:
	KFile kf;
	Producer prod;

	void SetUp() override
	{
		for (int i = 0; i < 5; i++)
			prod.records.push_back("record " + std::to_string(i) + " " +
					       std::string(i * 3, 'x') + "\n");
	}
	void open()
	{
		ASSERT_EQ(seq_open(kf.f(), &producer_ops), 0);
		m()->private_ = &prod;
	}
	void TearDown() override
	{
		if (kf.priv())
			seq_release(nullptr, kf.f());
		EXPECT_FALSE(prod.unbalanced);
		EXPECT_EQ(prod.starts, prod.stops);
		EXPECT_EQ(slab_host_live_objects(), 0);
	}
	struct seq_file *m() { return static_cast<struct seq_file *>(kf.priv()); }

	/* Reads to the end in chunks of n bytes. */
	std::string read_all(size_t n)
	{
		std::string out;
		std::vector<char> buf(n);
		for (;;) {
			ssize_t r = seq_read(kf.f(), buf.data(), n, &kf.pos());
			EXPECT_GE(r, 0);
			if (r <= 0)
				return out;
			out.append(buf.data(), (size_t)r);
		}
	}
	std::string read_once(size_t n, loff_t *pos = nullptr)
	{
		std::vector<char> buf(n + 1);
		ssize_t r = seq_read(kf.f(), buf.data(), n, pos ? pos : &kf.pos());
		return r > 0 ? std::string(buf.data(), (size_t)r) : std::string();
	}
};

TEST_F(SeqFileTest, OpenSetsUpTheFile)
{
	kf.mode() = KF_READ | KF_PREAD | KF_PWRITE;
	kf.version() = 77;
	open();
	EXPECT_EQ(m()->file, kf.f());
	EXPECT_EQ(m()->op, &producer_ops);
	EXPECT_EQ(m()->buf, nullptr);
	EXPECT_EQ(kf.version(), 0u);
	/* Positioned writes are refused from now on; positioned reads stay. */
	EXPECT_EQ(kf.mode(), KF_READ | KF_PREAD);
}

TEST_F(SeqFileTest, ChunkedReadsGiveTheSameStream)
{
	for (size_t chunk : { (size_t)1, (size_t)2, (size_t)7, (size_t)13, (size_t)4096,
			      (size_t)100000 }) {
		SCOPED_TRACE(chunk);
		open();
		EXPECT_EQ(read_all(chunk), prod.all());
		EXPECT_EQ(kf.pos(), (loff_t)prod.all().size());
		EXPECT_EQ(m()->read_pos, kf.pos());
		seq_release(nullptr, kf.f());
		kf.reset();
	}
}

TEST_F(SeqFileTest, IndexAdvancesOnlyWhenARecordIsFullyDelivered)
{
	open();
	const size_t first = prod.records[0].size();
	for (size_t i = 1; i < first; i++) {
		read_once(1);
		EXPECT_EQ(m()->index, 0) << i;
	}
	read_once(1);
	EXPECT_EQ(m()->index, 1);
	EXPECT_EQ(m()->count, 0u);
}

TEST_F(SeqFileTest, ZeroByteReadConsumesNothing)
{
	open();
	EXPECT_EQ(read_once(0), "");
	EXPECT_EQ(kf.pos(), 0);
	EXPECT_EQ(read_all(5), prod.all());
}

TEST_F(SeqFileTest, RecordLongerThanAPageArrivesWhole)
{
	const struct {
		size_t len;
		size_t bufsize;
	} cases[] = { { 4095, 4096 }, { 4096, 8192 }, { 5000, 8192 }, { 9000, 16384 },
		      { 20000, 32768 } };
	for (Emit e : { Emit::Puts, Emit::Printf, Emit::Write, Emit::Putc }) {
		for (const auto &c : cases) {
			SCOPED_TRACE(c.len);
			SCOPED_TRACE((int)e);
			prod.emit = e;
			prod.records = { "head\n", std::string(c.len - 1, 'a') + "\n", "tail\n" };
			open();
			/* Read the big one alone after the head. */
			EXPECT_EQ(read_once(5), "head\n");
			std::string big = read_once(c.len);
			ASSERT_EQ(big.size(), c.len);
			EXPECT_EQ(big, prod.records[1]);
			EXPECT_EQ(m()->size, c.bufsize);
			EXPECT_EQ(read_all(64), "tail\n");
			seq_release(nullptr, kf.f());
			kf.reset();
		}
	}
}

TEST_F(SeqFileTest, OverflowRetryDropsTheCutRecordInSmallReads)
{
	/* A 1-byte reader of a record that needs two buffer doublings. */
	prod.records = { std::string(10000, 'b') + "\n", "end\n" };
	open();
	EXPECT_EQ(read_all(1), prod.all());
}

TEST_F(SeqFileTest, SkippedRecordsContributeNothing)
{
	for (long skip : { 0L, 2L, 4L }) {
		SCOPED_TRACE(skip);
		prod.skip_at = skip;
		open();
		EXPECT_EQ(read_all(3), prod.all());
		seq_release(nullptr, kf.f());
		kf.reset();
		open();
		EXPECT_EQ(read_all(100000), prod.all());
		seq_release(nullptr, kf.f());
		kf.reset();
	}
}

TEST_F(SeqFileTest, ProducerErrorsOnlyWhenNothingWasCopied)
{
	const struct {
		long fail_show_at, start_err_at;
		size_t first_read;
		ssize_t want;
	} cases[] = {
		/* An error on the first record of a read is the read's result. */
		{ 0, -1, 100, -EIO },
		{ -1, 0, 100, -EINVAL },
		/* After something was copied the bytes are the result. */
		{ 2, -1, 100000, 0 },
	};
	for (const auto &c : cases) {
		prod.fail_show_at = c.fail_show_at;
		prod.start_err_at = c.start_err_at;
		open();
		std::vector<char> buf(c.first_read);
		ssize_t r = seq_read(kf.f(), buf.data(), c.first_read, &kf.pos());
		if (c.want < 0) {
			EXPECT_EQ(r, c.want);
			EXPECT_EQ(kf.pos(), 0);
			EXPECT_EQ(m()->count, 0u);
		} else {
			/* Records 0 and 1, then the failing one ends the fill. */
			EXPECT_EQ(r, (ssize_t)(prod.records[0].size() + prod.records[1].size()));
			/* The next read starts at the failing record and reports it. */
			EXPECT_EQ(seq_read(kf.f(), buf.data(), c.first_read, &kf.pos()), -EIO);
		}
		seq_release(nullptr, kf.f());
		kf.reset();
	}
}

TEST_F(SeqFileTest, SeeksAndPositionedReadsReplayToTheOffset)
{
	open();
	const std::string all = prod.all();
	const size_t r0 = prod.records[0].size(), r1 = prod.records[1].size();
	const struct {
		loff_t offset;
		size_t n;
	} cases[] = {
		{ 0, 5 },
		{ 3, 4 },                         /* inside the first record */
		{ (loff_t)r0, 6 },                /* a record boundary */
		{ (loff_t)(r0 + r1 - 1), 3 },     /* the last byte of a record, across */
		{ (loff_t)all.size() - 2, 10 },   /* to the end */
		{ 1, 1000 },                      /* back again */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		/* Through lseek, then a read at the file position. */
		EXPECT_EQ(seq_lseek(kf.f(), c.offset, 0), c.offset);
		EXPECT_EQ(kf.pos(), c.offset);
		EXPECT_EQ(read_once(c.n), all.substr((size_t)c.offset, c.n));
		/* As a positioned read at the same offset. */
		loff_t pos = c.offset;
		EXPECT_EQ(read_once(c.n, &pos), all.substr((size_t)c.offset, c.n));
		EXPECT_EQ(pos, c.offset + (loff_t)all.substr((size_t)c.offset, c.n).size());
	}
	/* Beyond the end: end of file. */
	loff_t far = (loff_t)all.size() + 100;
	EXPECT_EQ(read_once(10, &far), "");
	EXPECT_EQ(seq_lseek(kf.f(), (loff_t)all.size() + 5, 0), (loff_t)all.size() + 5);
	EXPECT_EQ(read_once(10), "");
}

TEST_F(SeqFileTest, LseekWhenceAndRangeChecks)
{
	open();
	EXPECT_EQ(read_once(4), prod.all().substr(0, 4));
	const struct {
		loff_t offset;
		int whence;
		loff_t want;
	} cases[] = {
		{ 0, 2, -EINVAL },              /* relative to the end: not supported */
		{ -1, 0, -EINVAL },
		{ -5, 1, -EINVAL },             /* before the start */
		{ 3, 1, 7 },                    /* relative to 4 */
		{ 0x7fffffffffffffffLL, 1, -EINVAL }, /* the sum overflows */
		{ 2, 0, 2 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.offset);
		loff_t before = kf.pos();
		loff_t r = seq_lseek(kf.f(), c.offset, c.whence);
		EXPECT_EQ(r, c.want);
		EXPECT_EQ(kf.pos(), r < 0 ? before : r);
	}
	EXPECT_EQ(read_once(3), prod.all().substr(2, 3));
}

TEST_F(SeqFileTest, SeekToTheCurrentPositionDoesNotReplay)
{
	open();
	read_once(10);
	int starts = prod.starts;
	EXPECT_EQ(seq_lseek(kf.f(), 10, 0), 10);
	EXPECT_EQ(seq_lseek(kf.f(), 0, 1), 10);
	EXPECT_EQ(prod.starts, starts);
	EXPECT_EQ(read_all(7), prod.all().substr(10));
}

TEST_F(SeqFileTest, SeekIntoAnOversizedRecordGrowsTheBuffer)
{
	prod.records = { "a\n", std::string(6000, 'c') + "\n", "z\n" };
	open();
	EXPECT_EQ(seq_lseek(kf.f(), 5, 0), 5);
	EXPECT_EQ(m()->size, 8192u);
	EXPECT_EQ(read_all(100), prod.all().substr(5));
}

TEST_F(SeqFileTest, FailedReplayResetsThePosition)
{
	open();
	read_once(3);
	prod.fail_show_at = 1;
	EXPECT_EQ(seq_lseek(kf.f(), prod.records[0].size() + 2, 0), -EIO);
	EXPECT_EQ(kf.pos(), 0);
	EXPECT_EQ(m()->read_pos, 0);
	EXPECT_EQ(m()->index, 0);
	prod.fail_show_at = -1;
	EXPECT_EQ(read_all(8), prod.all());
}

TEST_F(SeqFileTest, VersionTravelsThroughTheFile)
{
	open();
	kf.version() = 42;
	read_once(3);
	EXPECT_EQ(kf.version(), 42u);
	/* A replay restarts the producer's hint. */
	loff_t pos = 1;
	read_once(3, &pos);
	EXPECT_EQ(kf.version(), 0u);
}

TEST_F(SeqFileTest, AllocationFailuresLeaveAUsableFile)
{
	{
		SlabHostFailAfter fail(0);
		KFile f;
		EXPECT_EQ(seq_open(f.f(), &producer_ops), -ENOMEM);
		EXPECT_EQ(f.priv(), nullptr);
	}
	open();
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(read_once(10), "");
		EXPECT_EQ(seq_read(kf.f(), nullptr, 10, &kf.pos()), -ENOMEM);
	}
	EXPECT_EQ(read_all(10), prod.all());
	seq_release(nullptr, kf.f());
	kf.reset();

	/* The doubled buffer for a big record cannot be had. */
	prod.records = { std::string(5000, 'd') + "\n" };
	open();
	{
		SlabHostFailAfter fail(1);
		char buf[16];
		EXPECT_EQ(seq_read(kf.f(), buf, sizeof(buf), &kf.pos()), -ENOMEM);
	}
	EXPECT_EQ(read_all(10000), prod.all());
}

TEST_F(SeqFileTest, CopyFaultsReportOrShortenAndLoseNothing)
{
	open();
	std::vector<char> buf(4096);
	{
		SeqUserFault fault(buf.data(), buf.size());
		EXPECT_EQ(seq_read(kf.f(), buf.data(), 100, &kf.pos()), -EFAULT);
	}
	EXPECT_EQ(kf.pos(), 0);
	/*
	 * Deliver part of the first record, then fault while copying the
	 * records filled after it: the flushed bytes are the result and the
	 * stream goes on without a repeated or missing record.
	 */
	EXPECT_EQ(read_once(3), prod.all().substr(0, 3));
	const size_t rest0 = prod.records[0].size() - 3;
	{
		SeqUserFault fault(buf.data() + rest0, buf.size() - rest0);
		EXPECT_EQ(seq_read(kf.f(), buf.data(), 1000, &kf.pos()), (ssize_t)rest0);
	}
	EXPECT_EQ(read_all(1000), prod.all().substr(3 + rest0));
}

int one_show(struct seq_file *m, void *v)
{
	auto *calls = static_cast<int *>(m->private_);
	++*calls;
	EXPECT_EQ(v, SEQ_START_TOKEN);
	seq_printf(m, "single %d\n", *calls);
	return 0;
}

TEST(SeqFileSingle, OneRecordFromOneShow)
{
	int calls = 0;
	KFile kf;

	ASSERT_EQ(single_open(kf.f(), one_show, &calls), 0);
	char buf[64];
	ssize_t r = seq_read(kf.f(), buf, sizeof(buf), &kf.pos());
	ASSERT_GT(r, 0);
	EXPECT_EQ(std::string(buf, (size_t)r), "single 1\n");
	EXPECT_EQ(seq_read(kf.f(), buf, sizeof(buf), &kf.pos()), 0);
	EXPECT_EQ(calls, 1);
	/* Back to the start: the one record is produced again. */
	EXPECT_EQ(seq_lseek(kf.f(), 0, 0), 0);
	r = seq_read(kf.f(), buf, sizeof(buf), &kf.pos());
	EXPECT_EQ(std::string(buf, (size_t)r), "single 2\n");
	EXPECT_EQ(single_release(nullptr, kf.f()), 0);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

/* One record written a byte at a time that outgrows the page: formatted again, never cut. */
int big_show(struct seq_file *m, void *v)
{
	++*static_cast<int *>(m->private_);
	for (int i = 0; i < 6000; i++)
		seq_putc(m, (char)('a' + i % 26));
	return 0;
}

TEST(SeqFileSingle, OverflowingShowIsRetriedWhole)
{
	int calls = 0;
	KFile kf;
	std::string want, got;

	for (int i = 0; i < 6000; i++)
		want += (char)('a' + i % 26);
	ASSERT_EQ(single_open(kf.f(), big_show, &calls), 0);
	char buf[1000];
	ssize_t r;
	while ((r = seq_read(kf.f(), buf, sizeof(buf), &kf.pos())) > 0)
		got.append(buf, (size_t)r);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(got, want);
	/* Once at a page, once at two pages; later reads flush the kept text. */
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(static_cast<struct seq_file *>(kf.priv())->size, 8192u);
	EXPECT_EQ(single_release(nullptr, kf.f()), 0);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(SeqFileSingle, SizedBufferIsUsedAsGiven)
{
	const struct {
		size_t size, want;
	} cases[] = { { 100, 100 }, { 8192, 8192 }, { 0, 4096 } };
	for (const auto &c : cases) {
		int calls = 0;
		KFile kf;

		ASSERT_EQ(single_open_size(kf.f(), one_show, &calls, c.size), 0);
		char buf[64];
		ssize_t r = seq_read(kf.f(), buf, sizeof(buf), &kf.pos());
		EXPECT_EQ(std::string(buf, r > 0 ? (size_t)r : 0), "single 1\n");
		EXPECT_EQ(static_cast<struct seq_file *>(kf.priv())->size, c.want);
		EXPECT_EQ(single_release(nullptr, kf.f()), 0);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);

	for (long n : { 0L, 1L, 2L }) {
		SlabHostFailAfter fail(n);
		KFile kf;
		EXPECT_EQ(single_open_size(kf.f(), one_show, nullptr, 8192), -ENOMEM) << n;
		EXPECT_EQ(kf.priv(), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(SeqFilePrivate, ZeroedStateFreedOnRelease)
{
	KFile kf;
	ASSERT_EQ(seq_open_private(kf.f(), &producer_ops, 64), 0);
	auto *m = static_cast<struct seq_file *>(kf.priv());
	ASSERT_NE(m->private_, nullptr);
	EXPECT_EQ(std::string(64, '\0'), std::string(static_cast<char *>(m->private_), 64));
	EXPECT_EQ(seq_release_private(nullptr, kf.f()), 0);
	EXPECT_EQ(slab_host_live_objects(), 0);

	for (long n : { 0L, 1L }) {
		SlabHostFailAfter fail(n);
		KFile f;
		EXPECT_EQ(seq_open_private(f.f(), &producer_ops, 64), -ENOMEM);
		EXPECT_EQ(__seq_open_private(f.f(), &producer_ops, 64), nullptr);
		EXPECT_EQ(f.priv(), nullptr);
	}
	EXPECT_EQ(slab_host_live_objects(), 0);
}

} // namespace

namespace {

int net_show(struct seq_file *m, void *v)
{
	seq_printf(m, "net %d\n", atomic_read(&seq_file_single_net(m)->count));
	return 0;
}

struct NetFixture : ::testing::Test {
	struct net net = {};

	void SetUp() override
	{
		atomic_set(&net.count, 1);
		seq_test_proc_net = &net;
		seq_test_freed_net = nullptr;
	}
	void TearDown() override
	{
		seq_test_proc_net = nullptr;
		EXPECT_EQ(slab_host_live_objects(), 0);
	}
};

struct NetPriv {
	struct seq_net_private hdr;
	long more[4];
};

TEST_F(NetFixture, OpenHoldsTheNamespace)
{
	KFile kf;
	ASSERT_EQ(seq_open_net(nullptr, kf.f(), &producer_ops, sizeof(NetPriv)), 0);
	auto *m = static_cast<struct seq_file *>(kf.priv());
	EXPECT_EQ(seq_file_net(m), &net);
	EXPECT_EQ(atomic_read(&net.count), 2);
	auto *priv = static_cast<NetPriv *>(m->private_);
	for (long v : priv->more)
		EXPECT_EQ(v, 0);

	/* The namespace's own reference goes first; the file's is the last. */
	atomic_dec(&net.count);
	EXPECT_EQ(seq_release_net(nullptr, kf.f()), 0);
	EXPECT_EQ(atomic_read(&net.count), 0);
	EXPECT_EQ(seq_test_freed_net, &net);
}

TEST_F(NetFixture, SingleOpenPassesTheNamespaceToShow)
{
	KFile kf;
	ASSERT_EQ(single_open_net(nullptr, kf.f(), net_show), 0);
	char buf[32];
	ssize_t r = seq_read(kf.f(), buf, sizeof(buf), &kf.pos());
	EXPECT_EQ(std::string(buf, r > 0 ? (size_t)r : 0), "net 2\n");
	EXPECT_EQ(single_release_net(nullptr, kf.f()), 0);
	EXPECT_EQ(atomic_read(&net.count), 1);
	EXPECT_EQ(seq_test_freed_net, nullptr);
}

TEST_F(NetFixture, DyingNamespaceOrNoMemory)
{
	const struct {
		int count;
		long fail_after; /* -1: no allocation failure */
		int want;
	} cases[] = {
		{ 0, -1, -ENXIO },  /* being torn down: no reference is taken */
		{ 1, 0, -ENOMEM },  /* the private state */
		{ 1, 1, -ENOMEM },  /* the sequential file */
	};
	for (const auto &c : cases) {
		atomic_set(&net.count, c.count);
		KFile kf;
		{
			SlabHostFailAfter fail(c.fail_after);
			EXPECT_EQ(seq_open_net(nullptr, kf.f(), &producer_ops, sizeof(NetPriv)), c.want);
		}
		EXPECT_EQ(atomic_read(&net.count), c.count);
		EXPECT_EQ(kf.priv(), nullptr);

		KFile ks;
		{
			SlabHostFailAfter fail(c.fail_after);
			EXPECT_EQ(single_open_net(nullptr, ks.f(), net_show), c.want);
		}
		EXPECT_EQ(atomic_read(&net.count), c.count);
	}
	EXPECT_EQ(seq_test_freed_net, nullptr);
}

} // namespace
