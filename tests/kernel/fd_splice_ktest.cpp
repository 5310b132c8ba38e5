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
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>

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

void only_gifts_are_stolen(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ok());
	struct {
		const char *what;
		unsigned int flags;
		bool extra_ref;
		int ret;
	} cases[] = {
		{ "a gift held only by the pipe", PIPE_BUF_FLAG_GIFT, false, 0 },
		{ "a gift someone else holds too", PIPE_BUF_FLAG_GIFT, true, 1 },
		{ "a page that was not given", 0, false, 1 },
	};
	for (unsigned int i = 0; i < 3; i++) {
		auto &c = cases[i];
		struct pipe_buffer buf = {};
		buf.page = f.pages[i];
		buf.len = 10;
		buf.flags = c.flags;
		buf.ops = &user_page_pipe_buf_ops;
		if (c.extra_ref)
			get_page(f.pages[i]);
		int ret = pipe_buf_steal(f.pipe, &buf);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: steal gave %d, want %d", c.what, ret, c.ret);
		if (ret == 0) {
			KTEST_EXPECT(t, PageLocked(f.pages[i]));
			KTEST_EXPECT(t, buf.flags & PIPE_BUF_FLAG_LRU);
			unlock_page(f.pages[i]);
		}
		if (c.extra_ref)
			put_page(f.pages[i]);
	}
}

/* Both ends of two pipes as descriptors of this thread, for the calls that take descriptors. */
struct TwoPipes {
	struct file *a[2] = {}, *b[2] = {};
	int fa[2] = { -1, -1 }, fb[2] = { -1, -1 };

	TwoPipes()
	{
		if (create_pipe_files(a, 0) || create_pipe_files(b, 0))
			return;
		for (int i = 0; i < 2; i++) {
			fa[i] = get_unused_fd_flags(0);
			fd_install((unsigned int)fa[i], a[i]);
			fb[i] = get_unused_fd_flags(0);
			fd_install((unsigned int)fb[i], b[i]);
		}
	}
	~TwoPipes()
	{
		for (int i = 0; i < 2; i++) {
			if (fa[i] >= 0)
				sys_close((unsigned int)fa[i]);
			if (fb[i] >= 0)
				sys_close((unsigned int)fb[i]);
		}
		flush_delayed_fput();
	}
	bool ok() const { return fa[1] >= 0 && fb[1] >= 0; }
};

void tee_and_moves_share_pages(struct ktest *t)
{
	TwoPipes p;
	KTEST_ASSERT(t, p.ok());
	struct pipe_inode_info *in = get_pipe_info(p.a[0]), *out = get_pipe_info(p.b[0]);
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page != nullptr);
	struct pipe_buffer buf = {};
	buf.page = page;
	buf.len = 10;
	buf.flags = PIPE_BUF_FLAG_GIFT;
	buf.ops = &user_page_pipe_buf_ops;
	KTEST_EXPECT_EQ(t, add_to_pipe(in, &buf), (ssize_t)10);

	/* tee: a second reference, without the gift; the input keeps its buffer. */
	KTEST_EXPECT_EQ(t, sys_tee(p.fa[0], p.fb[1], 4, 0), 4L);
	KTEST_EXPECT_EQ(t, page_count(page), 2);
	KTEST_EXPECT_EQ(t, in->nrbufs, 1u);
	KTEST_EXPECT_EQ(t, in->bufs[in->curbuf].flags, (unsigned int)PIPE_BUF_FLAG_GIFT);
	KTEST_EXPECT_EQ(t, out->bufs[out->curbuf].flags, 0u);
	KTEST_EXPECT_EQ(t, out->bufs[out->curbuf].len, 4u);

	/* Part of a buffer: shared as well; the rest of it: moved, gift and all. */
	KTEST_EXPECT_EQ(t, sys_splice(p.fa[0], nullptr, p.fb[1], nullptr, 3, 0), 3L);
	KTEST_EXPECT_EQ(t, page_count(page), 3);
	KTEST_EXPECT_EQ(t, in->bufs[in->curbuf].offset, 3u);
	KTEST_EXPECT_EQ(t, sys_splice(p.fa[0], nullptr, p.fb[1], nullptr, 100, 0), 7L);
	KTEST_EXPECT_EQ(t, page_count(page), 3);
	KTEST_EXPECT_EQ(t, in->nrbufs, 0u);
	KTEST_EXPECT_EQ(t, out->nrbufs, 3u);
	struct pipe_buffer *last = out->bufs + ((out->curbuf + 2) & (out->buffers - 1));
	KTEST_EXPECT_EQ(t, last->flags, (unsigned int)PIPE_BUF_FLAG_GIFT);
	KTEST_EXPECT_EQ(t, last->offset, 3u);
	KTEST_EXPECT_EQ(t, last->len, 7u);
	/* The pipes' references go with them. */
	get_page(page);
	sys_close((unsigned int)p.fb[0]);
	sys_close((unsigned int)p.fb[1]);
	p.fb[0] = p.fb[1] = -1;
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	put_page(page);
}

} // namespace

KTEST_SUITE(fd_splice, KTEST_CASE(batches_into_the_ring), KTEST_CASE(single_buffers),
	    KTEST_CASE(batch_arrays_follow_the_ring), KTEST_CASE(drains_stop_where_the_actor_does), KTEST_CASE(only_gifts_are_stolen),
	    KTEST_CASE(tee_and_moves_share_pages));
