/*
 * The page cache of one mapping: insertion, removal and lookups with their
 * counts, shadow entries left in place of pages and the tree nodes that hold
 * only them, lookups racing removal, the page lock and page waits, tags and
 * tagged lookups, holes, and the writeback waits with the mapping's error
 * bits. Each case works on an inode of the suite's own file system and
 * removes every page it added.
 */
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/dax.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/libfs.h>
#include <varno/list_lru.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/pagevec.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/wait_bit.h>
#include <varno/writeback.h>
#include "ktest_pc_files.h"
#include "ktest_threads.h"
#include "ktest_vfs.h"

namespace {

using ktest_pc::file_pages_now;
using ktest_threads::is_asleep;
using ktest_threads::yield_until;

/* What the suite's page operations saw. */
struct AopsLog {
	int freepage;
	int writepages;
	int releasepage;
	int release_result;
	enum writeback_sync_modes sync_mode;
	loff_t range_start, range_end;
	/* writepages: error to return, and the index whose write fails asynchronously. */
	int write_result;
	pgoff_t fail_index;
};
AopsLog aops_log;

void fx_freepage(struct page *page)
{
	aops_log.freepage++;
}

int fx_releasepage(struct page *page, gfp_t gfp)
{
	aops_log.releasepage++;
	return aops_log.release_result;
}

struct EndWriteback {
	struct page *pages[PAGEVEC_SIZE];
	int nr;
	pgoff_t fail_index;
	struct task_struct *task;
};
EndWriteback ender;

/* Completes the writes started by fx_writepages a little later, as a device would. */
int end_writeback_thread(void *)
{
	msleep(20);
	for (int i = 0; i < ender.nr; i++) {
		struct page *page = ender.pages[i];

		page_endio(page, true, page->index == ender.fail_index ? -EIO : 0);
		put_page(page);
	}
	return ktest_threads::park_until_stopped();
}

/* Starts writeback of every cached page in the range; a thread ends it. */
int fx_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	aops_log.writepages++;
	aops_log.sync_mode = wbc->sync_mode;
	aops_log.range_start = wbc->range_start;
	aops_log.range_end = wbc->range_end;

	pgoff_t first = (pgoff_t)wbc->range_start >> PAGE_SHIFT;
	pgoff_t last = (pgoff_t)wbc->range_end >> PAGE_SHIFT;
	ender.nr = 0;
	ender.fail_index = aops_log.fail_index;
	struct page *pages[PAGEVEC_SIZE];
	unsigned nr = find_get_pages(mapping, first, PAGEVEC_SIZE, pages);
	for (unsigned i = 0; i < nr; i++) {
		struct page *page = pages[i];

		if (page->index > last) {
			put_page(page);
			continue;
		}
		lock_page(page);
		set_page_writeback(page);
		unlock_page(page);
		ender.pages[ender.nr++] = page;
	}
	ender.task = kthread_run(end_writeback_thread, nullptr, "ktest-pcwb");
	return aops_log.write_result;
}

constinit const struct address_space_operations fx_aops = {
	.writepages = fx_writepages,
	.releasepage = fx_releasepage,
	.freepage = fx_freepage,
};

struct backing_dev_info fx_bdi;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	return ktest_pc::fill_super(sb, 0x70636163, &fx_bdi);
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "pccachetest",
	.mount = fx_mount,
	.kill_sb = kill_litter_super,
};

/* Writeback without dirty or writeback accounting: the suite's pages are never dirtied. */
constexpr unsigned int kWritesBack = BDI_CAP_NO_DIRTY_ACCOUNTING | BDI_CAP_NO_WRITEBACK_ACCOUNTING;

int pc_cache_init(void)
{
	int err = bdi_setup_and_register(&fx_bdi, "pccachetest");

	if (!err)
		fx_bdi.capabilities = kWritesBack;
	return err;
}

/*
 * A shadow entry as reclaim leaves it, for node 0 and no memory group, with
 * payload as its eviction time: a refault may decode it.
 */
