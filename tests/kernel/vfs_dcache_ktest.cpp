/*
 * The dentry cache on a small fixture file system of its own: names inline
 * and external, name snapshots across renames, the parallel-lookup protocol,
 * lock-free validation, the LRU and shrinking, binding and moving under
 * concurrent lookups, and the list_lru and shrinker machinery underneath.
 * Every case ends with the dentry counts back where they started.
 */
#include <varno/sysctl.h>
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/libfs.h>
#include <varno/list_lru.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swait.h>
#include "../../fs/dcache_priv.h"
#include "ktest_log.h"

namespace {

/*
 * The fixture file system: one root directory whose lookup counts its calls
 * and finds nothing.
 */
atomic_t fixture_lookups;

struct dentry *fixture_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	atomic_inc(&fixture_lookups);
	d_add(dentry, nullptr);
	return nullptr;
}

constinit const struct inode_operations fixture_dir_iops = {
	.lookup = fixture_lookup,
};

constinit const struct super_operations fixture_sops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

struct inode *fixture_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	if (S_ISDIR(mode)) {
		inode->i_op = &fixture_dir_iops;
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
	}
	return inode;
}

int fixture_fill(struct super_block *sb, void *data, int silent)
{
	sb->s_op = &fixture_sops;
	sb->s_magic = 0x64636163;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(fixture_inode(sb, S_IFDIR | 0755));
	return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *fixture_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fixture_fill);
}

struct file_system_type fixture_type = {
	.name = "dcache_fixture",
	.fs_flags = 0,
	.mount = fixture_mount,
	.kill_sb = kill_anon_super,
};

/* One mounted instance; unmounting it reports any dentry a case still holds. */
struct Fixture {
	struct dentry *root = nullptr;
	struct super_block *sb = nullptr;
	long nr_dentry_start = 0;
	long nr_unused_start = 0;

	Fixture()
	{
		nr_dentry_start = get_nr_dentry();
		nr_unused_start = get_nr_dentry_unused();
		struct dentry *r = mount_fs(&fixture_type, 0, "none", nullptr);

		if (!IS_ERR(r)) {
			root = r;
			sb = r->d_sb;
		}
	}
	~Fixture()
	{
		if (!root)
			return;
		dput(root);
		down_write(&sb->s_umount);
		deactivate_locked_super(sb);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	/* Dentries of this instance beyond its root. */
	long extra_dentries() const { return get_nr_dentry() - nr_dentry_start - 1; }

	/* Drops the unused dentries below the root; what is left beyond it. */
	long shrink_all()
	{
		shrink_dcache_parent(root);
		return extra_dentries();
	}
};

struct qstr name_in(const struct dentry *parent, const char *name)
{
	struct qstr q;

	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return q;
}

/* A hashed child, negative or bound to inode; one reference for the caller. */
struct dentry *add_child(struct dentry *parent, const char *name, struct inode *inode = nullptr)
{
	struct dentry *d = d_alloc_name(parent, name);

	if (d)
		d_add(d, inode);
	else if (inode)
		iput(inode);
	return d;
}

/* An empty directory of the fixture under parent. */
struct dentry *add_dir(struct dentry *parent, const char *name)
{
	return add_child(parent, name, fixture_inode(parent->d_sb, S_IFDIR | 0755));
}

struct dentry *lookup(struct dentry *parent, const char *name)
{
	struct qstr q = name_in(parent, name);

	return d_lookup(parent, &q);
}

/* A kernel thread that runs fn once, reports it, and waits to be stopped. */
struct Runner {
	void (*fn)(void *);
	void *arg;
	struct completion done;
	struct task_struct *task;

	static int thread(void *p)
	{
		Runner *r = static_cast<Runner *>(p);

		r->fn(r->arg);
		complete(&r->done);
		while (!kthread_should_stop())
			msleep(1);
		return 0;
	}
	bool start(void (*f)(void *), void *a, int cpu = -1)
	{
		fn = f;
		arg = a;
		init_completion(&done);
		task = kthread_create(thread, this, "dcache_ktest");
		if (IS_ERR(task))
			return false;
		if (cpu >= 0)
			kthread_bind(task, (unsigned int)cpu);
		wake_up_process(task);
		return true;
	}
	void finish()
	{
		wait_for_completion(&done);
		kthread_stop(task);
	}
};

/*
 * Naming.
 */

void names_inline_and_external(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	char n31[32], n32[33];

	memset(n31, 'i', 31);
	n31[31] = 0;
	memset(n32, 'e', 32);
	n32[32] = 0;

	struct dentry *d31 = d_alloc_name(f.root, n31);
	struct dentry *d32 = d_alloc_name(f.root, n32);
	KTEST_ASSERT(t, d31 && d32);
	KTEST_EXPECT(t, d31->d_name.name == d31->d_iname);
	KTEST_EXPECT(t, d32->d_name.name != d32->d_iname);
	KTEST_EXPECT_STREQ(t, (const char *)d31->d_name.name, n31);
	KTEST_EXPECT_STREQ(t, (const char *)d32->d_name.name, n32);
	KTEST_EXPECT_EQ(t, d31->d_name.len, 31);
	KTEST_EXPECT_EQ(t, d32->d_name.len, 32);
	KTEST_EXPECT(t, d31->d_parent == f.root && d32->d_parent == f.root);

	struct dentry *pseudo = d_alloc_pseudo(f.sb, nullptr);
	KTEST_ASSERT(t, pseudo);
	KTEST_EXPECT(t, IS_ROOT(pseudo));
	KTEST_EXPECT_STREQ(t, (const char *)pseudo->d_name.name, "/");
	KTEST_EXPECT_EQ(t, pseudo->d_name.hash, 0);
	KTEST_EXPECT(t, IS_ROOT(f.root));
	KTEST_EXPECT_STREQ(t, (const char *)f.root->d_name.name, "/");
	KTEST_EXPECT(t, d_can_lookup(f.root));

	KTEST_EXPECT_EQ(t, f.extra_dentries(), 3);
	/* Never hashed: the last reference kills them. */
	dput(d31);
	dput(d32);
	dput(pseudo);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);
}

