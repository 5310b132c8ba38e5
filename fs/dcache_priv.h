/*
 * What the dentry-cache files (dcache.cpp, dcache_lru.cpp, dcache_bind.cpp)
 * share among themselves and nobody else calls.
 */
#pragma once
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/list_bl.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/atomic.h>

/* A name of DNAME_INLINE_LEN bytes or more, shared by count between dentries and snapshots. */
struct external_name {
	union {
		atomic_t count;
		struct callback_head head;
	} u;
	unsigned char name[];
};

static inline struct external_name *external_name(const struct dentry *dentry)
{
	return reinterpret_cast<struct external_name *>(
		const_cast<unsigned char *>(dentry->d_name.name) - offsetof(struct external_name, name));
}

static inline bool dname_external(const struct dentry *dentry)
{
	return dentry->d_name.name != dentry->d_iname;
}

DECLARE_PER_CPU(long, nr_dentry);
DECLARE_PER_CPU(long, nr_dentry_unused);

/* Reference under d_lock. */
static inline void __dget_dlock(struct dentry *dentry)
{
	dentry->d_lockref.count++;
}

/* The sequence with the low bit cleared: a write in progress makes the later check fail. */
static inline unsigned raw_seqcount_begin(const seqcount_t *s)
{
	unsigned ret = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);

	smp_rmb();
	return ret & ~1u;
}

/* Begins an addition of a finished lookup's name to dir; preemption stays off until the end. */
static inline unsigned start_dir_add(struct inode *dir)
{
	preempt_disable();
	for (;;) {
		unsigned n = __atomic_load_n(&dir->i_dir_seq, __ATOMIC_RELAXED);

		if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false,
							    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return n;
		cpu_relax();
	}
}

static inline void end_dir_add(struct inode *dir, unsigned n)
{
	__atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE);
	preempt_enable();
}

/* d_seq write sections run with preemption off so that lock-free readers never wait on a sleeper. */
static inline void d_seq_write_begin(struct dentry *dentry)
{
	preempt_disable();
	write_seqcount_begin(&dentry->d_seq);
}

static inline void d_seq_write_end(struct dentry *dentry)
{
	write_seqcount_end(&dentry->d_seq);
	preempt_enable();
}

extern "C" {
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name);
void dentry_free(struct dentry *dentry);
void release_external_name(struct external_name *name);
void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned type_flags);
void __d_clear_type_and_inode(struct dentry *dentry);
struct dentry *lock_parent(struct dentry *dentry);
void __dentry_kill(struct dentry *dentry);
void d_lru_del(struct dentry *dentry);
void d_shrink_add(struct dentry *dentry, struct list_head *list);
void shrink_dentry_list(struct list_head *list);
}