void *make_shadow(unsigned long payload)
{
	return (void *)((payload << 24) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

/*
 * An inode of the suite's file system with the suite's page operations.
 * Pages are added through it and removed by remove_all() (which the
 * destructor calls); on one processor NR_FILE_PAGES must be back where it
 * started.
 */
class Fixture {
public:
	explicit Fixture(struct ktest *t, loff_t size = 1 << 20) : t_(t)
	{
		aops_log = {};
		fx_bdi.capabilities = kWritesBack;
		file_pages_ = file_pages_now();
		mnt_ = kern_mount(&fx_type);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		inode_ = new_inode(mnt_->mnt_sb);
		if (!inode_)
			return;
		inode_->i_mode = S_IFREG | 0600;
		inode_->i_size = size;
		inode_->i_mapping->a_ops = &fx_aops;
	}
	~Fixture()
	{
		if (inode_) {
			remove_all();
			KTEST_EXPECT_EQ(t_, m()->nrpages, 0);
			KTEST_EXPECT_EQ(t_, m()->nrexceptional, 0);
			iput(inode_);
		}
		if (mnt_) {
			kern_unmount(mnt_);
			ktest_vfs::settle();
		}
		fx_bdi.capabilities = kWritesBack;
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t_, file_pages_now(), file_pages_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ok() const { return inode_; }
	struct address_space *m() const { return inode_->i_mapping; }

	/* A new page at index, unlocked, with only the cache's reference; NULL on failure. */
	struct page *add(pgoff_t index)
	{
		struct page *page = page_cache_alloc(m());

		if (!page)
			return nullptr;
		int err = add_to_page_cache_lru(page, m(), index, GFP_KERNEL);
		if (err) {
			put_page(page);
			return nullptr;
		}
		unlock_page(page);
		put_page(page);
		return page;
	}

	/* Adds pages at [first, first + nr); false when one could not be added. */
	bool add_range(pgoff_t first, unsigned long nr)
	{
		for (unsigned long i = 0; i < nr; i++)
			if (!add(first + i))
				return false;
		return true;
	}

	/* Takes the page at index out of the cache, leaving shadow (may be NULL) in its slot. */
	void remove(pgoff_t index, void *shadow = nullptr)
	{
		struct page *page = find_lock_page(m(), index);

		if (!page)
			return;
		spin_lock(&m()->tree_lock);
		__delete_from_page_cache(page, shadow);
		spin_unlock(&m()->tree_lock);
		unlock_page(page);
		put_page(page); /* the cache's */
		put_page(page); /* the lookup's */
	}

	/*
	 * Drops every page and shadow entry: a shadow is taken back by
	 * inserting a page over it, which is then removed with no shadow.
	 */
	void remove_all()
	{
		struct page *entries[PAGEVEC_SIZE];
		pgoff_t indices[PAGEVEC_SIZE];
		pgoff_t next = 0;

		for (;;) {
			unsigned nr = find_get_entries(m(), next, PAGEVEC_SIZE, entries, indices);
			if (!nr)
				break;
			for (unsigned i = 0; i < nr; i++) {
				if (radix_tree_exceptional_entry(entries[i])) {
					struct page *page = page_cache_alloc(m());
					void *shadow = nullptr;

					if (!page)
						continue;
					__SetPageLocked(page);
					if (!__add_to_page_cache_locked(page, m(), indices[i], GFP_KERNEL, &shadow)) {
						unlock_page(page);
						put_page(page);
						remove(indices[i]);
					} else {
						__ClearPageLocked(page);
						put_page(page);
					}
				} else {
					put_page(entries[i]);
					remove(indices[i]);
				}
			}
			next = indices[nr - 1] + 1;
			if (!next)
				break;
		}
	}

private:
	struct ktest *t_;
	struct vfsmount *mnt_ = nullptr;
	struct inode *inode_ = nullptr;
	long file_pages_ = 0;
};

/* ---- insertion, lookup and removal with their counts ---- */

void insert_find_delete(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	/* In the root slot, in one leaf, across leaves, and far up the index space. */
	const pgoff_t indices[] = { 0, 1, 63, 64, 4097, 1UL << 40, ~0UL };
	struct page *pages[ARRAY_SIZE(indices)];
	long file_pages = file_pages_now();

	for (size_t i = 0; i < ARRAY_SIZE(indices); i++) {
		pages[i] = fx.add(indices[i]);
		KTEST_ASSERT(t, pages[i]);
	}
	/* The LRU add batches hold references until they are drained. */
	lru_add_drain_all();
	for (size_t i = 0; i < ARRAY_SIZE(indices); i++) {
		KTEST_EXPECT(t, pages[i]->mapping == m);
		KTEST_EXPECT_EQ(t, pages[i]->index, indices[i]);
		KTEST_EXPECT_EQ(t, page_count(pages[i]), 1);
	}
	KTEST_EXPECT_EQ(t, m->nrpages, ARRAY_SIZE(indices));
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, file_pages_now() - file_pages, (long)ARRAY_SIZE(indices));

	for (size_t i = 0; i < ARRAY_SIZE(indices); i++) {
		struct page *page = find_get_page(m, indices[i]);

		KTEST_EXPECT(t, page == pages[i]);
		if (page) {
			KTEST_EXPECT_EQ(t, page_count(page), 2);
			put_page(page);
		}
	}
	KTEST_EXPECT(t, !find_get_page(m, 2));
	KTEST_EXPECT(t, !find_get_page(m, ~0UL - 1));

	/* A second page at a taken index: -EEXIST, and nothing changes. */
	struct page *dup = page_cache_alloc(m);
	KTEST_ASSERT(t, dup);
	__SetPageLocked(dup);
	KTEST_EXPECT_EQ(t, add_to_page_cache_locked(dup, m, 63, GFP_KERNEL), -EEXIST);
	KTEST_EXPECT(t, !dup->mapping);
	KTEST_EXPECT_EQ(t, page_count(dup), 1);
	__ClearPageLocked(dup);
	put_page(dup);
	KTEST_EXPECT_EQ(t, m->nrpages, ARRAY_SIZE(indices));
	struct page *still = find_get_page(m, 63);
	KTEST_EXPECT(t, still == pages[2]);
	if (still)
		put_page(still);

	/* delete_from_page_cache: the mapping goes, the index stays, freepage is told. */
	struct page *page = find_lock_page(m, 4097);
	KTEST_ASSERT(t, page == pages[4]);
	delete_from_page_cache(page);
	KTEST_EXPECT(t, !page->mapping);
	KTEST_EXPECT_EQ(t, page->index, 4097);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	KTEST_EXPECT_EQ(t, aops_log.freepage, 1);
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT(t, !find_get_page(m, 4097));
	KTEST_EXPECT_EQ(t, m->nrpages, ARRAY_SIZE(indices) - 1);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, file_pages_now() - file_pages, (long)ARRAY_SIZE(indices) - 1);
}

/* replace_page_cache_page: the new page takes the old one's place and counts. */
void replace_page(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add_range(10, 3));
	long file_pages = file_pages_now();

	struct page *old = find_lock_page(m, 11);
	struct page *fresh = page_cache_alloc(m);
	KTEST_ASSERT(t, old && fresh);
	__SetPageLocked(fresh);
	KTEST_EXPECT_EQ(t, replace_page_cache_page(old, fresh, GFP_KERNEL), 0);
	KTEST_EXPECT(t, !old->mapping);
	KTEST_EXPECT(t, fresh->mapping == m);
	KTEST_EXPECT_EQ(t, fresh->index, 11);
	KTEST_EXPECT_EQ(t, aops_log.freepage, 1);
	KTEST_EXPECT_EQ(t, m->nrpages, 3);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, file_pages_now(), file_pages);
	struct page *found = find_get_page(m, 11);
	KTEST_EXPECT(t, found == fresh);
	if (found)
		put_page(found);
	unlock_page(old);
	put_page(old);
	unlock_page(fresh);
	put_page(fresh);
}

