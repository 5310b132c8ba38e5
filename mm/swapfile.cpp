/*
 * Swap areas: the table of areas, their headers, swapon and swapoff, the
 * extent map from slots to device pages, /proc/swaps and the queries other
 * code makes about swap space.
 *
 * Lock order: swapon_mutex, swap_lock, an area's lock, swap_avail_lock.
 */
#include <varno/swap_cgroup.h>
#include "swap_internal.h"
#include <varno/blkdev.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/frontswap.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/namei.h>
#include <varno/oom.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/highmem.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/backing-dev.h>
#include <varno/memcontrol.h>
#include <uapi/varno/sysinfo.h>

using namespace swap_internal;

extern "C" {

struct swap_info_struct *swap_info[MAX_SWAP_AREAS];
unsigned int nr_swapfiles;
DEFINE_SPINLOCK(swap_lock);
DEFINE_SPINLOCK(swap_avail_lock);
DEFINE_MUTEX(swapon_mutex);
PLIST_HEAD(swap_active_head);
PLIST_HEAD(swap_avail_head);
int least_priority;
atomic_long_t nr_swap_pages;
EXPORT_SYMBOL(nr_swap_pages);
long total_swap_pages;

} // extern "C"

namespace {

atomic_t proc_poll_event;
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

/* The largest slot count a swap pte can name: the maximal entry sent through a pte and back. */
unsigned long max_swap_offset()
{
	pte_t pte = swp_entry_to_pte(swp_entry(0, ~0UL));
	return swp_offset(pte_to_swp_entry(pte)) + 1;
}

struct swap_info_struct *alloc_swap_info()
{
	auto *p = static_cast<struct swap_info_struct *>(kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL));
	if (!p)
		return static_cast<struct swap_info_struct *>(ERR_PTR(-ENOMEM));

	spin_lock(&swap_lock);
	unsigned int type;
	for (type = 0; type < nr_swapfiles; type++)
		if (!(swap_info[type]->flags & SWP_USED))
			break;
	if (type >= MAX_SWAP_AREAS) {
		spin_unlock(&swap_lock);
		kfree(p);
		return static_cast<struct swap_info_struct *>(ERR_PTR(-EPERM));
	}
	if (type >= nr_swapfiles) {
		p->type = (signed char)type;
		swap_info[type] = p;
		/* The area is complete before nr_swapfiles lets lockless readers see it. */
		smp_wmb();
		nr_swapfiles++;
	} else {
		kfree(p);
		p = swap_info[type];
	}
	INIT_LIST_HEAD(&p->first_swap_extent.list);
	plist_node_init(&p->list, 0);
	plist_node_init(&p->avail_list, 0);
	p->flags = SWP_USED;
	spin_unlock(&swap_lock);
	spin_lock_init(&p->lock);
	INIT_WORK(&p->discard_work, swap_discard_work);
	return p;
}

int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
	if (S_ISBLK(inode->i_mode)) {
		p->bdev = bdgrab(I_BDEV(inode));
		int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, p);
		if (error < 0) {
			p->bdev = nullptr;
			return error;
		}
		p->old_block_size = block_size(p->bdev);
		error = set_blocksize(p->bdev, PAGE_SIZE);
		if (error < 0)
			return error;
		p->flags |= SWP_BLKDEV;
	} else if (S_ISREG(inode->i_mode)) {
		p->bdev = inode->i_sb->s_bdev;
		inode_lock(inode);
		if (inode->i_flags & IFL_SWAPFILE)
			return -EBUSY;
	} else {
		return -EINVAL;
	}
	return 0;
}

int setup_swap_extents(struct swap_info_struct *sis, u64 *span)
{
	struct file *swap_file = sis->swap_file;
	struct address_space *mapping = swap_file->f_mapping;
	struct inode *inode = mapping->host;

	if (S_ISBLK(inode->i_mode)) {
		int ret = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		return ret;
	}
	if (mapping->a_ops->swap_activate) {
		int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
		if (!ret) {
			sis->flags |= SWP_FILE;
			ret = add_swap_extent(sis, 0, sis->max, 0);
			*span = sis->pages;
		}
		return ret;
	}
	return generic_swapfile_activate(sis, swap_file, span);
}

