/*
 * The memory statistics files: /proc/vmstat (every counter by name),
 * /proc/buddyinfo, /proc/pagetypeinfo and /proc/zoneinfo (per node and
 * populated zone), and the fragmentation indices in debugfs "extfrag".
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

#include "page_alloc_internal.h"
#include "vmstat_files.h"

namespace {

constexpr int VMSTAT_THRESHOLDS = (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS;
constexpr int NR_VMSTAT_ITEMS = VMSTAT_THRESHOLDS + 2 + (int)NR_VM_EVENT_ITEMS;
constexpr int VMSTAT_EVENTS = VMSTAT_THRESHOLDS + 2;

/* ---- /proc/vmstat: a snapshot of every counter, taken once per read pass ---- */

void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	unsigned long *v;
	int i;

	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	v = static_cast<unsigned long *>(kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
	m->private_ = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_page_state((enum zone_stat_item)i);
	for (i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		v[NR_VM_ZONE_STAT_ITEMS + i] = global_node_page_state((enum node_stat_item)i);
	global_dirty_limits(&v[VMSTAT_THRESHOLDS + 1], &v[VMSTAT_THRESHOLDS]);

	get_online_cpus();
	all_vm_events(v + VMSTAT_EVENTS);
	put_online_cpus();
	/* Counted in sectors of 512 bytes, shown in kB. */
	v[VMSTAT_EVENTS + PGPGIN] /= 2;
	v[VMSTAT_EVENTS + PGPGOUT] /= 2;
	return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_ITEMS)
		return nullptr;
	return static_cast<unsigned long *>(m->private_) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
	auto *l = static_cast<unsigned long *>(arg);
	long off = l - static_cast<unsigned long *>(m->private_);

	seq_puts(m, vmstat_text[off]);
	seq_put_decimal_ull(m, " ", *l);
	seq_putc(m, '\n');
	return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
	kfree(m->private_);
	m->private_ = nullptr;
}

constinit const struct seq_operations vmstat_op = {
	.start = vmstat_start,
	.stop = vmstat_stop,
	.next = vmstat_next,
	.show = vmstat_show,
};

/* ---- the node walk shared by the per-zone files ---- */

void *frag_start(struct seq_file *m, loff_t *pos)
{
	pg_data_t *pgdat;
	loff_t node = *pos;

	for (pgdat = first_online_pgdat(); pgdat && node; pgdat = next_online_pgdat(pgdat))
		--node;
	return pgdat;
}

void *frag_next(struct seq_file *m, void *arg, loff_t *pos)
{
	(*pos)++;
	return next_online_pgdat(static_cast<pg_data_t *>(arg));
}

void frag_stop(struct seq_file *m, void *arg)
{
}

template <typename Print> void walk_zones_in_node(struct seq_file *m, pg_data_t *pgdat, Print print)
{
	for (struct zone *zone = pgdat->node_zones; zone - pgdat->node_zones < MAX_NR_ZONES; ++zone) {
		if (!populated_zone(zone))
			continue;
		SpinLock guard(zone->lock);
		print(m, pgdat, zone);
	}
}

/* ---- /proc/buddyinfo ---- */

int frag_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<pg_data_t *>(arg), [](struct seq_file *m, pg_data_t *pgdat,
								 struct zone *zone) {
		seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int order = 0; order < MAX_ORDER; ++order)
			seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
		seq_putc(m, '\n');
	});
	return 0;
}

constinit const struct seq_operations fragmentation_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = frag_show,
};

/* ---- /proc/pagetypeinfo ---- */

void pagetypeinfo_showfree_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
		seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name,
			   migratetype_names[mtype]);
		for (int order = 0; order < MAX_ORDER; ++order) {
			unsigned long freecount = 0;
			struct list_head *curr;

			list_for_each(curr, &zone->free_area[order].free_list[mtype])
				freecount++;
			seq_printf(m, "%6lu ", freecount);
		}
		seq_putc(m, '\n');
	}
}