/* pagecache_get_page and its flags. */
void get_page_flags(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	struct page *page = fx.add(5);
	KTEST_ASSERT(t, page);
	lru_add_drain_all();

	/* NOWAIT on a locked page: NULL at once, the reference given back. */
	lock_page(page);
	KTEST_EXPECT(t, !pagecache_get_page(m, 5, GETPAGE_LOCK | GETPAGE_NOWAIT, 0));
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	unlock_page(page);
	struct page *got = pagecache_get_page(m, 5, GETPAGE_LOCK | GETPAGE_NOWAIT, 0);
	KTEST_EXPECT(t, got == page);
	if (got) {
		KTEST_EXPECT(t, PageLocked(got));
		unlock_page(got);
		put_page(got);
	}

	/* No page and no CREAT: NULL, and nothing is added. */
	KTEST_EXPECT(t, !pagecache_get_page(m, 6, GETPAGE_LOCK, GFP_KERNEL));
	KTEST_EXPECT_EQ(t, m->nrpages, 1);

	/* CREAT with ACCESSED: a new locked, referenced page. */
	got = pagecache_get_page(m, 6, GETPAGE_LOCK | GETPAGE_CREAT | GETPAGE_ACCESSED, GFP_KERNEL);
	KTEST_ASSERT(t, got);
	KTEST_EXPECT(t, PageLocked(got));
	KTEST_EXPECT(t, PageReferenced(got));
	KTEST_EXPECT(t, got->mapping == m);
	KTEST_EXPECT_EQ(t, got->index, 6);
	KTEST_EXPECT_EQ(t, m->nrpages, 2);
	unlock_page(got);
	put_page(got);

	/*
	 * CREAT without LOCK is a caller's mistake: it warns and the page still
	 * comes back locked. Warns by design: only when the suite is run by name.
	 */
	if (ktest_named("pc.cache")) {
		got = pagecache_get_page(m, 7, GETPAGE_CREAT, GFP_KERNEL);
		KTEST_ASSERT(t, got);
		KTEST_EXPECT(t, PageLocked(got));
		unlock_page(got);
		put_page(got);
	}

	/* CREAT over a shadow entry replaces it. */
	fx.add_range(8, 2);
	fx.remove(8, make_shadow(77));
	KTEST_EXPECT_EQ(t, m->nrexceptional, 1);
	got = pagecache_get_page(m, 8, GETPAGE_LOCK | GETPAGE_CREAT, GFP_KERNEL);
	KTEST_ASSERT(t, got);
	KTEST_EXPECT_EQ(t, m->nrexceptional, 0);
	KTEST_EXPECT_EQ(t, got->index, 8);
	unlock_page(got);
	put_page(got);
}

/* ---- shadow entries ---- */