/*
 * Discards the whole area once at swapon, all but the header page: the
 * first extent from its second page, then every further extent.
 */
int discard_swap(struct swap_info_struct *si)
{
	struct swap_extent *se;
	int err = 0;

	se = &si->first_swap_extent;
	sector_t start_block = (se->start_block + 1) << (PAGE_SHIFT - 9);
	sector_t nr_blocks = ((sector_t)se->nr_pages - 1) << (PAGE_SHIFT - 9);
	if (nr_blocks) {
		err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
		if (err)
			return err;
	}
	list_for_each_entry(se, &si->first_swap_extent.list, list) {
		start_block = se->start_block << (PAGE_SHIFT - 9);
		nr_blocks = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
		err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
		if (err)
			break;
	}
	return err;
}

int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *swap_header,
			       unsigned char *swap_map, struct swap_cluster_info *cluster_info,
			       unsigned long maxpages, u64 *span)
{
	unsigned int nr_good_pages = (unsigned int)(maxpages - 1);

	p->free_clusters.head.flags = CLUSTER_NEXT_NULL;
	p->free_clusters.head.data = 0;
	p->free_clusters.tail = p->free_clusters.head;
	p->discard_clusters = p->free_clusters;

	for (unsigned int i = 0; i < swap_header->info.nr_badpages; i++) {
		unsigned int page_nr = swap_header->info.badpages[i];
		if (page_nr == 0 || page_nr > swap_header->info.last_page)
			return -EINVAL;
		/*
		 * A slot the list names twice is one bad slot: counted again it
		 * would leave the area with fewer good slots than it has (or,
		 * below zero, with billions) and its cluster with more used
		 * slots than a cluster holds.
		 */
		if (page_nr < maxpages && swap_map[page_nr] != SWAP_SLOT_BAD) {
			swap_map[page_nr] = SWAP_SLOT_BAD;
			nr_good_pages--;
			inc_cluster_info_page(p, cluster_info, page_nr);
		}
	}
	/* The tail of the last cluster is never free. */
	for (unsigned long i = maxpages; i < roundup(maxpages, SWAP_CLUSTER_PAGES); i++)
		inc_cluster_info_page(p, cluster_info, i);

	if (!nr_good_pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	swap_map[0] = SWAP_SLOT_BAD;
	inc_cluster_info_page(p, cluster_info, 0);
	p->max = (unsigned int)maxpages;
	p->pages = nr_good_pages;
	int nr_extents = setup_swap_extents(p, span);
	if (nr_extents < 0)
		return nr_extents;
	/*
	 * An activation that mapped fewer pages than the header names (blocks
	 * of the file it could not use) moved the area's end down: the slots
	 * past it are counted as the tail is, or a cluster wholly past the end
	 * would join the free list, and a processor taking it finds no slot
	 * and takes it again for ever.
	 */
	for (unsigned long i = p->max; i < maxpages; i++)
		inc_cluster_info_page(p, cluster_info, i);
	nr_good_pages = p->pages;
	if (!nr_good_pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	if (cluster_info)
		setup_free_clusters(p, cluster_info, maxpages);
	return nr_extents;
}

void free_percpu_cluster(struct swap_info_struct *p)
{
	if (p->percpu_cluster)
		free_percpu(p->percpu_cluster);
	p->percpu_cluster = nullptr;
}

/* Under swap_lock and the area's lock: it takes slots again with its current priority. */
void reinsert_swap_info(struct swap_info_struct *p)
{
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	_enable_swap_info(p, p->prio, p->swap_map, p->cluster_info);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
}

bool any_slots_in_use()
{
	for (unsigned int type = 0; type < nr_swapfiles; type++)
		if (swap_info[type]->inuse_pages)
			return true;
	return false;
}

void empty_mmlist()
{
	SpinLock guard(mmlist_lock);
	struct list_head *p, *next;
	list_for_each_safe(p, next, &init_mm.mmlist)
		list_del_init(p);
}

} // namespace

namespace swap_internal {

void _enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
		       struct swap_cluster_info *cluster_info)
{
	BUG_ON(!spin_is_locked(&swap_lock));
	if (prio >= 0)
		p->prio = (signed short)prio;
	else
		p->prio = (signed short)--least_priority;
	/* The lists run in ascending order: higher priorities first. */
	p->list.prio = -p->prio;
	p->avail_list.prio = -p->prio;
	p->swap_map = swap_map;
	p->cluster_info = cluster_info;
	p->flags |= SWP_WRITEOK;
	atomic_long_add(p->pages, &nr_swap_pages);
	total_swap_pages += p->pages;

	plist_add(&p->list, &swap_active_head);
	/*
	 * A full area put back after a failed swapoff joins the list when a
	 * slot is freed (as any full area does), not now: allocation and the
	 * release of a slot take a full area on the list for a broken one.
	 */
	if (!p->highest_bit)
		return;
	spin_lock(&swap_avail_lock);
	plist_add(&p->avail_list, &swap_avail_head);
	spin_unlock(&swap_avail_lock);
}

} // namespace swap_internal