void pagetypeinfo_showblockcount_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	unsigned long count[MIGRATE_TYPES] = {};
	const unsigned long start_pfn = zone->zone_start_pfn;
	const unsigned long end_pfn = zone_end_pfn(zone);

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (page_zone(page) != zone)
			continue;
		unsigned long mtype = (unsigned long)get_pageblock_migratetype(page);
		if (mtype < MIGRATE_TYPES)
			count[mtype]++;
	}

	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12lu ", count[mtype]);
	seq_putc(m, '\n');
}

int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	auto *pgdat = static_cast<pg_data_t *>(arg);

	if (!node_state(pgdat->node_id, N_MEMORY))
		return 0;

	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');

	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < MAX_ORDER; ++order)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');
	walk_zones_in_node(m, pgdat, pagetypeinfo_showfree_print);

	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		seq_printf(m, "%12s ", migratetype_names[mtype]);
	seq_putc(m, '\n');
	walk_zones_in_node(m, pgdat, pagetypeinfo_showblockcount_print);
	return 0;
}

constinit const struct seq_operations pagetypeinfo_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = pagetypeinfo_show,
};

/* ---- /proc/zoneinfo ---- */

bool is_zone_first_populated(pg_data_t *pgdat, struct zone *zone)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *compare = &pgdat->node_zones[i];

		if (populated_zone(compare))
			return zone == compare;
	}
	/* The zone is populated, so some zone of its node is. */
	WARN_ON_ONCE(1);
	return false;
}

void zoneinfo_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	int i;

	seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
	if (is_zone_first_populated(pgdat, zone)) {
		seq_printf(m, "\n  per-node stats");
		for (i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			seq_printf(m, "\n      %-12s %lu", vmstat_text[i + NR_VM_ZONE_STAT_ITEMS],
				   node_page_state(pgdat, (enum node_stat_item)i));
	}
	seq_printf(m,
		   "\n  pages free     %lu"
		   "\n        min      %lu"
		   "\n        low      %lu"
		   "\n        high     %lu"
		   "\n   node_scanned  %lu"
		   "\n        spanned  %lu"
		   "\n        present  %lu"
		   "\n        managed  %lu",
		   zone_page_state(zone, NR_FREE_PAGES), zone->watermark[WMARK_MIN],
		   zone->watermark[WMARK_LOW], zone->watermark[WMARK_HIGH],
		   node_page_state(zone->zone_pgdat, NR_PAGES_SCANNED), zone->spanned_pages,
		   zone->present_pages, zone->managed_pages);

	for (i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));

	seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
	for (i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
	seq_printf(m, ")\n  pagesets");
	for_each_online_cpu(i) {
		struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, i);

		seq_printf(m,
			   "\n    cpu: %i"
			   "\n              count: %i"
			   "\n              high:  %i"
			   "\n              batch: %i",
			   i, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
		seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
	}
	seq_printf(m,
		   "\n  node_unreclaimable:  %u"
		   "\n  start_pfn:           %lu"
		   "\n  node_inactive_ratio: %u",
		   pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES, zone->zone_start_pfn,
		   zone->zone_pgdat->inactive_ratio);
	seq_putc(m, '\n');
}

int zoneinfo_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<pg_data_t *>(arg), zoneinfo_show_print);
	return 0;
}

constinit const struct seq_operations zoneinfo_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = zoneinfo_show,
};

int vmstat_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &vmstat_op);
}

int fragmentation_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &fragmentation_op);
}

int pagetypeinfo_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &pagetypeinfo_op);
}

int zoneinfo_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &zoneinfo_op);
}

constinit const struct file_operations proc_vmstat_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vmstat_open,
	.release = seq_release,
};

constinit const struct file_operations buddyinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fragmentation_open,
	.release = seq_release,
};