/* Every name in one bucket (hash 0): only the byte comparison tells them apart. */
void colliding_names_compare_by_bytes(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	const unsigned lens[] = { 1, 7, 8, 9, 15, 16, 31, 32, 40 };
	constexpr int V = 3;
	struct dentry *d[ARRAY_SIZE(lens)][V];
	char buf[48];

	auto make = [&](unsigned len, char last) {
		memset(buf, 'n', len);
		buf[len - 1] = last;
		buf[len] = 0;
		struct qstr q;
		q.name = (const unsigned char *)buf;
		q.hash_len = hashlen_create(0, len);
		return q;
	};
	for (size_t i = 0; i < ARRAY_SIZE(lens); i++) {
		for (int v = 0; v < V; v++) {
			struct qstr q = make(lens[i], (char)('a' + v));
			d[i][v] = d_alloc(f.root, &q);
			KTEST_ASSERT(t, d[i][v]);
			d_add(d[i][v], nullptr);
		}
	}
	for (size_t i = 0; i < ARRAY_SIZE(lens); i++) {
		for (int v = 0; v < V; v++) {
			struct qstr q = make(lens[i], (char)('a' + v));
			struct dentry *found = d_lookup(f.root, &q);
			unsigned seq;

			KTEST_EXPECT(t, found == d[i][v]);
			dput(found);
			rcu_read_lock();
			KTEST_EXPECT(t, __d_lookup_rcu(f.root, &q, &seq) == d[i][v]);
			rcu_read_unlock();
		}
		/* Same length, a last byte nobody has. */
		struct qstr miss = make(lens[i], 'z');
		KTEST_EXPECT(t, d_lookup(f.root, &miss) == nullptr);
	}
	for (auto &row : d)
		for (auto *dentry : row)
			dput(dentry);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void snapshots_keep_names_across_renames(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	const char *ext = "a-name-well-past-the-inline-array-of-a-dentry";
	const char *ext2 = "another-name-well-past-the-inline-array-too";
	struct dentry *a = add_child(f.root, ext, fixture_inode(f.sb, S_IFREG | 0644));
	struct dentry *b = add_child(f.root, "short", fixture_inode(f.sb, S_IFREG | 0644));
	struct dentry *ta = add_child(f.root, "renamed");
	struct dentry *tb = add_child(f.root, ext2);
	KTEST_ASSERT(t, a && b && ta && tb);

	struct name_snapshot sa, sb;
	take_dentry_name_snapshot(&sa, a);
	take_dentry_name_snapshot(&sb, b);
	KTEST_EXPECT(t, sa.name == a->d_name.name);	/* the external name is shared, not copied */

	d_move(a, ta);
	d_move(b, tb);
	KTEST_EXPECT_STREQ(t, (const char *)sa.name, ext);
	KTEST_EXPECT_STREQ(t, (const char *)sb.name, "short");
	KTEST_EXPECT_STREQ(t, (const char *)a->d_name.name, "renamed");
	KTEST_EXPECT(t, a->d_name.name == a->d_iname);
	KTEST_EXPECT_STREQ(t, (const char *)b->d_name.name, ext2);
	KTEST_EXPECT(t, b->d_name.name == tb->d_name.name);	/* shared with the target */
	KTEST_EXPECT(t, d_unhashed(ta) && d_unhashed(tb));

	struct dentry *found = lookup(f.root, "renamed");
	KTEST_EXPECT(t, found == a);
	dput(found);
	KTEST_EXPECT(t, lookup(f.root, ext) == nullptr);
	KTEST_EXPECT(t, lookup(f.root, "short") == nullptr);
	found = lookup(f.root, ext2);
	KTEST_EXPECT(t, found == b);
	dput(found);

	release_dentry_name_snapshot(&sa);
	release_dentry_name_snapshot(&sb);
	dput(ta);
	dput(tb);
	d_delete(a);
	d_delete(b);
	dput(a);
	dput(b);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

/*
 * Lookup.
 */

struct ParallelLookup {
	struct dentry *parent;
	struct dentry *result;
	int fs_lookups;
	const char *name = "contended";
};

/* What the slow path of a walk does: one task asks the file system, the others wait for it. */
void walk_slow_path(void *p)
{
	ParallelLookup *pl = static_cast<ParallelLookup *>(p);
	struct swait_queue_head wq;
	struct qstr q = name_in(pl->parent, pl->name);

	/* As a path walk does: the directory's own hash where it has one. */
	if (pl->parent->d_flags & D_HAS_HASH_OP)
		pl->parent->d_op->d_hash(pl->parent, &q);
	init_swait_queue_head(&wq);
	pl->result = d_alloc_parallel(pl->parent, &q, &wq);
	if (!IS_ERR(pl->result) && d_in_lookup(pl->result)) {
		pl->fs_lookups++;
		pl->parent->d_inode->i_op->lookup(pl->parent->d_inode, pl->result, 0);
	}
}

/* Waits (bounded) until a second task sleeps on the in-lookup dentry's queue. */
bool waiter_queued(struct swait_queue_head *wq)
{
	for (int i = 0; i < 5000; i++) {
		if (swait_active(wq))
			return true;
		msleep(1);
	}
	return false;
}

void parallel_lookup_asks_the_file_system_once(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct qstr q = name_in(f.root, "contended");
	struct swait_queue_head wq;

	init_swait_queue_head(&wq);
	atomic_set(&fixture_lookups, 0);

	/* The first task completes its lookup: the second gets its dentry. */
	struct dentry *first = d_alloc_parallel(f.root, &q, &wq);
	KTEST_ASSERT(t, !IS_ERR(first) && d_in_lookup(first));
	ParallelLookup second = { f.root, nullptr, 0 };
	Runner r;
	KTEST_ASSERT(t, r.start(walk_slow_path, &second));
	KTEST_EXPECT(t, waiter_queued(&wq));
	f.root->d_inode->i_op->lookup(f.root->d_inode, first, 0);
	r.finish();
	KTEST_EXPECT(t, second.result == first);
	KTEST_EXPECT_EQ(t, second.fs_lookups, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&fixture_lookups), 1);
	KTEST_EXPECT(t, !d_in_lookup(first) && !d_unhashed(first));
	d_drop(first);
	if (!IS_ERR_OR_NULL(second.result))
		dput(second.result);
	dput(first);

	/* The first task gives up unhashed: the second retries and looks it up itself. */
	struct qstr q2 = name_in(f.root, "contended");
	struct dentry *gone = lookup(f.root, "contended");
	KTEST_EXPECT(t, gone == nullptr);
	first = d_alloc_parallel(f.root, &q2, &wq);
	KTEST_ASSERT(t, !IS_ERR(first) && d_in_lookup(first));
	second = { f.root, nullptr, 0 };
	KTEST_ASSERT(t, r.start(walk_slow_path, &second));
	KTEST_EXPECT(t, waiter_queued(&wq));
	spin_lock(&first->d_lock);
	__d_lookup_done(first);
	spin_unlock(&first->d_lock);
	r.finish();
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(second.result) && second.result != first);
	KTEST_EXPECT_EQ(t, second.fs_lookups, 1);
	dput(first);
	if (!IS_ERR_OR_NULL(second.result))
		dput(second.result);

	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

/*
 * A directory whose file system ignores case in names: its d_hash folds the
 * case before hashing and its d_compare ignores it.
 */
char fold_case(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

int ci_hash(const struct dentry *dir, struct qstr *q)
{
	char folded[64];

	if (q->len > sizeof(folded))
		return -ENAMETOOLONG;
	for (unsigned i = 0; i < q->len; i++)
		folded[i] = fold_case((char)q->name[i]);
	q->hash = full_name_hash(dir, folded, q->len);
	return 0;
}

int ci_compare(const struct dentry *, unsigned int len, const char *str, const struct qstr *name)
{
	if (len != name->len)
		return 1;
	for (unsigned i = 0; i < len; i++)
		if (fold_case(str[i]) != fold_case((char)name->name[i]))
			return 1;
	return 0;
}

constinit const struct dentry_operations ci_ops = {
	.d_hash = ci_hash,
	.d_compare = ci_compare,
};

struct qstr ci_name(struct dentry *dir, const char *name)
{
	struct qstr q = name_in(dir, name);

	ci_hash(dir, &q);
	return q;
}

void names_compared_without_case_where_asked(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *dir = d_alloc_name(f.root, "ci");
	KTEST_ASSERT(t, dir);
	d_set_d_op(dir, &ci_ops);
	d_add(dir, fixture_inode(f.sb, S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, dir->d_flags & (D_HAS_HASH_OP | D_HAS_COMPARE_OP), D_HAS_HASH_OP | D_HAS_COMPARE_OP);
	struct qstr stored = ci_name(dir, "ReadMe");
	struct dentry *d = d_alloc(dir, &stored);
	KTEST_ASSERT(t, d);
	d_add(d, nullptr);

	const struct {
		const char *name;
		bool found;
	} cases[] = {
		{ "ReadMe", true }, { "readme", true }, { "README", true }, { "rEADmE", true },
		{ "readm", false }, { "readmf", false }, { "readme_", false },
	};
	for (const auto &c : cases) {
		struct dentry *want = c.found ? d : nullptr;
		struct qstr q = ci_name(dir, c.name);
		struct dentry *found = d_lookup(dir, &q);
		unsigned seq = 0;

		KTEST_EXPECT(t, found == want);
		dput(found);
		rcu_read_lock();
		found = __d_lookup_rcu(dir, &q, &seq);
		KTEST_EXPECT(t, found == want);
		KTEST_EXPECT(t, !found || !d_seq_retry(found, seq));
		rcu_read_unlock();
		/* Given the bare name, the lookup hashes it the directory's way. */
		struct qstr bare = name_in(dir, c.name);
		found = d_hash_and_lookup(dir, &bare);
		KTEST_EXPECT(t, found == want);
		if (!IS_ERR_OR_NULL(found))
			dput(found);
	}

	/* A lookup in progress under one spelling: a task asking under another waits for its result. */
	struct swait_queue_head wq;
	struct qstr q = ci_name(dir, "Other");

	init_swait_queue_head(&wq);
	atomic_set(&fixture_lookups, 0);
	struct dentry *first = d_alloc_parallel(dir, &q, &wq);
	KTEST_ASSERT(t, !IS_ERR(first) && d_in_lookup(first));
	ParallelLookup second = { dir, nullptr, 0, "OTHER" };
	Runner r;
	KTEST_ASSERT(t, r.start(walk_slow_path, &second));
	KTEST_EXPECT(t, waiter_queued(&wq));
	dir->d_inode->i_op->lookup(dir->d_inode, first, 0);
	r.finish();
	KTEST_EXPECT(t, second.result == first);
	KTEST_EXPECT_EQ(t, second.fs_lookups, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&fixture_lookups), 1);
	if (!IS_ERR_OR_NULL(second.result))
		dput(second.result);
	dput(first);

	dput(d);
	dput(dir);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void dropped_dentry_fails_lock_free_validation(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *d = add_child(f.root, "dropped");
	KTEST_ASSERT(t, d);
	struct qstr q = name_in(f.root, "dropped");
	unsigned seq = 0, seq2 = 0;

	rcu_read_lock();
	struct dentry *found = __d_lookup_rcu(f.root, &q, &seq);
	rcu_read_unlock();
	KTEST_EXPECT(t, found == d);
	KTEST_EXPECT(t, !d_seq_retry(d, seq));

	d_drop(d);
	KTEST_EXPECT(t, d_seq_retry(d, seq));
	rcu_read_lock();
	found = __d_lookup_rcu(f.root, &q, &seq2);
	rcu_read_unlock();
	KTEST_EXPECT(t, found == nullptr);
	KTEST_EXPECT(t, lookup(f.root, "dropped") == nullptr);

	dput(d);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);
}

/*
 * The LRU and shrinking.
 */

int always_delete(const struct dentry *)
{
	return 1;
}

constinit const struct dentry_operations delete_ops = {
	.d_delete = always_delete,
};

void lru_ages_then_frees_and_gives_counts_back(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	constexpr int N = 8;
	struct dentry *d[N];
	char name[8];

	for (int i = 0; i < N; i++) {
		snprintf(name, sizeof(name), "lru%d", i);
		d[i] = add_child(f.root, name);
		KTEST_ASSERT(t, d[i]);
	}
	for (int i = 0; i < N; i++)
		dput(d[i]);
	for (int i = 0; i < N; i++) {
		KTEST_EXPECT_EQ(t, d_count(d[i]), 0);
		KTEST_EXPECT_EQ(t, d[i]->d_flags & (D_ON_LRU | D_REFERENCED), D_ON_LRU | D_REFERENCED);
	}
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused() - f.nr_unused_start, N);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.sb->s_dentry_lru), N);

	/* First pass: only the referenced bits go. */
	struct shrink_control sc = { GFP_KERNEL, N, 0, nullptr };
	KTEST_EXPECT_EQ(t, prune_dcache_sb(f.sb, &sc), 0);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), N);
	for (int i = 0; i < N; i++)
		KTEST_EXPECT_EQ(t, d[i]->d_flags & D_REFERENCED, 0);

	/* A lookup takes lru0 back; the next pass removes it from the LRU and frees the rest. */
	struct dentry *again = lookup(f.root, "lru0");
	KTEST_EXPECT(t, again == d[0]);
	sc.nr_to_scan = N;
	KTEST_EXPECT_EQ(t, prune_dcache_sb(f.sb, &sc), N);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 1);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), f.nr_unused_start);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.sb->s_dentry_lru), 0);

	/* Emptying the whole LRU leaves the unused count where it started, not below. */
	dput(again);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused() - f.nr_unused_start, 1);
	shrink_dcache_sb(f.sb);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), f.nr_unused_start);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);

	/* A file system that does not cache unused names: freed at once. */
	struct dentry *once = d_alloc_name(f.root, "once");
	KTEST_ASSERT(t, once);
	d_set_d_op(once, &delete_ops);
	d_add(once, nullptr);
	dput(once);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);

	/*
	 * The super block's shrinker gives unused dentries back through
	 * drop_slab. It empties every file system's unused names, so first
	 * let it take what other suites and start-up left, and count from there.
	 */
	for (int i = 0; i < 8 && get_nr_dentry_unused(); i++)
		drop_slab();
	const long total_before = get_nr_dentry(), unused_before = get_nr_dentry_unused();
	for (int i = 0; i < N; i++) {
		snprintf(name, sizeof(name), "drop%d", i);
		dput(add_child(f.root, name));
	}
	KTEST_EXPECT_EQ(t, get_nr_dentry() - total_before, N);
	/* Each call asks until less than a batch comes back: a few calls empty a small cache. */
	for (int i = 0; i < 8 && get_nr_dentry() != total_before; i++)
		drop_slab();
	KTEST_EXPECT_EQ(t, get_nr_dentry(), total_before);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), unused_before);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.sb->s_dentry_lru), 0);

	/* "dentry-state": the sums, the fixed age limit, no pages wanted. */
	struct ctl_table row = { .procname = "dentry-state", .data = &dentry_stat,
				 .maxlen = 6 * sizeof(long), .mode = 0444, .proc_handler = proc_nr_dentry };
	size_t len = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, proc_nr_dentry(&row, 0, nullptr, &len, &pos), 0);
	KTEST_EXPECT_EQ(t, dentry_stat.nr_dentry, get_nr_dentry());
	KTEST_EXPECT_EQ(t, dentry_stat.nr_unused, get_nr_dentry_unused());
	KTEST_EXPECT(t, dentry_stat.nr_dentry > 0 && dentry_stat.nr_unused >= 0);
	KTEST_EXPECT_EQ(t, dentry_stat.age_limit, 45);
	KTEST_EXPECT_EQ(t, dentry_stat.want_pages, 0);
}