extern "C" {

unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header, struct inode *inode)
{
	if (memcmp("SWAPSPACE2", swap_header->magic.magic, 10)) {
		pr_err("Unable to find swap-space signature\n");
		return 0;
	}
	if (swap_header->info.version == 0x01000000) {
		swap_header->info.version = 1;
		swap_header->info.last_page = __builtin_bswap32(swap_header->info.last_page);
		swap_header->info.nr_badpages = __builtin_bswap32(swap_header->info.nr_badpages);
		if (swap_header->info.nr_badpages > SWAP_BADPAGES_MAX)
			return 0;
		for (unsigned int i = 0; i < swap_header->info.nr_badpages; i++)
			swap_header->info.badpages[i] = __builtin_bswap32(swap_header->info.badpages[i]);
	} else if (swap_header->info.version != 1) {
		pr_warn("Unable to handle swap header version %d\n", swap_header->info.version);
		return 0;
	}

	p->lowest_bit = 1;
	p->cluster_next = 1;
	p->cluster_nr = 0;

	unsigned long maxpages = max_swap_offset();
	const unsigned long last_page = swap_header->info.last_page;
	if (last_page > maxpages)
		pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
			last_page << (PAGE_SHIFT - 10));
	if (maxpages > last_page) {
		maxpages = last_page + 1;
		/* The count lives in 32-bit fields. */
		if ((unsigned int)maxpages == 0)
			maxpages = 0xffffffffUL;
	}
	p->highest_bit = (unsigned int)(maxpages - 1);

	if (!maxpages)
		return 0;
	const unsigned long swapfilepages = (unsigned long)(inode->i_size >> PAGE_SHIFT);
	if (swapfilepages && maxpages > swapfilepages) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	if (swap_header->info.nr_badpages && S_ISREG(inode->i_mode))
		return 0;
	if (swap_header->info.nr_badpages > SWAP_BADPAGES_MAX)
		return 0;
	return maxpages;
}

