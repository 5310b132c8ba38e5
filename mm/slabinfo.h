/* The numbers of one /proc/slabinfo line (slabinfo.cpp). */
#pragma once
#include <varno/types.h>

struct kmem_cache;
struct seq_file;
struct file;

/* Must be zeroed before get_slabinfo, which does not set shared_avail, limit, batchcount or
   shared. */
struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};

extern "C" {
void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo);
/* Adds to the counts already in info, so get_slabinfo must run first on the root. Objects per slab
   and order stay the root's own; the caller keeps the list of copies stable. */
void memcg_accumulate_slabinfo(struct kmem_cache *s, struct slabinfo *info);
void slabinfo_show_stats(struct seq_file *m, struct kmem_cache *s);
ssize_t slabinfo_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos);
int slab_proc_init(void);
void *slab_start(struct seq_file *m, loff_t *pos);
void *slab_next(struct seq_file *m, void *p, loff_t *pos);
void slab_stop(struct seq_file *m, void *p);
int memcg_slab_show(struct seq_file *m, void *p);
}