struct WalkProbe {
	struct dentry *rename_at;
	enum d_walk_ret answer_there;
	bool renamed;
	int visits;
	int finished;
};

enum d_walk_ret probe_enter(void *data, struct dentry *dentry)
{
	WalkProbe *w = static_cast<WalkProbe *>(data);

	w->visits++;
	if (dentry != w->rename_at)
		return D_WALK_CONTINUE;
	if (!w->renamed) {
		/* A rename elsewhere while the walk stands here (the first, lock-free pass only). */
		w->renamed = true;
		write_seqlock(&rename_lock);
		write_sequnlock(&rename_lock);
	}
	return w->answer_there;
}

void probe_finish(void *data)
{
	static_cast<WalkProbe *>(data)->finished++;
}

void tree_walk_restarts_after_a_rename(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *dir = add_dir(f.root, "walked");
	KTEST_ASSERT(t, dir);
	struct dentry *leaf = add_child(dir, "leaf");
	KTEST_ASSERT(t, leaf);

	const struct {
		enum d_walk_ret answer;
		int visits;
		int finished;
	} cases[] = {
		/* The pass is abandoned, walked again with renames held off, finished once. */
		{ D_WALK_CONTINUE, 4, 1 },
		/* Told not to start over: the walk just ends. */
		{ D_WALK_NORETRY, 2, 0 },
	};
	for (const auto &c : cases) {
		WalkProbe w = { leaf, c.answer, false, 0, 0 };

		d_walk(dir, &w, probe_enter, probe_finish);
		KTEST_EXPECT_EQ(t, w.visits, c.visits);
		KTEST_EXPECT_EQ(t, w.finished, c.finished);
	}
	/* Without a rename: one pass. */
	WalkProbe quiet = { nullptr, D_WALK_CONTINUE, true, 0, 0 };
	d_walk(dir, &quiet, probe_enter, probe_finish);
	KTEST_EXPECT_EQ(t, quiet.visits, 2);
	KTEST_EXPECT_EQ(t, quiet.finished, 1);

	dput(leaf);
	d_delete(dir);
	dput(dir);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void shrinking_a_subtree_takes_unreferenced_ancestors(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *dir = add_dir(f.root, "dir");
	KTEST_ASSERT(t, dir);
	struct dentry *sub = add_dir(dir, "sub");
	KTEST_ASSERT(t, sub);
	struct dentry *leaf = add_child(sub, "leaf");
	KTEST_ASSERT(t, leaf);
	dput(leaf);
	dput(sub);
	dput(dir);
	/* Only the leaf is unused: its ancestors are held by their children alone. */
	KTEST_EXPECT_EQ(t, d_count(dir), 1);
	KTEST_EXPECT_EQ(t, d_count(sub), 1);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 3);

	KTEST_EXPECT_EQ(t, have_submounts(f.root), 0);

	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), f.nr_unused_start);
}