long do_swapon(struct filename *name, int swap_flags)
{
	struct swap_info_struct *p = alloc_swap_info();
	struct file *swap_file = nullptr;
	struct address_space *mapping;
	struct inode *inode = nullptr;
	struct page *page = nullptr;
	union swap_header *swap_header;
	unsigned long maxpages;
	unsigned char *swap_map = nullptr;
	struct swap_cluster_info *cluster_info = nullptr;
	unsigned long *frontswap_map = nullptr;
	u64 span = 0;
	int nr_extents;
	int prio;
	int error;

	if (IS_ERR(p))
		return PTR_ERR(p);
	/* The name is copied after the entry is taken: a full table is the error a caller sees first. */
	if (IS_ERR(name)) {
		error = (int)PTR_ERR(name);
		goto bad_swap;
	}

	swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(swap_file)) {
		error = (int)PTR_ERR(swap_file);
		swap_file = nullptr;
		goto bad_swap;
	}
	p->swap_file = swap_file;
	mapping = swap_file->f_mapping;
	inode = mapping->host;

	error = claim_swapfile(p, inode);
	if (unlikely(error))
		goto bad_swap;

	if (!mapping->a_ops->readpage) {
		error = -EINVAL;
		goto bad_swap;
	}
	page = read_mapping_page(mapping, 0, swap_file);
	if (IS_ERR(page)) {
		error = (int)PTR_ERR(page);
		page = nullptr;
		goto bad_swap;
	}
	swap_header = static_cast<union swap_header *>(kmap(page));

	maxpages = read_swap_header(p, swap_header, inode);
	if (unlikely(!maxpages)) {
		error = -EINVAL;
		goto bad_swap;
	}

	swap_map = static_cast<unsigned char *>(vzalloc(maxpages));
	if (!swap_map) {
		error = -ENOMEM;
		goto bad_swap;
	}
	if (bdi_cap_stable_pages_required(inode_to_bdi(inode)))
		p->flags |= SWP_STABLE_WRITES;

	if (p->bdev && test_bit(QUEUE_FLAG_NONROT, &bdev_get_queue(p->bdev)->queue_flags)) {
		p->flags |= SWP_SOLIDSTATE;
		/* An area of the header alone has no slot to start at (it is refused as empty below). */
		p->cluster_next = p->highest_bit ? 1 + (get_random_int() % p->highest_bit) : 1;
		const unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAP_CLUSTER_PAGES);
		cluster_info = static_cast<struct swap_cluster_info *>(
			vzalloc(nr_cluster * sizeof(struct swap_cluster_info)));
		if (!cluster_info) {
			error = -ENOMEM;
			goto bad_swap;
		}
		p->percpu_cluster = static_cast<struct percpu_cluster *>(
			__alloc_percpu(sizeof(struct percpu_cluster), __alignof__(struct percpu_cluster)));
		if (!p->percpu_cluster) {
			error = -ENOMEM;
			goto bad_swap;
		}
		int cpu;
		for_each_possible_cpu(cpu) {
			struct percpu_cluster *cluster = per_cpu_ptr(p->percpu_cluster, cpu);
			cluster->index.flags = CLUSTER_NEXT_NULL;
			cluster->index.data = 0;
			cluster->next = 0;
		}
	}

	error = swap_cgroup_swapon(p->type, maxpages);
	if (error)
		goto bad_swap;

	nr_extents = setup_swap_map_and_extents(p, swap_header, swap_map, cluster_info, maxpages, &span);
	if (unlikely(nr_extents < 0)) {
		error = nr_extents;
		goto bad_swap;
	}
	/* Frontswap's map: an area does without it when there is no memory for it. */
	frontswap_map = static_cast<unsigned long *>(vzalloc(BITS_TO_LONGS(maxpages) * sizeof(long)));

	if (p->bdev && (swap_flags & SWAPON_DISCARD) && blk_queue_discard(bdev_get_queue(p->bdev))) {
		/* Both kinds unless the caller named one. */
		p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAPON_DISCARD_ONCE)
			p->flags &= ~SWP_PAGE_DISCARD;
		else if (swap_flags & SWAPON_DISCARD_PAGES)
			p->flags &= ~SWP_AREA_DISCARD;
		if (p->flags & SWP_AREA_DISCARD) {
			int err = discard_swap(p);
			if (unlikely(err))
				pr_err("swapon: discard_swap(%p): %d\n", (void *)p, err);
		}
	}

	prio = -1;
	if (swap_flags & SWAPON_PREFER)
		prio = (swap_flags & SWAPON_PRIO_MASK) >> SWAPON_PRIO_SHIFT;

	mutex_lock(&swapon_mutex);
	__frontswap_init(p->type, frontswap_map);
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	_enable_swap_info(p, prio, swap_map, cluster_info);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
	pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
		p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
		(unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
		(p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
		(p->flags & SWP_PAGE_DISCARD) ? "c" : "", frontswap_map ? "FS" : "");
	mutex_unlock(&swapon_mutex);
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);

	if (S_ISREG(inode->i_mode))
		inode->i_flags |= IFL_SWAPFILE;
	error = 0;
	goto out;

bad_swap:
	free_percpu_cluster(p);
	if (inode && S_ISBLK(inode->i_mode) && p->bdev) {
		set_blocksize(p->bdev, (int)p->old_block_size);
		blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	}
	destroy_swap_extents(p);
	/* Before the entry is free: a swapon that takes it next sets up the type's records anew. */
	swap_cgroup_swapoff(p->type);
	spin_lock(&swap_lock);
	p->swap_file = nullptr;
	p->flags = 0;
	spin_unlock(&swap_lock);
	vfree(swap_map);
	vfree(cluster_info);
	vfree(frontswap_map);
	if (swap_file) {
		if (inode && S_ISREG(inode->i_mode)) {
			inode_unlock(inode);
			inode = nullptr;
		}
		filp_close(swap_file, nullptr);
	}