void shadow_entries(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add_range(0, 8));
	unsigned long shadow_nodes = list_lru_count(&__workingset_shadow_nodes);

	/* Shadows in place of pages 2 and 3: counted, returned by the entry lookups only. */
	fx.remove(2, make_shadow(1002));
	fx.remove(3, make_shadow(1003));
	KTEST_EXPECT_EQ(t, m->nrpages, 6);
	KTEST_EXPECT_EQ(t, m->nrexceptional, 2);
	KTEST_EXPECT(t, find_get_entry(m, 2) == make_shadow(1002));
	KTEST_EXPECT(t, !find_get_page(m, 2));
	KTEST_EXPECT(t, find_lock_entry(m, 3) == make_shadow(1003));

	struct page *entries[PAGEVEC_SIZE];
	pgoff_t indices[PAGEVEC_SIZE];
	unsigned nr = find_get_entries(m, 1, 3, entries, indices);
	KTEST_EXPECT_EQ(t, nr, 3);
	if (nr == 3) {
		KTEST_EXPECT_EQ(t, indices[1], 2);
		KTEST_EXPECT(t, entries[1] == make_shadow(1002));
		KTEST_EXPECT_EQ(t, indices[2], 3);
		put_page(entries[0]);
	}
	/* Page lookups skip them; the contiguous one stops at the first. */
	nr = find_get_pages(m, 0, PAGEVEC_SIZE, entries);
	KTEST_EXPECT_EQ(t, nr, 6);
	for (unsigned i = 0; i < nr; i++) {
		KTEST_EXPECT(t, entries[i]->index != 2 && entries[i]->index != 3);
		put_page(entries[i]);
	}
	nr = find_get_pages_contig(m, 0, PAGEVEC_SIZE, entries);
	KTEST_EXPECT_EQ(t, nr, 2);
	for (unsigned i = 0; i < nr; i++)
		put_page(entries[i]);
	/* A shadow is a hole to the hole search. */
	KTEST_EXPECT_EQ(t, page_cache_next_hole(m, 0, 100), 2);
	KTEST_EXPECT_EQ(t, page_cache_prev_hole(m, 7, 100), 3);

	/* An insertion over a shadow hands it back and uncounts it. */
	struct page *page = page_cache_alloc(m);
	void *shadow = nullptr;
	KTEST_ASSERT(t, page);
	__SetPageLocked(page);
	KTEST_EXPECT_EQ(t, __add_to_page_cache_locked(page, m, 2, GFP_KERNEL, &shadow), 0);
	KTEST_EXPECT(t, shadow == make_shadow(1002));
	KTEST_EXPECT_EQ(t, m->nrexceptional, 1);
	KTEST_EXPECT_EQ(t, m->nrpages, 7);
	unlock_page(page);
	put_page(page);

	/* A leaf left with shadows only goes on the shadow-node list; a page takes it off. */
	for (pgoff_t i = 0; i < 8; i++)
		if (i != 3)
			fx.remove(i, make_shadow(2000 + i));
	KTEST_EXPECT_EQ(t, m->nrpages, 0);
	KTEST_EXPECT_EQ(t, m->nrexceptional, 8);
	KTEST_EXPECT_EQ(t, list_lru_count(&__workingset_shadow_nodes), shadow_nodes + 1);
	KTEST_EXPECT(t, fx.add(5));
	KTEST_EXPECT_EQ(t, list_lru_count(&__workingset_shadow_nodes), shadow_nodes);
	fx.remove_all();
	KTEST_EXPECT_EQ(t, list_lru_count(&__workingset_shadow_nodes), shadow_nodes);
}

/* The only page, held in the root slot itself, leaves no shadow behind. */
void root_page_leaves_no_shadow(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add(0));
	fx.remove(0, make_shadow(5));
	KTEST_EXPECT_EQ(t, m->nrpages, 0);
	KTEST_EXPECT_EQ(t, m->nrexceptional, 0);
	KTEST_EXPECT(t, !find_get_entry(m, 0));
}

/* ---- lock-free lookups racing removal ---- */

struct Race {
	struct address_space *mapping;
	atomic_t stop;
	atomic_t hits;
	atomic_t bad;
	struct task_struct *readers[3];
};
Race race;

constexpr pgoff_t kRaceIndices = 4;

int race_reader(void *)
{
	struct page *pages[kRaceIndices];

	while (!atomic_read(&race.stop)) {
		for (pgoff_t i = 0; i < kRaceIndices; i++) {
			struct page *page = find_get_page(race.mapping, i);

			if (!page)
				continue;
			atomic_inc(&race.hits);
			/* Held by us: it cannot have been freed or moved to another index. */
			struct address_space *now = READ_ONCE(page->mapping);
			if (page->index != i || (now && now != race.mapping) || page_count(page) < 1)
				atomic_inc(&race.bad);
			put_page(page);
		}
		unsigned nr = find_get_pages(race.mapping, 0, kRaceIndices, pages);
		for (unsigned i = 0; i < nr; i++) {
			if (pages[i]->index >= kRaceIndices)
				atomic_inc(&race.bad);
			put_page(pages[i]);
		}
	}
	return ktest_threads::park_until_stopped();
}

void lookup_races_removal(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	race.mapping = fx.m();
	atomic_set(&race.stop, 0);
	atomic_set(&race.hits, 0);
	atomic_set(&race.bad, 0);
	for (auto &r : race.readers) {
		r = kthread_run(race_reader, nullptr, "ktest-pcrace");
		KTEST_ASSERT(t, !IS_ERR(r));
	}
	/* Pages come and go under the readers; freed pages go back to the allocator at once. */
	bool added = true;
	for (int round = 0; round < 3000 && added; round++) {
		for (pgoff_t i = 0; i < kRaceIndices; i++)
			added &= fx.add(i) != nullptr;
		for (pgoff_t i = 0; i < kRaceIndices; i++)
			fx.remove(i);
	}
	atomic_set(&race.stop, 1);
	KTEST_EXPECT(t, added);
	for (auto r : race.readers)
		kthread_stop(r);
	KTEST_EXPECT_EQ(t, atomic_read(&race.bad), 0);
	/* With processors of their own the readers must have met pages. */
	if (num_online_cpus() > 1)
		KTEST_EXPECT(t, atomic_read(&race.hits) > 0);
}