/*
 * A dentry another shrinker has moved onto its private list, and what
 * happens to it there before the list gets to it: killed by a last put or
 * by alias pruning, it loses its parent at once but the list frees it, once;
 * taken up again, the list lets it go alive and its next last put puts it
 * back on the LRU. It counts as unused until the list lets it go.
 */
void shrink_list_entries_killed_or_taken_meanwhile(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	enum Meanwhile { UNHASHED_AND_PUT, ALIASES_PRUNED, TAKEN_UP };

	const Meanwhile cases[] = { UNHASHED_AND_PUT, ALIASES_PRUNED, TAKEN_UP };

	for (Meanwhile m : cases) {
		const unsigned root_count = d_count(f.root);
		struct dentry *d = add_child(f.root, "listed", fixture_inode(f.sb, S_IFREG | 0644));
		KTEST_ASSERT(t, d);
		struct inode *inode = d->d_inode;
		struct dentry *taken = nullptr;
		LIST_HEAD(list);

		ihold(inode);
		dput(d);
		spin_lock(&d->d_lock);
		d_lru_del(d);
		d_shrink_add(d, &list);
		spin_unlock(&d->d_lock);
		const long unused = get_nr_dentry_unused();

		if (m == UNHASHED_AND_PUT) {
			struct dentry *again = lookup(f.root, "listed");

			KTEST_EXPECT(t, again == d);
			d_drop(d);
			dput(again);
		} else if (m == ALIASES_PRUNED) {
			d_prune_aliases(inode);
		} else {
			taken = lookup(f.root, "listed");
			KTEST_EXPECT(t, taken == d);
		}
		if (m != TAKEN_UP) {
			/* Dead, off its parent and its inode, but the list's to free. */
			KTEST_EXPECT_EQ(t, d->d_flags & (D_KILLED | D_MAY_FREE | D_ON_SHRINK_LIST),
					D_KILLED | D_MAY_FREE | D_ON_SHRINK_LIST);
			KTEST_EXPECT(t, d->d_inode == nullptr);
			KTEST_EXPECT_EQ(t, d_count(f.root), root_count);
			KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);
		}
		KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), unused);

		shrink_dentry_list(&list);
		KTEST_EXPECT(t, list_empty(&list));
		KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), unused - 1);
		if (taken) {
			KTEST_EXPECT_EQ(t, taken->d_flags & (D_ON_LRU | D_ON_SHRINK_LIST | D_KILLED), 0);
			KTEST_EXPECT(t, taken->d_inode == inode);
			dput(taken);
			KTEST_EXPECT_EQ(t, taken->d_flags & (D_ON_LRU | D_ON_SHRINK_LIST), D_ON_LRU);
			KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), unused);
			KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
		}
		KTEST_EXPECT_EQ(t, d_count(f.root), root_count);
		iput(inode);
	}
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), f.nr_unused_start);
}