out:
	if (page && !IS_ERR(page)) {
		kunmap(page);
		put_page(page);
	}
	if (inode && S_ISREG(inode->i_mode))
		inode_unlock(inode);
	return error;
}

SYSCALL_DEFINE2(swapon, const char __user *, specialfile, int, swap_flags)
{
	if (swap_flags & ~SWAPON_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct filename *name = getname(specialfile);
	long ret = do_swapon(name, swap_flags);
	if (!IS_ERR(name))
		putname(name);
	return ret;
}

long do_swapoff(struct filename *name)
{
	struct swap_info_struct *p = nullptr;
	unsigned char *swap_map;
	struct swap_cluster_info *cluster_info;
	unsigned long *frontswap_map;
	struct file *swap_file, *victim;
	struct address_space *mapping;
	struct inode *inode;
	int err, found = 0;
	unsigned int old_block_size;

	BUG_ON(!current->mm);

	victim = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(victim))
		return PTR_ERR(victim);

	mapping = victim->f_mapping;
	spin_lock(&swap_lock);
	plist_for_each_entry(p, &swap_active_head, list) {
		if (p->flags & SWP_WRITEOK) {
			if (p->swap_file->f_mapping == mapping) {
				found = 1;
				break;
			}
		}
	}
	if (!found) {
		err = -EINVAL;
		spin_unlock(&swap_lock);
		goto out_dput;
	}
	if (!security_vm_enough_memory_mm(current->mm, p->pages)) {
		vm_unacct_memory(p->pages);
	} else {
		err = -ENOMEM;
		spin_unlock(&swap_lock);
		goto out_dput;
	}
	/*
	 * The area's lock first: a slot freed on a full area puts it back on
	 * swap_avail_head while it can still take slots, and that must not
	 * happen between taking it off and clearing SWP_WRITEOK.
	 */
	spin_lock(&p->lock);
	spin_lock(&swap_avail_lock);
	plist_del(&p->avail_list, &swap_avail_head);
	spin_unlock(&swap_avail_lock);
	if (p->prio < 0) {
		struct swap_info_struct *si = p;
		plist_for_each_entry_continue(si, &swap_active_head, list) {
			si->prio++;
			si->list.prio--;
			si->avail_list.prio--;
		}
		least_priority++;
	}
	plist_del(&p->list, &swap_active_head);
	atomic_long_add(-(long)p->pages, &nr_swap_pages);
	total_swap_pages -= p->pages;
	p->flags &= ~SWP_WRITEOK;
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);

	current->signal->oom_flag_origin = true;
	err = try_to_unuse(p->type, false, 0);
	current->signal->oom_flag_origin = false;

	if (err) {
		reinsert_swap_info(p);
		goto out_dput;
	}

	/*
	 * No scan starts now that SWP_WRITEOK is gone, but one that began
	 * before may be discarding a cluster through the extents with the
	 * lock released: the extents stay until it ends.
	 */
	spin_lock(&p->lock);
	while (p->flags >= SWP_SCANNING) {
		spin_unlock(&p->lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
		spin_lock(&p->lock);
	}
	spin_unlock(&p->lock);
	flush_work(&p->discard_work);
	destroy_swap_extents(p);
	if (p->flags & SWP_CONTINUED)
		free_swap_count_continuations(p);

	mutex_lock(&swapon_mutex);
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	if (!any_slots_in_use())
		empty_mmlist();
	/* Scans that started before see highest_bit 0 and give up: wait for them. */
	p->highest_bit = 0;
	while (p->flags >= SWP_SCANNING) {
		spin_unlock(&p->lock);
		spin_unlock(&swap_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
		spin_lock(&swap_lock);
		spin_lock(&p->lock);
	}

	swap_file = p->swap_file;
	old_block_size = p->old_block_size;
	p->swap_file = nullptr;
	p->max = 0;
	swap_map = p->swap_map;
	p->swap_map = nullptr;
	cluster_info = p->cluster_info;
	p->cluster_info = nullptr;
	frontswap_map = p->frontswap_map;
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
	if (frontswap_enabled())
		__frontswap_invalidate_area(p->type);
	p->frontswap_map = nullptr;
	mutex_unlock(&swapon_mutex);
	free_percpu_cluster(p);
	vfree(swap_map);
	vfree(cluster_info);
	vfree(frontswap_map);
	swap_cgroup_swapoff(p->type);

	inode = swap_file->f_mapping->host;
	if (S_ISBLK(inode->i_mode)) {
		struct block_device *bdev = I_BDEV(inode);
		set_blocksize(bdev, (int)old_block_size);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	} else {
		inode_lock(inode);
		inode->i_flags &= ~IFL_SWAPFILE;
		inode_unlock(inode);
	}
	filp_close(swap_file, nullptr);

	/* Only now may a swapon take the entry again. */
	spin_lock(&swap_lock);
	p->flags = 0;
	spin_unlock(&swap_lock);

	err = 0;
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);

out_dput:
	filp_close(victim, nullptr);
	return err;
}