/* ---- the page lock and page waits ---- */

struct Contend {
	struct page *page;
	long counter;
	int rounds;
};
Contend contend;

int contend_thread(void *)
{
	for (int i = 0; i < contend.rounds; i++) {
		lock_page(contend.page);
		long v = READ_ONCE(contend.counter);
		if (!(i & 7))
			schedule(); /* give others a chance to find it locked */
		WRITE_ONCE(contend.counter, v + 1);
		unlock_page(contend.page);
	}
	return ktest_threads::park_until_stopped();
}

void lock_excludes(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	contend = { page, 0, 2000 };
	struct task_struct *threads[4];

	for (auto &p : threads) {
		p = kthread_run(contend_thread, nullptr, "ktest-pclock");
		KTEST_ASSERT(t, !IS_ERR(p));
	}
	KTEST_EXPECT(t, yield_until([] { return READ_ONCE(contend.counter) == 4 * 2000; }, 60000000000ULL));
	for (auto p : threads)
		kthread_stop(p);
	KTEST_EXPECT_EQ(t, contend.counter, 4 * 2000);
	KTEST_EXPECT(t, !PageLocked(page));
	KTEST_EXPECT(t, !waitqueue_active(page_waitqueue(page)));
	__free_page(page);
}

struct Waiter {
	struct page *page;
	int (*wait)(struct page *page);
	int result;
	bool done;
};

int waiter_thread(void *arg)
{
	auto *w = static_cast<Waiter *>(arg);

	allow_signal(SIGKILL);
	w->result = w->wait(w->page);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

int wait_lock_killable(struct page *page)
{
	int ret = lock_page_killable(page);
	if (!ret)
		unlock_page(page);
	return ret;
}

int wait_bit_killable(struct page *page)
{
	return wait_on_page_bit_killable(page, PG_locked);
}

int wait_unlocked(struct page *page)
{
	wait_on_page_locked(page);
	return 0;
}

/* A fatal signal ends a killable wait with -EINTR; the lock stays with its holder. */
void killable_waits(struct ktest *t)
{
	static int (*const waits[])(struct page *) = { wait_lock_killable, wait_bit_killable };
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);

	for (auto wait : waits) {
		lock_page(page);
		Waiter w = { page, wait, 1, false };
		struct task_struct *p = kthread_run(waiter_thread, &w, "ktest-pckill");
		KTEST_ASSERT(t, !IS_ERR(p));
		KTEST_EXPECT(t, yield_until([p] { return is_asleep(p); }));
		KTEST_EXPECT(t, !ktest_threads::is_done(w.done));
		send_sig(SIGKILL, p, 1);
		KTEST_EXPECT(t, yield_until([&w] { return ktest_threads::is_done(w.done); }, 20000000000ULL));
		KTEST_EXPECT_EQ(t, w.result, -EINTR);
		KTEST_EXPECT(t, PageLocked(page));
		kthread_stop(p);
		unlock_page(page);
	}

	/* A timed wait whose deadline passes first reports -EAGAIN; one on a clear bit returns 0. */
	lock_page(page);
	KTEST_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(page, PG_locked, 2), -EAGAIN);
	KTEST_EXPECT(t, PageLocked(page));
	unlock_page(page);
	KTEST_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(page, PG_locked, 2), 0);
	__free_page(page);
}

/*
 * Two pages whose waits share one queue: unlocking one wakes only its own
 * waiters; the other page's waiter stays queued until its page is unlocked.
 */
void shared_queue_wakes_only_its_page(struct ktest *t)
{
	struct page *pool[300] = {};
	struct page *a = nullptr, *b = nullptr;

	for (auto &p : pool) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	for (int i = 0; i < 300 && !a; i++)
		for (int j = i + 1; j < 300; j++)
			if (page_waitqueue(pool[i]) == page_waitqueue(pool[j])) {
				a = pool[i];
				b = pool[j];
				break;
			}
	KTEST_ASSERT(t, a && b);

	lock_page(a);
	lock_page(b);
	Waiter w = { b, wait_unlocked, 1, false };
	struct task_struct *p = kthread_run(waiter_thread, &w, "ktest-pcwq");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, yield_until([p] { return is_asleep(p); }));
	unlock_page(a);
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(w.done));
	KTEST_EXPECT(t, waitqueue_active(page_waitqueue(b)));
	unlock_page(b);
	KTEST_EXPECT(t, yield_until([&w] { return ktest_threads::is_done(w.done); }, 20000000000ULL));
	kthread_stop(p);
	for (auto pg : pool)
		__free_page(pg);
}

struct RetryWait {
	struct page *page;
	struct mm_struct *mm;
	int result;
	bool done;
};