constinit const struct file_operations pagetypeinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pagetypeinfo_open,
	.release = seq_release,
};

constinit const struct file_operations zoneinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = zoneinfo_open,
	.release = seq_release,
};

/* ---- debugfs extfrag: unusable free space and fragmentation indices ---- */

void unusable_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (unsigned int order = 0; order < MAX_ORDER; ++order) {
		const struct contig_page_info info = fill_contig_page_info(zone, order);
		const int index = unusable_free_index(order, &info);
		seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
	}
	seq_putc(m, '\n');
}

int unusable_show(struct seq_file *m, void *arg)
{
	auto *pgdat = static_cast<pg_data_t *>(arg);

	/* Only nodes with normal memory are interesting. */
	if (!node_state(pgdat->node_id, N_MEMORY))
		return 0;
	walk_zones_in_node(m, pgdat, unusable_show_print);
	return 0;
}

void extfrag_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (unsigned int order = 0; order < MAX_ORDER; ++order) {
		const struct contig_page_info info = fill_contig_page_info(zone, order);
		const int index = __fragmentation_index(order, &info);
		seq_printf(m, "%d.%03d ", index / 1000, index % 1000);
	}
	seq_putc(m, '\n');
}

int extfrag_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<pg_data_t *>(arg), extfrag_show_print);
	return 0;
}

constinit const struct seq_operations unusable_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = unusable_show,
};

constinit const struct seq_operations extfrag_op = {
	.start = frag_start,
	.stop = frag_stop,
	.next = frag_next,
	.show = extfrag_show,
};

int unusable_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &unusable_op);
}

int extfrag_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &extfrag_op);
}

constinit const struct file_operations unusable_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unusable_open,
	.release = seq_release,
};

constinit const struct file_operations extfrag_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = extfrag_open,
	.release = seq_release,
};

} // namespace

extern "C" {

struct contig_page_info fill_contig_page_info(const struct zone *zone, unsigned int suitable_order)
{
	struct contig_page_info info = {};

	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		const unsigned long blocks = zone->free_area[order].nr_free;

		info.free_blocks_total += blocks;
		info.free_pages += blocks << order;
		if (order >= suitable_order)
			info.free_blocks_suitable += blocks << (order - suitable_order);
	}
	return info;
}

int unusable_free_index(unsigned int order, const struct contig_page_info *info)
{
	/* No free memory is interpreted as all free memory being unusable. */
	if (info->free_pages == 0)
		return 1000;
	return (int)(((info->free_pages - (info->free_blocks_suitable << order)) * 1000ULL) /
		     info->free_pages);
}

int __fragmentation_index(unsigned int order, const struct contig_page_info *info)
{
	const unsigned long requested = 1UL << order;

	if (!info->free_blocks_total)
		return 0;
	/* The request can be served now: fragmentation is not the problem. */
	if (info->free_blocks_suitable)
		return -1000;
	return (int)(1000 - (1000 + (info->free_pages * 1000ULL) / requested) /
				    info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
	const struct contig_page_info info = fill_contig_page_info(zone, order);

	return __fragmentation_index(order, &info);
}

int __init vmstat_files_init(void)
{
	proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_operations);
	proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_operations);
	proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
	proc_create("zoneinfo", 0444, nullptr, &zoneinfo_file_operations);
	return 0;
}
device_initcall(vmstat_files_init);

int __init extfrag_debug_init(void)
{
	struct dentry *extfrag_debug_root = debugfs_create_dir("extfrag", nullptr);

	if (!extfrag_debug_root)
		return -ENOMEM;
	if (!debugfs_create_file("unusable_index", 0444, extfrag_debug_root, nullptr, &unusable_file_ops) ||
	    !debugfs_create_file("extfrag_index", 0444, extfrag_debug_root, nullptr, &extfrag_file_ops)) {
		debugfs_remove_recursive(extfrag_debug_root);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(extfrag_debug_init);

} // extern "C"