SYSCALL_DEFINE1(swapoff, const char __user *, specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct filename *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long ret = do_swapoff(name);
	putname(name);
	return ret;
}

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block)
{
	struct swap_extent *se;

	if (start_page == 0) {
		se = &sis->first_swap_extent;
		sis->curr_swap_extent = se;
		se->start_page = 0;
		se->nr_pages = nr_pages;
		se->start_block = start_block;
		return 1;
	}
	struct list_head *lh = sis->first_swap_extent.list.prev;
	se = list_entry(lh, struct swap_extent, list);
	BUG_ON(se->start_page + se->nr_pages != start_page);
	if (se->start_block + se->nr_pages == start_block) {
		se->nr_pages += nr_pages;
		return 0;
	}
	struct swap_extent *new_se = static_cast<struct swap_extent *>(kmalloc(sizeof(*se), GFP_KERNEL));
	if (!new_se)
		return -ENOMEM;
	new_se->start_page = start_page;
	new_se->nr_pages = nr_pages;
	new_se->start_block = start_block;
	list_add_tail(&new_se->list, &sis->first_swap_extent.list);
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->first_swap_extent.list)) {
		struct swap_extent *se = list_first_entry(&sis->first_swap_extent.list, struct swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	if (sis->flags & SWP_FILE) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		/*
		 * At swapoff a scan that began before the area stopped taking
		 * slots may still be counting itself out of flags under the
		 * area's lock: change them under it too, or one of the two
		 * updates is lost (and swapoff waits for a scan that ended).
		 */
		spin_lock(&sis->lock);
		sis->flags &= ~SWP_FILE;
		spin_unlock(&sis->lock);
		mapping->a_ops->swap_deactivate(swap_file);
	}
}

sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev)
{
	struct swap_info_struct *sis = swap_info[swp_type(entry)];
	const pgoff_t offset = swp_offset(entry);

	*bdev = sis->bdev;
	struct swap_extent *start_se = sis->curr_swap_extent;
	struct swap_extent *se = start_se;
	for (;;) {
		if (se->start_page <= offset && offset < se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
		se = list_next_entry(se, list);
		sis->curr_swap_extent = se;
		BUG_ON(se == start_se);
	}
}

sector_t map_swap_page(struct page *page, struct block_device **bdev)
{
	return map_swap_entry(swp_entry_t{page_private(page)}, bdev);
}

struct swap_info_struct *page_swap_info(struct page *page)
{
	return swap_info[swp_type(swp_entry_t{page_private(page)})];
}

struct address_space *__page_file_mapping(struct page *page)
{
	VM_BUG_ON_PAGE(!PageSwapCache(page), page);
	return page_swap_info(page)->swap_file->f_mapping;
}
EXPORT_SYMBOL_GPL(__page_file_mapping);

pgoff_t __page_file_index(struct page *page)
{
	VM_BUG_ON_PAGE(!PageSwapCache(page), page);
	return swp_offset(swp_entry_t{page_private(page)});
}
EXPORT_SYMBOL_GPL(__page_file_index);

int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p)
{
	struct block_device *bdev = nullptr;

	if (device) {
		bdev = bdget(device);
		/* A device that cannot be looked up matches no area (not the first one, as device 0 does). */
		if (!bdev)
			return -ENODEV;
	}
	spin_lock(&swap_lock);
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *sis = swap_info[i];
		if (!(sis->flags & SWP_WRITEOK))
			continue;
		if (!bdev || (bdev == sis->bdev && sis->first_swap_extent.start_block == offset)) {
			if (bdev_p)
				*bdev_p = bdgrab(sis->bdev);
			spin_unlock(&swap_lock);
			if (bdev)
				bdput(bdev);
			return (int)i;
		}
	}
	spin_unlock(&swap_lock);
	if (bdev)
		bdput(bdev);
	return -ENODEV;
}