int retry_wait_thread(void *arg)
{
	auto *r = static_cast<RetryWait *>(arg);

	down_read(&r->mm->mmap_sem);
	r->result = __lock_page_or_retry(r->page, r->mm, FAULT_FLAG_ALLOW_RETRY);
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

/* __lock_page_or_retry for the fault flags it is given. */
void lock_or_retry(struct ktest *t)
{
	struct {
		unsigned int flags;
		bool locked_before;
		int result;
		bool sem_held_after;
	} const cases[] = {
		{ FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, false, 1, true },
		{ 0, false, 1, true },
		/* Held elsewhere, and the fault may not wait: 0, with mmap_sem still held. */
		{ FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, true, 0, true },
	};
	struct page *page = alloc_page(GFP_KERNEL);
	struct mm_struct *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(*mm), GFP_KERNEL));
	KTEST_ASSERT(t, page && mm);
	init_rwsem(&mm->mmap_sem);

	for (const auto &c : cases) {
		if (c.locked_before)
			lock_page(page);
		down_read(&mm->mmap_sem);
		KTEST_EXPECT_EQ(t, __lock_page_or_retry(page, mm, c.flags), c.result);
		KTEST_EXPECT(t, PageLocked(page));
		KTEST_EXPECT_EQ(t, rwsem_is_locked(&mm->mmap_sem), c.sem_held_after);
		if (c.sem_held_after)
			up_read(&mm->mmap_sem);
		unlock_page(page);
	}

	/*
	 * Held elsewhere, and the fault may be retried: mmap_sem is given up
	 * for the wait, which ends when the page is unlocked; the lock is left
	 * to the retried fault.
	 */
	lock_page(page);
	RetryWait r = { page, mm, 1, false };
	struct task_struct *p = kthread_run(retry_wait_thread, &r, "ktest-pcretry");
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT(t, yield_until([p] { return is_asleep(p); }));
	KTEST_EXPECT(t, !rwsem_is_locked(&mm->mmap_sem));
	KTEST_EXPECT(t, !ktest_threads::is_done(r.done));
	unlock_page(page);
	KTEST_EXPECT(t, yield_until([&r] { return ktest_threads::is_done(r.done); }, 20000000000ULL));
	KTEST_EXPECT_EQ(t, r.result, 0);
	KTEST_EXPECT(t, !PageLocked(page));
	kthread_stop(p);
	kfree(mm);
	__free_page(page);
}

/* ---- tags and tagged lookups ---- */

void tag(struct address_space *m, pgoff_t index, int tag)
{
	spin_lock(&m->tree_lock);
	radix_tree_tag_set(&m->page_tree, index, (unsigned)tag);
	spin_unlock(&m->tree_lock);
}

void tagged_lookups(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add_range(0, 40) && fx.add_range(1000, 4));
	const pgoff_t dirty[] = { 3, 4, 17, 39, 1001, 1003 };
	struct page *pages[PAGEVEC_SIZE];

	/* Nothing tagged: 0, and the index stays. */
	pgoff_t index = 5;
	KTEST_EXPECT_EQ(t, find_get_pages_tag(m, &index, TAG_DIRTY, PAGEVEC_SIZE, pages), 0);
	KTEST_EXPECT_EQ(t, index, 5);

	for (pgoff_t i : dirty)
		tag(m, i, TAG_DIRTY);
	tag(m, 17, TAG_TOWRITE);

	/* In batches of 4: each batch in order, the index one past the last page returned. */
	index = 0;
	unsigned nr = find_get_pages_tag(m, &index, TAG_DIRTY, 4, pages);
	KTEST_EXPECT_EQ(t, nr, 4);
	for (unsigned i = 0; i < nr; i++) {
		KTEST_EXPECT_EQ(t, pages[i]->index, dirty[i]);
		put_page(pages[i]);
	}
	KTEST_EXPECT_EQ(t, index, 40);
	nr = find_get_pages_tag(m, &index, TAG_DIRTY, 4, pages);
	KTEST_EXPECT_EQ(t, nr, 2);
	for (unsigned i = 0; i < nr; i++) {
		KTEST_EXPECT_EQ(t, pages[i]->index, dirty[4 + i]);
		put_page(pages[i]);
	}
	KTEST_EXPECT_EQ(t, index, 1004);

	pgoff_t indices[PAGEVEC_SIZE];
	nr = find_get_entries_tag(m, 5, TAG_TOWRITE, PAGEVEC_SIZE, pages, indices);
	KTEST_EXPECT_EQ(t, nr, 1);
	if (nr) {
		KTEST_EXPECT_EQ(t, indices[0], 17);
		put_page(pages[0]);
	}
	nr = find_get_entries_tag(m, 18, TAG_TOWRITE, PAGEVEC_SIZE, pages, indices);
	KTEST_EXPECT_EQ(t, nr, 0);

	/* A count of 0 asks for nothing. */
	index = 0;
	KTEST_EXPECT_EQ(t, find_get_pages_tag(m, &index, TAG_DIRTY, 0, pages), 0);
	KTEST_EXPECT_EQ(t, find_get_entries(m, 0, 0, pages, indices), 0);

	/* Removal takes the page's tags with it. */
	for (pgoff_t i : dirty)
		fx.remove(i);
	KTEST_EXPECT(t, !radix_tree_tagged(&m->page_tree, TAG_DIRTY));
	KTEST_EXPECT(t, !radix_tree_tagged(&m->page_tree, TAG_TOWRITE));
}

/* ---- holes ---- */