/*
 * Many users of one small tree at once: lookups that take names back from
 * the LRU or make them again through the parallel-lookup protocol, last
 * puts, parent references, the LRU walker, subtree shrinks that see renames,
 * invalidations, unlinks and alias pruning. Nothing may warn, and every
 * count comes back.
 */
struct Storm {
	struct dentry *dirs[2];
	struct dentry *swapped[2];
	struct super_block *sb;
	int role;
	atomic_t next_role;
	atomic_t made;
};

const char *const storm_names[] = { "s0", "s1", "s2", "s3", "s4", "storm-name-longer-than-the-inline-array" };
constexpr int STORM_ROUNDS = 20000;

/* A name of dir, found or made (positive); a reference for the caller, or NULL. */
struct dentry *storm_get(Storm *s, struct dentry *dir, const char *name)
{
	struct qstr q = name_in(dir, name);
	struct dentry *d = d_lookup(dir, &q);

	if (d)
		return d;
	struct swait_queue_head wq;

	init_swait_queue_head(&wq);
	d = d_alloc_parallel(dir, &q, &wq);
	if (IS_ERR(d))
		return nullptr;
	if (d_in_lookup(d)) {
		struct inode *inode = fixture_inode(dir->d_sb, S_IFREG | 0644);

		atomic_inc(&s->made);
		if (!inode) {
			d_lookup_done(d);
			dput(d);
			return nullptr;
		}
		d_add(d, inode);
	}
	return d;
}

void storm_role(void *p)
{
	Storm *s = static_cast<Storm *>(p);
	const int role = atomic_inc_return(&s->next_role) - 1;

	for (int i = 0; i < STORM_ROUNDS; i++) {
		struct dentry *dir = s->dirs[(i + role) % 2];
		const char *name = storm_names[(i * (role + 3)) % ARRAY_SIZE(storm_names)];

		switch (role) {
		case 0:
		case 1: {
			/* Users: a name and its parent, then both let go. */
			struct dentry *d = storm_get(s, dir, name);

			if (d) {
				struct dentry *parent = dget_parent(d);

				dput(d);
				dput(parent);
			}
			break;
		}
		case 2: {
			/* Memory pressure and subtree shrinks, while names swap between the directories. */
			struct shrink_control sc = { GFP_KERNEL, 4, 0, nullptr };

			prune_dcache_sb(s->sb, &sc);
			shrink_dcache_parent(dir);
			if (i % 4 == 0)
				d_exchange(s->swapped[0], s->swapped[1]);
			break;
		}
		default: {
			/* A stale name, an unlinked one, an inode whose aliases go. */
			struct dentry *d = storm_get(s, dir, name);

			if (!d)
				break;
			if (i % 3 == 0) {
				d_invalidate(d);
				dput(d);
			} else if (i % 3 == 1) {
				d_delete(d);
				dput(d);
			} else {
				struct inode *inode = d->d_inode;

				if (inode)
					ihold(inode);
				dput(d);
				if (inode) {
					d_prune_aliases(inode);
					iput(inode);
				}
			}
			break;
		}
		}
	}
}

void concurrent_puts_lookups_and_shrinks_balance(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	const bool clean = !test_taint(TAINT_WARN);
	Storm s;

	s.sb = f.sb;
	s.dirs[0] = add_dir(f.root, "storm0");
	s.dirs[1] = add_dir(f.root, "storm1");
	KTEST_ASSERT(t, s.dirs[0] && s.dirs[1]);
	s.swapped[0] = add_child(s.dirs[0], "swapped0", fixture_inode(f.sb, S_IFREG | 0644));
	s.swapped[1] = add_child(s.dirs[1], "swapped1", fixture_inode(f.sb, S_IFREG | 0644));
	KTEST_ASSERT(t, s.swapped[0] && s.swapped[1]);
	atomic_set(&s.next_role, 0);
	atomic_set(&s.made, 0);

	Runner r[4];
	const int cpus = (int)num_online_cpus();
	int started = 0;

	for (int i = 0; i < 4; i++)
		if (r[i].start(storm_role, &s, cpus > 1 ? i % cpus : -1))
			started++;
	for (int i = 0; i < started; i++)
		r[i].finish();
	KTEST_ASSERT(t, started == 4);
	KTEST_EXPECT(t, atomic_read(&s.made) > (int)ARRAY_SIZE(storm_names));
	if (clean)
		KTEST_EXPECT(t, !test_taint(TAINT_WARN));

	for (auto *d : s.swapped) {
		d_delete(d);
		dput(d);
	}
	for (auto *d : s.dirs)
		dput(d);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
	KTEST_EXPECT_EQ(t, get_nr_dentry_unused(), f.nr_unused_start);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.sb->s_dentry_lru), 0);
}

/*
 * The unmount's tear-down with names still held below the root: each held
 * leaf is reported once, with its inode number, name, count and the file
 * system, and the walk goes on past it; the unused names are freed, and a
 * held directory or the root, which have children, are not reported.
 */
void umount_reports_each_dentry_still_in_use(struct ktest *t)
{
	if (!ktest_named("vfs_dcache_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=vfs_dcache_warn");
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *dirs[2] = { add_dir(f.root, "d0"), add_dir(f.root, "d1") };
	KTEST_ASSERT(t, dirs[0] && dirs[1]);
	struct dentry *held[2] = { add_child(dirs[0], "held0", fixture_inode(f.sb, S_IFREG | 0644)),
				   add_child(dirs[1], "held1") };
	KTEST_ASSERT(t, held[0] && held[1]);
	dput(add_child(dirs[0], "idle"));
	dput(dirs[1]);

	const u64 seq = ktest_log::seq_now();
	down_write(&f.sb->s_umount);
	shrink_dcache_for_umount(f.sb);
	up_write(&f.sb->s_umount);
	static char text[4096];
	char dict[64], want[2][160];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));

	snprintf(want[0], sizeof(want[0]), "BUG: Dentry %p{i=%lx,n=held0}  still in use (1) [unmount of dcache_fixture dcache_fixture]",
		 held[0], held[0]->d_inode->i_ino);
	snprintf(want[1], sizeof(want[1]), "BUG: Dentry %p{i=0,n=held1}  still in use (1) [unmount of dcache_fixture dcache_fixture]",
		 held[1]);
	for (const char *w : want)
		KTEST_EXPECT(t, strstr(text, w) != nullptr);
	int reports = 0;
	for (const char *p = text; (p = strstr(p, "BUG: Dentry ")); p++)
		reports++;
	KTEST_EXPECT_EQ(t, reports, 2);
	KTEST_EXPECT(t, f.sb->s_root == nullptr);
	KTEST_EXPECT(t, d_unhashed(f.root));
	/* What is left: the two leaves, their directories. */
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 4);

	for (auto *d : held)
		dput(d);
	dput(dirs[0]);
	shrink_dcache_parent(f.root);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);
	KTEST_EXPECT_EQ(t, d_count(f.root), 1);
}