sector_t swapdev_block(int type, pgoff_t offset)
{
	struct block_device *bdev;

	if ((unsigned int)type >= nr_swapfiles)
		return 0;
	if (!(swap_info[type]->flags & SWP_WRITEOK))
		return 0;
	return map_swap_entry(swp_entry((unsigned long)type, offset), &bdev);
}

unsigned int count_swap_pages(int type, int free)
{
	unsigned int n = 0;

	spin_lock(&swap_lock);
	if ((unsigned int)type < nr_swapfiles) {
		struct swap_info_struct *sis = swap_info[type];
		spin_lock(&sis->lock);
		if (sis->flags & SWP_WRITEOK) {
			n = sis->pages;
			if (free)
				n -= sis->inuse_pages;
		}
		spin_unlock(&sis->lock);
	}
	spin_unlock(&swap_lock);
	return n;
}

void si_swapinfo(struct sysinfo *val)
{
	unsigned long nr_to_be_unused = 0;

	spin_lock(&swap_lock);
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
			nr_to_be_unused += si->inuse_pages;
	}
	val->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
	val->totalswap = (unsigned long)total_swap_pages + nr_to_be_unused;
	spin_unlock(&swap_lock);
}

} // extern "C"

/* ---- /proc/swaps ---- */
namespace {

/* The header line's token: not an area. */
void *const SWAP_HEADER_TOKEN = reinterpret_cast<void *>(1);

void *swap_start(struct seq_file *swap, loff_t *pos)
{
	loff_t l = *pos;

	mutex_lock(&swapon_mutex);
	if (!l)
		return SWAP_HEADER_TOKEN;
	for (unsigned int type = 0; type < nr_swapfiles; type++) {
		smp_rmb();
		struct swap_info_struct *si = swap_info[type];
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		if (!--l)
			return si;
	}
	return nullptr;
}

void *swap_next(struct seq_file *swap, void *v, loff_t *pos)
{
	unsigned int type = v == SWAP_HEADER_TOKEN ? 0 : (unsigned int)static_cast<struct swap_info_struct *>(v)->type + 1;

	for (; type < nr_swapfiles; type++) {
		smp_rmb();
		struct swap_info_struct *si = swap_info[type];
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		++*pos;
		return si;
	}
	++*pos;
	return nullptr;
}

void swap_stop(struct seq_file *swap, void *v)
{
	mutex_unlock(&swapon_mutex);
}

int swap_show(struct seq_file *swap, void *v)
{
	if (v == SWAP_HEADER_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	struct swap_info_struct *si = static_cast<struct swap_info_struct *>(v);
	struct file *file = si->swap_file;
	int len = seq_file_path(swap, file, " \t\n\\");
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t",
		   si->pages << (PAGE_SHIFT - 10), si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
	return 0;
}

constinit const struct seq_operations swaps_op = {
	.start = swap_start,
	.stop = swap_stop,
	.next = swap_next,
	.show = swap_show,
};

int swaps_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &swaps_op);
	if (ret)
		return ret;
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	seq->poll_event = atomic_read(&proc_poll_event);
	return 0;
}

unsigned int swaps_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);

	poll_wait(file, &proc_poll_wait, wait);
	if (seq->poll_event != atomic_read(&proc_poll_event)) {
		seq->poll_event = atomic_read(&proc_poll_event);
		return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	}
	return POLLIN | POLLRDNORM;
}

constinit const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = swaps_poll,
	.open = swaps_open,
	.release = seq_release,
};

int procswaps_init(void)
{
	proc_create("swaps", 0, nullptr, &proc_swaps_operations);
	return 0;
}
device_initcall(procswaps_init);

} // namespace