void holes(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add_range(0, 2) && fx.add_range(5, 5) && fx.add_range(~0UL - 1, 2));
	struct {
		bool forward;
		pgoff_t index;
		unsigned long max_scan;
		pgoff_t result;
	} const cases[] = {
		{ true, 5, 100, 10 },	       /* the first empty index after the run */
		{ true, 5, 3, 8 },	       /* the scan ends first: where it stopped */
		{ true, 3, 100, 3 },	       /* a hole at the start */
		{ true, ~0UL - 1, 5, 0 },      /* past the last index: the wrapped value */
		{ true, 5, 0, 5 },
		{ false, 9, 100, 4 },
		{ false, 9, 2, 7 },
		{ false, 1, 5, ~0UL },	       /* below index 0: the wrapped value */
		{ false, ~0UL, 10, ~0UL - 2 },
	};

	for (const auto &c : cases) {
		pgoff_t got = c.forward ? page_cache_next_hole(m, c.index, c.max_scan)
					: page_cache_prev_hole(m, c.index, c.max_scan);
		if (got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s_hole(%lu, %lu) = %lu, expected %lu",
				   c.forward ? "next" : "prev", c.index, c.max_scan, got, c.result);
	}
}

/* ---- errors and writeback waits ---- */

void check_errors_precedence(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	struct {
		int first, second;
		int result;
	} const cases[] = {
		{ 0, 0, 0 },
		{ -ENOSPC, 0, -ENOSPC },
		{ -EIO, 0, -EIO },
		{ -ENOSPC, -EIO, -EIO },
		{ -EIO, -ENOSPC, -EIO },
		{ -EROFS, 0, -EIO }, /* any other error is an I/O error */
	};

	for (const auto &c : cases) {
		mapping_set_error(m, c.first);
		mapping_set_error(m, c.second);
		KTEST_EXPECT_EQ(t, filemap_check_errors(m), c.result);
		/* Reported once: both bits are gone. */
		KTEST_EXPECT_EQ(t, filemap_check_errors(m), 0);
	}

	/* An empty file's wait looks at nothing, its error bits included. */
	KTEST_ASSERT(t, fx.ok());
	fx.m()->host->i_size = 0;
	mapping_set_error(m, -EIO);
	KTEST_EXPECT_EQ(t, filemap_fdatawait(m), 0);
	/* No pages: write-and-wait reports the pending error, once. */
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(m), -EIO);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(m), 0);
	mapping_set_error(m, -ENOSPC);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(m, 0, 4095), -ENOSPC);
	KTEST_EXPECT_EQ(t, aops_log.writepages, 0);
}

/* page_endio for reads and writes. */
void endio(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	struct page *page = fx.add(0);
	KTEST_ASSERT(t, page);

	lock_page(page);
	page_endio(page, false, 0);
	KTEST_EXPECT(t, PageUptodate(page) && !PageError(page) && !PageLocked(page));
	lock_page(page);
	page_endio(page, false, -EIO);
	KTEST_EXPECT(t, !PageUptodate(page) && PageError(page) && !PageLocked(page));
	ClearPageError(page);

	lock_page(page);
	set_page_writeback(page);
	unlock_page(page);
	page_endio(page, true, -ENOSPC);
	KTEST_EXPECT(t, !PageWriteback(page) && PageError(page));
	KTEST_EXPECT(t, test_bit(AS_ENOSPC, &m->flags) && !test_bit(AS_EIO, &m->flags));
	KTEST_EXPECT(t, !radix_tree_tagged(&m->page_tree, TAG_WRITEBACK));
	ClearPageError(page);
	KTEST_EXPECT_EQ(t, filemap_check_errors(m), -ENOSPC);
}

/*
 * Write and wait over a range: the writes start through the mapping's
 * writepages and end later on another thread; the wait sees them all end,
 * and the one that failed makes the result -EIO.
 */
void write_and_wait(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	KTEST_ASSERT(t, fx.add_range(0, 8));

	struct {
		int write_result;
		pgoff_t fail_index;
		int result;
	} const cases[] = {
		{ 0, ~0UL, 0 },
		{ 0, 3, -EIO },	       /* found on the page that failed */
		{ -ENOSPC, ~0UL, -ENOSPC }, /* still waited for */
		{ -EIO, ~0UL, -EIO },	       /* not waited for */
	};
	for (const auto &c : cases) {
		aops_log.write_result = c.write_result;
		aops_log.fail_index = c.fail_index;
		aops_log.writepages = 0;
		KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(m, 4096, 6 * 4096 - 1), c.result);
		KTEST_EXPECT_EQ(t, aops_log.writepages, 1);
		KTEST_EXPECT_EQ(t, aops_log.sync_mode, WB_SYNC_ALL);
		KTEST_EXPECT_EQ(t, aops_log.range_start, 4096);
		KTEST_EXPECT_EQ(t, aops_log.range_end, 6 * 4096 - 1);
		if (c.write_result != -EIO) {
			/* Every write had ended by the time the wait returned. */
			for (pgoff_t i = 1; i < 6; i++) {
				struct page *page = find_get_page(m, i);
				KTEST_EXPECT(t, page && !PageWriteback(page) && !PageError(page));
				if (page)
					put_page(page);
			}
		} else {
			__filemap_fdatawait_range(m, 0, LLONG_MAX);
		}
		kthread_stop(ender.task);
		KTEST_EXPECT_EQ(t, filemap_check_errors(m), 0);
	}

	/* A mapping whose device never writes back: nothing is started. */
	fx_bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	aops_log.writepages = 0;
	KTEST_EXPECT_EQ(t, filemap_fdatawrite(m), 0);
	KTEST_EXPECT_EQ(t, filemap_flush(m), 0);
	KTEST_EXPECT_EQ(t, aops_log.writepages, 0);
}