/*
 * Binding and moving.
 */

struct Readers {
	struct dentry *root;
	const char *names[2];
	volatile bool stop;
	atomic_t misses;
	atomic_t mismatches;
	atomic_t lookups;
};

void read_names(void *p)
{
	Readers *r = static_cast<Readers *>(p);

	while (!READ_ONCE(r->stop)) {
		for (const char *name : r->names) {
			struct qstr q = name_in(r->root, name);
			unsigned rename_seq = read_seqbegin(&rename_lock);
			struct dentry *d = d_lookup(r->root, &q);

			atomic_inc(&r->lookups);
			if (!d) {
				atomic_inc(&r->misses);
				continue;
			}
			/* Unless an exchange ran since, the dentry found still has the name. */
			spin_lock(&d->d_lock);
			if (strcmp((const char *)d->d_name.name, name) &&
			    !read_seqretry(&rename_lock, rename_seq))
				atomic_inc(&r->mismatches);
			spin_unlock(&d->d_lock);
			dput(d);

			/* The lock-free lookup: whatever survives validation has the name looked up. */
			unsigned seq;
			rcu_read_lock();
			d = __d_lookup_rcu(r->root, &q, &seq);
			if (d) {
				char copy[64];

				strscpy(copy, (const char *)READ_ONCE(d->d_name.name), sizeof(copy));
				if (!d_seq_retry(d, seq) && strcmp(copy, name))
					atomic_inc(&r->mismatches);
			}
			rcu_read_unlock();
		}
	}
}

void move_and_exchange_under_concurrent_lookups(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	const char *ext = "exchanged-external-name-longer-than-inline";
	struct dentry *a = add_child(f.root, "inline", fixture_inode(f.sb, S_IFREG | 0644));
	struct dentry *b = add_child(f.root, ext, fixture_inode(f.sb, S_IFREG | 0644));
	KTEST_ASSERT(t, a && b);

	d_exchange(a, b);
	KTEST_EXPECT_STREQ(t, (const char *)a->d_name.name, ext);
	KTEST_EXPECT(t, a->d_name.name != a->d_iname);
	KTEST_EXPECT_STREQ(t, (const char *)b->d_name.name, "inline");
	KTEST_EXPECT(t, b->d_name.name == b->d_iname);
	KTEST_EXPECT(t, !d_unhashed(a) && !d_unhashed(b));
	struct dentry *fa = lookup(f.root, ext), *fb = lookup(f.root, "inline");
	KTEST_EXPECT(t, fa == a && fb == b);
	dput(fa);
	dput(fb);

	Readers readers;
	readers.root = f.root;
	readers.names[0] = "inline";
	readers.names[1] = ext;
	readers.stop = false;
	atomic_set(&readers.misses, 0);
	atomic_set(&readers.mismatches, 0);
	atomic_set(&readers.lookups, 0);
	Runner r[3];
	int started = 0;
	int cpus = (int)num_online_cpus();

	for (int i = 0; i < 3; i++)
		if (r[i].start(read_names, &readers, cpus > 1 ? 1 + i % (cpus - 1) : -1))
			started++;
	KTEST_ASSERT(t, started == 3);
	for (int i = 0; i < 2000; i++) {
		d_exchange(a, b);
		if (i % 100 == 0)
			msleep(1);
	}
	WRITE_ONCE(readers.stop, true);
	for (auto &runner : r)
		runner.finish();
	KTEST_EXPECT(t, atomic_read(&readers.lookups) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&readers.misses), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&readers.mismatches), 0);
	/* 2001 exchanges: the first one's names. */
	KTEST_EXPECT_STREQ(t, (const char *)a->d_name.name, ext);

	d_delete(a);
	d_delete(b);
	dput(a);
	dput(b);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void splice_alias_moves_directory_aliases(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct inode *dir = fixture_inode(f.sb, S_IFDIR | 0755);
	KTEST_ASSERT(t, dir);
	struct dentry *first = add_child(f.root, "first", dir);
	KTEST_ASSERT(t, first);

	/* A second name for the same directory: the existing alias moves there. */
	struct dentry *second = d_alloc_name(f.root, "second");
	KTEST_ASSERT(t, second);
	ihold(dir);
	struct dentry *res = d_splice_alias(dir, second);
	KTEST_EXPECT(t, res == first);
	KTEST_EXPECT_STREQ(t, (const char *)first->d_name.name, "second");
	KTEST_EXPECT(t, lookup(f.root, "first") == nullptr);
	struct dentry *found = lookup(f.root, "second");
	KTEST_EXPECT(t, found == first);
	dput(found);
	if (!IS_ERR_OR_NULL(res))
		dput(res);
	dput(second);

	/* Below itself: a loop, refused. */
	struct dentry *inside = d_alloc_name(first, "inside");
	KTEST_ASSERT(t, inside);
	ihold(dir);
	res = d_splice_alias(dir, inside);
	KTEST_EXPECT_EQ(t, PTR_ERR(res), -ELOOP);
	dput(inside);

	/* No inode: hashed negative. */
	struct dentry *neg = d_alloc_name(f.root, "negative");
	KTEST_ASSERT(t, neg);
	KTEST_EXPECT(t, d_splice_alias(nullptr, neg) == nullptr);
	KTEST_EXPECT(t, !d_unhashed(neg) && d_is_negative(neg));
	dput(neg);

	/* A second alias of a directory is refused outright by the no-alias instantiate. */
	struct dentry *third = d_alloc_name(f.root, "third");
	KTEST_ASSERT(t, third);
	ihold(dir);
	KTEST_EXPECT_EQ(t, d_instantiate_no_diralias(third, dir), -EBUSY);
	KTEST_EXPECT(t, d_is_negative(third));
	dput(third);

	d_delete(first);
	dput(first);

	/* Case-insensitive add: the name as stored is what gets hashed and bound. */
	struct dentry *typed = d_alloc_name(f.root, "README");
	struct inode *file = fixture_inode(f.sb, S_IFREG | 0644);
	KTEST_ASSERT(t, typed && file);
	struct qstr stored = { { { 0, 6 } }, (const unsigned char *)"readme" };
	ihold(file);
	struct dentry *ci = d_add_ci(typed, file, &stored);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(ci));
	KTEST_EXPECT(t, ci != typed && d_unhashed(typed) && d_is_negative(typed));
	KTEST_EXPECT_STREQ(t, (const char *)ci->d_name.name, "readme");
	KTEST_EXPECT(t, ci->d_inode == file);
	/* Found already: the same dentry again, the extra inode reference dropped. */
	struct dentry *again = d_add_ci(typed, file, &stored);
	KTEST_EXPECT(t, again == ci);
	dput(again);
	dput(typed);

	/* An unhashed alias with the very name comes back hashed; a hashed one is left alone. */
	struct dentry *probe = d_alloc_name(f.root, "readme");
	KTEST_ASSERT(t, probe);
	KTEST_EXPECT(t, d_exact_alias(probe, file) == nullptr);
	d_drop(ci);
	struct dentry *exact = d_exact_alias(probe, file);
	KTEST_EXPECT(t, exact == ci && !d_unhashed(ci));
	dput(exact);
	dput(probe);
	d_delete(ci);
	dput(ci);

	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

