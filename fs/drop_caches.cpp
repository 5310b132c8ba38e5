/*
 * The "drop_caches" file of /proc/sys/vm: writing 1 drops the clean page
 * cache of every file system, 2 shrinks the reclaimable kernel caches
 * (dentries, inodes and the like), 3 does both; adding 4 stops the report
 * each write prints. Dirty, locked, mapped and written-back pages stay.
 */
#include "internal.h"
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/vmstat.h>

namespace {

/* Bit 2: later writes are not reported. */
int stfu;

void drop_pagecache_one_sb(struct super_block *sb, void *)
{
	drop_pagecache_sb(sb);
}

} // namespace

extern "C" {

int sysctl_drop_caches;

void drop_pagecache_sb(struct super_block *sb)
{
	struct inode *inode, *toput_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || inode->i_mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		/* The reference keeps the inode, and so our place in the list, while unlocked. */
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
		iput(toput_inode);
		toput_inode = inode;
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(toput_inode);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			       loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1) {
		iterate_supers(drop_pagecache_one_sb, nullptr);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!stfu)
		pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current),
			sysctl_drop_caches);
	stfu |= sysctl_drop_caches & 4;
	return 0;
}

} // extern "C"
