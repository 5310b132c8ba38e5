/*
 * /proc/slabinfo: one line per root cache, newest first, in the fixed
 * column format of version 2.1. Readable only by its owner; slab_mutex is
 * held for the whole read, so no cache comes or goes meanwhile.
 */
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/spinlock.h>

#include "slab.h"
#include "slabinfo.h"
#include "memcontrol_internal.h"

extern "C" struct list_head slab_caches;

namespace {

/* Free objects of a partial slab; those held by processors count as in use. */
int count_free(struct page *page)
{
	// Called by count_partial for each partial slab: 32 objects with 20 in use adds 12.
	return page->objects - page->inuse;
}

void print_slabinfo_header(struct seq_file *m)
{
	seq_puts(m, "slabinfo - version: 2.1\n");
	seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
	seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
	seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
	seq_putc(m, '\n');
}

} // namespace

extern "C" {

// The mutex is taken even when *pos is past the end and null is returned; seq_file calls the stop
// handler in that case too, so the lock stays paired.
void *slab_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&slab_mutex);
	return seq_list_start(&slab_caches, *pos);
}

void *slab_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &slab_caches, pos);
}

void slab_stop(struct seq_file *m, void *p)
{
	mutex_unlock(&slab_mutex);
}

} // extern "C"

namespace {

void cache_show(struct kmem_cache *s, struct seq_file *m)
{
	// Zeroed because get_slabinfo leaves the tunables and shared_avail alone; they print as 0.
	struct slabinfo sinfo = {};

	get_slabinfo(s, &sinfo);
	// Adds the copies' counts to a root's line. For a copy it returns at once, so a group's line
	// shows that copy alone.
	memcg_accumulate_slabinfo(s, &sinfo);

	/* A group's copy is shown under its root's name. */
	const char *name = is_root_cache(s) ? s->name : s->memcg_params.root_cache->name;

	// The order is turned into pages: order 3 prints as 8.
	seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", name, sinfo.active_objs, sinfo.num_objs,
		   (unsigned int)s->size, sinfo.objects_per_slab, 1 << sinfo.cache_order);
	seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
	seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs,
		   sinfo.shared_avail);
	slabinfo_show_stats(m, s);
	seq_putc(m, '\n');
}

int slab_show(struct seq_file *m, void *p)
{
	struct kmem_cache *s = list_entry(static_cast<struct list_head *>(p), struct kmem_cache, list);

	// The header goes with the first list entry, before the root test, so it appears even when
	// that entry is a copy and gets no line.
	if (p == slab_caches.next)
		print_slabinfo_header(m);
	if (is_root_cache(s))
		cache_show(s, m);
	return 0;
}

} // namespace

/* "memory.kmem.slabinfo": the copies of the file's group, as /proc/slabinfo lines. */
extern "C" int memcg_slab_show(struct seq_file *m, void *p)
{
	struct kmem_cache *s = list_entry(static_cast<struct list_head *>(p), struct kmem_cache, list);
	// The group is taken from the open kernfs file, so the same cache list serves every group's
	// file.
	struct mem_cgroup *memcg = memcg::from_css(of_css((struct kernfs_open_file *)m->private_));

	if (p == slab_caches.next)
		print_slabinfo_header(m);
	if (!is_root_cache(s) && s->memcg_params.memcg == memcg)
		cache_show(s, m);
	return 0;
}

namespace {

constinit const struct seq_operations slabinfo_op = {
	.start = slab_start,
	.stop = slab_stop,
	.next = slab_next,
	.show = slab_show,
};

int slabinfo_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &slabinfo_op);
}

constinit const struct file_operations proc_slabinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = slabinfo_write,
	.open = slabinfo_open,
	.release = seq_release,
};

} // namespace

extern "C" {

void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo)
{
	// Allocations go on while the nodes are summed one after another, so the totals are close but
	// not a snapshot of one moment.
	unsigned long nr_slabs = 0, nr_objs = 0, nr_free = 0;
	int node;

	for_each_slab_node(node) {
		struct kmem_cache_node *n = s->node[node];

		if (!n)
			continue;
		nr_slabs += (unsigned long)atomic_long_read(&n->nr_slabs);
		nr_objs += (unsigned long)atomic_long_read(&n->total_objects);
		nr_free += count_partial(n, count_free);
	}
	// Only partial slabs are searched for free objects. With 10 slabs of 32 objects and 12 free on
	// partial slabs, 320 - 12 = 308 count as active.
	sinfo->active_objs = nr_objs - nr_free;
	sinfo->num_objs = nr_objs;
	// Both columns get the same number, as slabs without objects in use are not counted apart.
	sinfo->active_slabs = nr_slabs;
	sinfo->num_slabs = nr_slabs;
	sinfo->objects_per_slab = (unsigned int)oo_objects(s->oo);
	sinfo->cache_order = (unsigned int)oo_order(s->oo);
}

void slabinfo_show_stats(struct seq_file *m, struct kmem_cache *s)
{
}

// Every write fails, so the tunables columns cannot be changed through this file.
ssize_t slabinfo_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return -EIO;
}

int __init slab_proc_init(void)
{
	proc_create("slabinfo", 0400, nullptr, &proc_slabinfo_operations);
	return 0;
}
device_initcall(slab_proc_init);

} // extern "C"