/*
 * A direct-access mapping holds entries rather than pages: write-and-wait
 * still starts its writeback (which flushes what the entries map) when it
 * has entries, and with none only reports the pending error.
 */
void write_and_wait_direct_access(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	m->host->i_flags |= S_DAX;
	void *entry = grab_mapping_entry(m, 5);
	KTEST_ASSERT(t, !IS_ERR(entry));
	dax_unlock_mapping_entry(m, 5);
	KTEST_EXPECT_EQ(t, m->nrpages, 0UL);

	struct {
		bool range;
		bool entries;
		int writepages;
	} const cases[] = {
		{ false, true, 1 },
		{ true, true, 1 },
		{ false, false, 0 },
		{ true, false, 0 },
	};
	for (const auto &c : cases) {
		if (!c.entries && m->nrexceptional)
			dax_delete_mapping_entry(m, 5);
		aops_log.writepages = 0;
		mapping_set_error(m, -ENOSPC);
		int err = c.range ? filemap_write_and_wait_range(m, 0, LLONG_MAX) : filemap_write_and_wait(m);
		KTEST_EXPECT_EQ(t, err, -ENOSPC);
		KTEST_EXPECT_EQ(t, aops_log.writepages, c.writepages);
		if (aops_log.writepages)
			kthread_stop(ender.task);
	}
	m->host->i_flags &= ~S_DAX;
}

/* try_to_release_page: under writeback no, else the owner decides. */
void release_page(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct page *page = fx.add(0);
	KTEST_ASSERT(t, page);

	lock_page(page);
	aops_log.release_result = 1;
	SetPageWriteback(page);
	KTEST_EXPECT_EQ(t, try_to_release_page(page, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, aops_log.releasepage, 0);
	ClearPageWriteback(page);
	KTEST_EXPECT_EQ(t, try_to_release_page(page, GFP_KERNEL), 1);
	aops_log.release_result = 0;
	KTEST_EXPECT_EQ(t, try_to_release_page(page, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, aops_log.releasepage, 2);
	unlock_page(page);
}

/* A shadow entry as reclaim would leave it for a page evicted just now. */
void *recent_shadow(struct address_space *mapping)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	lock_page(page);
	void *shadow = nullptr;
	if (page_ref_freeze(page, 1)) {
		shadow = workingset_eviction(mapping, page);
		page_ref_unfreeze(page, 1);
	}
	unlock_page(page);
	__free_page(page);
	return shadow;
}

/*
 * A page created over a recent shadow starts on the active list, unless it
 * is created to be written (on a device that accounts dirty pages): the
 * write says nothing about how often the page is read.
 */
void write_creation_ignores_refaults(struct ktest *t)
{
	static const struct {
		const char *name;
		int flags;
		bool active;
	} cases[] = {
		{ "created to be read", GETPAGE_LOCK | GETPAGE_CREAT, true },
		{ "created to be written", GETPAGE_LOCK | GETPAGE_CREAT | GETPAGE_WRITE, false },
	};
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *m = fx.m();
	fx_bdi.capabilities = BDI_CAP_NO_WRITEBACK_ACCOUNTING;
	/* A page beside them keeps a tree node, where shadows are kept. */
	KTEST_ASSERT(t, fx.add(10));

	pgoff_t index = 0;
	for (const auto &c : cases) {
		KTEST_ASSERT(t, fx.add(index));
		void *shadow = recent_shadow(m);
		KTEST_ASSERT(t, shadow);
		fx.remove(index, shadow);
		KTEST_ASSERT(t, m->nrexceptional == 1);

		struct page *page = pagecache_get_page(m, index, c.flags, GFP_KERNEL);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, m->nrexceptional, 0);
		if (PageActive(page) != c.active)
			ktest_fail(t, __FILE__, __LINE__, "%s: active %d (want %d)", c.name, PageActive(page),
				   c.active);
		unlock_page(page);
		put_page(page);
		index++;
	}
}

constinit const struct ktest_case pc_cache_cases[] = {
	KTEST_CASE(insert_find_delete),
	KTEST_CASE(replace_page),
	KTEST_CASE(get_page_flags),
	KTEST_CASE(shadow_entries),
	KTEST_CASE(root_page_leaves_no_shadow),
	KTEST_CASE(lookup_races_removal),
	KTEST_CASE(lock_excludes),
	KTEST_CASE(killable_waits),
	KTEST_CASE(shared_queue_wakes_only_its_page),
	KTEST_CASE(lock_or_retry),
	KTEST_CASE(tagged_lookups),
	KTEST_CASE(holes),
	KTEST_CASE(check_errors_precedence),
	KTEST_CASE(endio),
	KTEST_CASE(write_and_wait),
	KTEST_CASE(write_and_wait_direct_access),
	KTEST_CASE(release_page),
	KTEST_CASE(write_creation_ignores_refaults),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_cache_suite = {
	"pc.cache", pc_cache_cases, sizeof(pc_cache_cases) / sizeof(pc_cache_cases[0]), pc_cache_init,
};