/*
 * A case-insensitive add whose binding is refused (the directory is already
 * aliased above the name) hands the error back and ends the lookup of the
 * stored name it began: nobody is left waiting on it, and a later lookup of
 * that name is the caller's own.
 */
void refused_case_insensitive_add_ends_its_lookup(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct inode *dir = fixture_inode(f.sb, S_IFDIR | 0755);
	KTEST_ASSERT(t, dir);
	struct dentry *top = add_child(f.root, "top", dir);
	KTEST_ASSERT(t, top);
	struct swait_queue_head wq;

	init_swait_queue_head(&wq);
	struct qstr typed_name = name_in(top, "LOOP");
	struct dentry *typed = d_alloc_parallel(top, &typed_name, &wq);
	KTEST_ASSERT(t, !IS_ERR(typed) && d_in_lookup(typed));

	struct qstr stored = { { { 0, 4 } }, (const unsigned char *)"loop" };
	char text[2048], dict[64];
	u64 seq = ktest_log::seq_now();
	ihold(dir);
	struct dentry *res = d_add_ci(typed, dir, &stored);
	KTEST_EXPECT_EQ(t, PTR_ERR(res), -ELOOP);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "would have caused loop") != nullptr);
	/* Dropping a dentry still in lookup warns (and leaves it in the in-lookup table). */
	bool warned = strstr(text, "WARNING") != nullptr;
	KTEST_EXPECT(t, !warned);

	if (!warned) {
		struct qstr fresh = name_in(top, "loop");
		struct dentry *again = d_alloc_parallel(top, &fresh, &wq);
		KTEST_EXPECT(t, !IS_ERR(again) && d_in_lookup(again) && !swait_active(&wq));
		if (!IS_ERR(again)) {
			d_lookup_done(again);
			dput(again);
		}
	}
	d_lookup_done(typed);
	dput(typed);
	dput(top);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void mount_points_and_temporary_names(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);
	struct dentry *mnt = add_dir(f.root, "mnt");
	KTEST_ASSERT(t, mnt);
	struct dentry *sub = add_dir(mnt, "sub");
	KTEST_ASSERT(t, sub);

	KTEST_EXPECT_EQ(t, d_set_mounted(sub), 0);
	KTEST_EXPECT_EQ(t, d_set_mounted(sub), -EBUSY);
	KTEST_EXPECT_EQ(t, have_submounts(f.root), 1);
	spin_lock(&sub->d_lock);
	sub->d_flags &= ~D_MOUNTED;
	spin_unlock(&sub->d_lock);
	/* An unhashed ancestor: nothing may be mounted below it. */
	d_drop(mnt);
	KTEST_EXPECT_EQ(t, d_set_mounted(sub), -ENOENT);

	struct dentry *tmp = d_alloc_name(f.root, "tmp");
	struct inode *inode = fixture_inode(f.sb, S_IFREG | 0600);
	KTEST_ASSERT(t, tmp && inode);
	set_nlink(inode, 1);
	inode->i_ino = ~0UL;
	d_tmpfile(tmp, inode);
	KTEST_EXPECT_STREQ(t, (const char *)tmp->d_name.name, "#18446744073709551615");
	KTEST_EXPECT_EQ(t, tmp->d_name.len, 21);
	KTEST_EXPECT(t, tmp->d_name.name == tmp->d_iname && tmp->d_inode == inode);
	dput(tmp);

	d_delete(sub);
	dput(sub);
	dput(mnt);
	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

void invalidation_genocide_and_disconnected_roots(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.root);

	/* A stale directory: unhashed, and its unused children freed. */
	struct dentry *dir = add_dir(f.root, "stale");
	KTEST_ASSERT(t, dir);
	dput(add_child(dir, "below"));
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 2);
	d_invalidate(dir);
	KTEST_EXPECT(t, d_unhashed(dir));
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 1);
	KTEST_EXPECT(t, lookup(f.root, "stale") == nullptr);
	dput(dir);
	KTEST_EXPECT_EQ(t, f.extra_dentries(), 0);

	/* Tearing down an in-memory tree drops each positive name's creation reference once. */
	struct dentry *kept = add_child(f.root, "kept", fixture_inode(f.sb, S_IFREG | 0644));
	struct dentry *neg = add_child(f.root, "neg");
	KTEST_ASSERT(t, kept && neg);
	dget(kept);
	d_genocide(f.root);
	d_genocide(f.root);
	KTEST_EXPECT_EQ(t, d_count(kept), 1);
	KTEST_EXPECT(t, kept->d_flags & D_GENOCIDE);
	KTEST_EXPECT_EQ(t, d_count(neg), 1);
	KTEST_EXPECT(t, !(neg->d_flags & D_GENOCIDE));
	d_delete(kept);
	dput(kept);
	dput(neg);

	/* A directory reached by handle first: a disconnected root, spliced in when its name is found. */
	struct inode *inode = fixture_inode(f.sb, S_IFDIR | 0755);
	KTEST_ASSERT(t, inode);
	ihold(inode);
	struct dentry *anon = d_obtain_alias(inode);
	KTEST_ASSERT(t, !IS_ERR(anon));
	KTEST_EXPECT(t, IS_ROOT(anon) && (anon->d_flags & D_DISCONNECTED) && !d_unhashed(anon));
	struct dentry *found = d_find_alias(inode);
	KTEST_EXPECT(t, found == anon);
	dput(found);
	struct dentry *named = d_alloc_name(f.root, "found-by-name");
	KTEST_ASSERT(t, named);
	struct dentry *res = d_splice_alias(inode, named);
	KTEST_EXPECT(t, res == anon);
	KTEST_EXPECT(t, anon->d_parent == f.root);
	KTEST_EXPECT_STREQ(t, (const char *)anon->d_name.name, "found-by-name");
	found = lookup(f.root, "found-by-name");
	KTEST_EXPECT(t, found == anon);
	dput(found);
	if (!IS_ERR_OR_NULL(res))
		dput(res);
	dput(named);
	dput(anon);
	KTEST_EXPECT(t, d_obtain_alias(nullptr) == ERR_PTR(-ESTALE));

	KTEST_EXPECT_EQ(t, f.shrink_all(), 0);
}

/*
 * list_lru and shrinkers.
 */

struct LruItem {
	struct list_head node;
	int id;
	enum lru_status answer;
	int calls;
};

enum lru_status scripted_isolate(struct list_head *item, struct list_lru_one *list, spinlock_t *lock,
				 void *arg)
{
	LruItem *it = container_of(item, LruItem, node);

	it->calls++;
	if (it->answer == LRU_REMOVED || it->answer == LRU_REMOVED_RETRY)
		list_lru_isolate(list, item);
	return it->answer;
}

