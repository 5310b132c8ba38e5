/*
 * Splice internals on a pipe nobody else sees: page batches going into a
 * ring with room for all, some or none of them (every page not placed goes
 * back), single buffers added, the batch arrays grown for big rings, and a
 * drain handing buffers to an actor that stops part way.
 */
#include <varno/pipe_fs_i.h>
#include <varno/splice.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/sched.h>

namespace {

/* An unattached pipe (never locked) with a reader, and pages whose references the test watches. */
struct Fixture {
	struct pipe_inode_info *pipe;
	struct page *pages[4] = {};

	Fixture()
	{
		pipe = alloc_pipe_info();
		if (pipe)
			pipe->readers = 1;
		/* The allocation's reference is the test's own: a page given back drops to it. */
		for (struct page *&p : pages)
			p = alloc_page(GFP_KERNEL);
	}
	~Fixture()
	{
		if (pipe)
			free_pipe_info(pipe);
		for (struct page *p : pages)
			if (p)
				put_page(p);
	}
	bool ok() const
	{
		for (struct page *p : pages)
			if (!p)
				return false;
		return pipe != nullptr;
	}
	/* Occupy n slots with buffers of their own pages. */
	void occupy(unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++) {
			struct pipe_buffer buf = {};
			buf.page = alloc_page(GFP_KERNEL);
			buf.len = 1;
			buf.ops = &default_pipe_buf_ops;
			add_to_pipe(pipe, &buf);
		}
	}
};

void batches_into_the_ring(struct ktest *t)
{
	struct {
		const char *what;
		unsigned int occupied;
		ssize_t ret;
		unsigned int placed;
	} cases[] = {
		{ "room for all", 0, 100 + 200 + 300, 3 },
		{ "room for one", 15, 100, 1 },
		{ "no room", 16, -EAGAIN, 0 },
	};
	for (auto &c : cases) {
		Fixture f;
		KTEST_ASSERT(t, f.ok());
		f.occupy(c.occupied);
		struct partial_page partial[3] = { { 10, 100, 0 }, { 0, 200, 0 }, { 3000, 300, 0 } };
		struct splice_pipe_desc spd = {};
		spd.pages = f.pages;
		spd.partial = partial;
		spd.nr_pages = 3;
		spd.nr_pages_max = 16;
		spd.ops = &default_pipe_buf_ops;
		spd.spd_release = spd_release_page;
		/* The batch owns one reference per page. */
		for (int i = 0; i < 3; i++)
			get_page(f.pages[i]);

		KTEST_EXPECT_EQ(t, splice_to_pipe(f.pipe, &spd), c.ret);
		KTEST_EXPECT_EQ(t, f.pipe->nrbufs, c.occupied + c.placed);
		for (unsigned int i = 0; i < 3; i++) {
			int want = i < c.placed ? 2 : 1;
			if (page_count(f.pages[i]) != want)
				ktest_fail(t, __FILE__, __LINE__, "%s: page %u holds %d references, want %d",
					   c.what, i, page_count(f.pages[i]), want);
		}
		if (c.placed) {
			struct pipe_buffer *b = f.pipe->bufs + ((f.pipe->curbuf + c.occupied) & 15);
			KTEST_EXPECT_EQ(t, b->offset, 10u);
			KTEST_EXPECT_EQ(t, b->len, 100u);
		}
	}
}

void single_buffers(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct pipe_buffer buf = {};
	buf.page = f.pages[0];
	buf.offset = 5;
	buf.len = 42;
	buf.ops = &default_pipe_buf_ops;
	get_page(f.pages[0]);
	KTEST_EXPECT_EQ(t, add_to_pipe(f.pipe, &buf), (ssize_t)42);
	KTEST_EXPECT_EQ(t, page_count(f.pages[0]), 2);

	/* A full ring refuses, and the refused buffer's page goes back. */
	f.occupy(15);
	get_page(f.pages[1]);
	buf.page = f.pages[1];
	KTEST_EXPECT_EQ(t, add_to_pipe(f.pipe, &buf), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, page_count(f.pages[1]), 1);
	KTEST_EXPECT(t, buf.ops == nullptr);
}

void batch_arrays_follow_the_ring(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {};
	spd.pages = pages;
	spd.partial = partial;

	KTEST_EXPECT_EQ(t, splice_grow_spd(f.pipe, &spd), 0);
	KTEST_EXPECT_EQ(t, spd.nr_pages_max, 16u);
	KTEST_EXPECT(t, spd.pages == pages && spd.partial == partial);
	splice_shrink_spd(&spd);

	f.pipe->buffers = 64; /* only the size is read */
	KTEST_EXPECT_EQ(t, splice_grow_spd(f.pipe, &spd), 0);
	f.pipe->buffers = 16;
	KTEST_EXPECT_EQ(t, spd.nr_pages_max, 64u);
	KTEST_EXPECT(t, spd.pages != pages && spd.partial != partial);
	splice_shrink_spd(&spd);
}

/* Takes at most limit bytes in all, then refuses. */
struct Taker {
	static size_t limit, taken;
	static int actor(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd)
	{
		size_t n = sd->len;
		if (taken + n > limit)
			n = limit - taken;
		taken += n;
		return n ? (int)n : -ENOSPC;
	}
};
size_t Taker::limit, Taker::taken;

void drains_stop_where_the_actor_does(struct ktest *t)
{
	struct {
		const char *what;
		size_t want, limit;
		ssize_t ret;
		unsigned int left_bufs, first_len;
	} cases[] = {
		{ "all of it", 300, 1000, 300, 0, 0 },
		{ "the request ends inside a buffer", 150, 1000, 150, 2, 50 },
		{ "the actor stops inside a buffer", 1000, 120, 120, 2, 80 },
		{ "the actor refuses at once", 1000, 0, -ENOSPC, 3, 100 },
	};
	for (auto &c : cases) {
		Fixture f;
		KTEST_ASSERT(t, f.ok());
		for (int i = 0; i < 3; i++) {
			struct pipe_buffer buf = {};
			buf.page = f.pages[i];
			buf.len = 100;
			buf.ops = &default_pipe_buf_ops;
			get_page(f.pages[i]);
			add_to_pipe(f.pipe, &buf);
		}
		/* No writer: an empty pipe is the end of the data. */
		struct splice_desc sd = {};
		sd.total_len = c.want;
		Taker::limit = c.limit;
		Taker::taken = 0;
		ssize_t ret = __splice_from_pipe(f.pipe, &sd, Taker::actor);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, (long)ret, (long)c.ret);
		KTEST_EXPECT_EQ(t, f.pipe->nrbufs, c.left_bufs);
		if (c.left_bufs)
			KTEST_EXPECT_EQ(t, f.pipe->bufs[f.pipe->curbuf].len, c.first_len);
		KTEST_EXPECT_EQ(t, sd.pos, (loff_t)(c.ret > 0 ? c.ret : 0));
	}
}

} // namespace

KTEST_SUITE(fd_splice, KTEST_CASE(batches_into_the_ring), KTEST_CASE(single_buffers),
	    KTEST_CASE(batch_arrays_follow_the_ring), KTEST_CASE(drains_stop_where_the_actor_does));