void list_lru_walk_results(struct ktest *t)
{
	constexpr int N = 6;
	struct list_lru lru;
	LruItem *items = static_cast<LruItem *>(kcalloc(N, sizeof(LruItem), GFP_KERNEL));
	KTEST_ASSERT(t, items);
	KTEST_ASSERT(t, list_lru_init(&lru) == 0);

	for (int i = 0; i < N; i++) {
		INIT_LIST_HEAD(&items[i].node);
		items[i].id = i;
		KTEST_EXPECT(t, list_lru_add(&lru, &items[i].node));
	}
	KTEST_EXPECT(t, !list_lru_add(&lru, &items[0].node));
	KTEST_EXPECT_EQ(t, list_lru_count(&lru), N);

	struct {
		enum lru_status answers[N];
		unsigned long budget;
		unsigned long isolated;
		unsigned long left;
		unsigned long budget_left;
	} const cases[] = {
		/* Each answer acted on once, in list order. */
		{ { LRU_REMOVED, LRU_ROTATE, LRU_SKIP, LRU_REMOVED, LRU_SKIP, LRU_SKIP }, 6, 2, 4, 0 },
		/* A callback that keeps asking for a retry still uses up the budget. */
		{ { LRU_RETRY, LRU_RETRY, LRU_RETRY, LRU_RETRY, LRU_RETRY, LRU_RETRY }, 3, 0, 4, 0 },
		/* Removed with the lock dropped: the walk restarts and takes the rest. */
		{ { LRU_REMOVED_RETRY, LRU_REMOVED_RETRY, LRU_REMOVED_RETRY, LRU_REMOVED_RETRY,
		    LRU_REMOVED_RETRY, LRU_REMOVED_RETRY }, 10, 4, 0, 6 },
	};
	for (const auto &c : cases) {
		for (int i = 0; i < N; i++) {
			items[i].answer = c.answers[i];
			items[i].calls = 0;
		}
		unsigned long budget = c.budget;
		unsigned long isolated = list_lru_walk(&lru, scripted_isolate, nullptr, budget);
		unsigned long walked = 0;
		unsigned long remaining = c.budget;

		KTEST_EXPECT_EQ(t, isolated, c.isolated);
		KTEST_EXPECT_EQ(t, list_lru_count(&lru), c.left);
		for (int i = 0; i < N; i++)
			walked += (unsigned long)items[i].calls;
		remaining -= walked;
		KTEST_EXPECT_EQ(t, remaining, c.budget_left);
	}
	for (int i = 0; i < N; i++)
		KTEST_EXPECT(t, !list_lru_del(&lru, &items[i].node));
	list_lru_destroy(&lru);
	KTEST_EXPECT(t, lru.node == nullptr);
	kfree(items);
}

struct FakeCache {
	struct shrinker s;
	unsigned long objects;
	int scans;
	unsigned long first_request;
};

unsigned long fake_count(struct shrinker *s, struct shrink_control *sc)
{
	return container_of(s, FakeCache, s)->objects;
}

unsigned long fake_scan(struct shrinker *s, struct shrink_control *sc)
{
	FakeCache *c = container_of(s, FakeCache, s);
	unsigned long n = min(sc->nr_to_scan, c->objects);

	if (!c->scans++)
		c->first_request = sc->nr_to_scan;
	c->objects -= n;
	return n;
}

void shrinker_scans_in_proportion(struct ktest *t)
{
	const struct {
		unsigned long objects;
		long deferred;
		unsigned long nr_scanned, nr_eligible;
		int scans;
		unsigned long first_request;
		unsigned long freed;
		long deferred_after;
	} cases[] = {
		/* Nothing to free: never asked to scan, deferred work untouched. */
		{ 0, 7, 1000, 1000, 0, 0, 0, 7 },
		/* 50 objects, batch 128: below 50 the work is only deferred ... */
		{ 50, 0, 49, 99, 0, 0, 0, 49 },
		/* ... and at 50 the whole cache is scanned in one call of 50. */
		{ 50, 0, 50, 99, 1, 50, 50, 0 },
		/* Mostly deferred work and little new pressure: capped at half the cache, all deferred again. */
		{ 50, 49, 1, 99, 0, 0, 0, 50 },
	};
	for (const auto &c : cases) {
		FakeCache cache;

		memset(&cache, 0, sizeof(cache));
		cache.s.count_objects = fake_count;
		cache.s.scan_objects = fake_scan;
		cache.s.seeks = DEFAULT_SEEKS;
		cache.objects = c.objects;
		KTEST_ASSERT(t, register_shrinker(&cache.s) == 0);
		atomic_long_set(&cache.s.nr_deferred[0], c.deferred);

		struct shrink_control sc = { GFP_KERNEL, 0, 0, nullptr };
		unsigned long freed = do_shrink_slab(&sc, &cache.s, c.nr_scanned, c.nr_eligible);

		KTEST_EXPECT_EQ(t, cache.scans, c.scans);
		KTEST_EXPECT_EQ(t, cache.first_request, c.first_request);
		KTEST_EXPECT_EQ(t, freed, c.freed);
		KTEST_EXPECT_EQ(t, atomic_long_read(&cache.s.nr_deferred[0]), c.deferred_after);
		unregister_shrinker(&cache.s);
	}
}

KTEST_SUITE(vfs_dcache, KTEST_CASE(names_inline_and_external),
	    KTEST_CASE(colliding_names_compare_by_bytes),
	    KTEST_CASE(snapshots_keep_names_across_renames),
	    KTEST_CASE(parallel_lookup_asks_the_file_system_once),
	    KTEST_CASE(dropped_dentry_fails_lock_free_validation),
	    KTEST_CASE(lru_ages_then_frees_and_gives_counts_back),
	    KTEST_CASE(shrinking_a_subtree_takes_unreferenced_ancestors),
	    KTEST_CASE(tree_walk_restarts_after_a_rename),
	    KTEST_CASE(move_and_exchange_under_concurrent_lookups),
	    KTEST_CASE(splice_alias_moves_directory_aliases),
	    KTEST_CASE(mount_points_and_temporary_names),
	    KTEST_CASE(invalidation_genocide_and_disconnected_roots), KTEST_CASE(list_lru_walk_results),
	    KTEST_CASE(shrinker_scans_in_proportion),
	    KTEST_CASE(refused_case_insensitive_add_ends_its_lookup),
	    KTEST_CASE(concurrent_puts_lookups_and_shrinks_balance),
	    KTEST_CASE(shrink_list_entries_killed_or_taken_meanwhile),
	    KTEST_CASE(names_compared_without_case_where_asked));

/* A suite of its own: the tear-down it checks warns. */
KTEST_SUITE(vfs_dcache_warn, KTEST_CASE(umount_reports_each_dentry_still_in_use));

} // namespace
