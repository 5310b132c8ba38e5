/*
 * Moving pages between NUMA nodes: the move_pages system call (query the
 * node of each page of a process, or move the pages to given nodes) and
 * NUMA balancing's move of a misplaced page towards the node of the CPU
 * that faulted on it, rate-limited per destination node.
 */
#include <varno/security.h>
#include <varno/migrate.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/gup.h>
#include <varno/hugetlb.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <asm/current.h>
#include "memory_internal.h"
#include "mempolicy_standin.h"
#include <varno/trace_events_compaction.h>

DEFINE_TRACE(mm_numa_migrate_ratelimit);

namespace {

/* One request of a move_pages chunk. */
struct page_to_node {
	unsigned long addr;
	struct page *page;
	int node;
	int status;
};

/* The node value that ends a chunk. */
constexpr int CHUNK_END = MAX_NUMNODES;
/* A chunk fills one page; its last entry is the end marker. */
constexpr unsigned long CHUNK_ENTRIES = PAGE_SIZE / sizeof(struct page_to_node) - 1;
/* Addresses per round trip of the query form. */
constexpr unsigned long STAT_CHUNK = 16;

/* move_pages flags. */
constexpr int MOVE_FLAG_OWN = MPOL_MF_MOVE;
constexpr int MOVE_FLAG_ALL = MPOL_MF_MOVE_ALL;

/* Misplaced-page moves accepted per destination node per window, and the window. */
constexpr unsigned int ratelimit_pages = 128 << (20 - PAGE_SHIFT);
constexpr unsigned int migrate_interval_millisecs = 100;

/* Never reclaims, never warns: balancing must not disturb the destination. */
constexpr gfp_t MISPLACED_GFP = (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS | __GFP_NOWARN |
				  __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE) &
				 ~(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM);

bool vma_can_migrate(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VM_IO | VM_PFNMAP))
		return false;
	/* Pages of a file that must stay below the policy zone cannot follow a policy. */
	if (vma->vm_file && gfp_zone(mapping_gfp_mask(vma->vm_file->f_mapping)) < policy_zone)
		return false;
	return true;
}

struct page *new_page_node(struct page *p, unsigned long priv, int **result)
{
	struct page_to_node *pm = (struct page_to_node *)priv;

	while (pm->node != CHUNK_END && pm->page != p)
		pm++;
	if (pm->node == CHUNK_END)
		return nullptr;

	*result = &pm->status;
	if (PageHuge(p))
		return alloc_huge_page_node(page_hstate(compound_head(p)), pm->node);
	return __alloc_pages_node(pm->node, GFP_HIGHUSER_MOVABLE | __GFP_THISNODE, 0);
}

void add_isolated(struct page *page, long delta)
{
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)),
			    delta);
}

/*
 * Looks up and isolates the pages of one chunk and migrates them; each
 * entry's status gets its page's new node or why it was not moved.
 * Returns 0 or a negative error of migrate_pages.
 */
int do_move_page_to_node_array(struct mm_struct *mm, struct page_to_node *pm, int migrate_all)
{
	struct page_to_node *const chunk = pm;
	LIST_HEAD(pagelist);
	int err;

	down_read(&mm->mmap_sem);
	for (; pm->node != CHUNK_END; ++pm) {
		struct vm_area_struct *vma = find_vma(mm, pm->addr);
		struct page *page;

		err = -EFAULT;
		if (!vma || pm->addr < vma->vm_start || !vma_can_migrate(vma))
			goto set_status;

		/* No transparent huge pages exist: nothing needs splitting on the way. */
		page = follow_page(vma, pm->addr, FOLL_GET | FOLL_DUMP);
		err = PTR_ERR_OR_ZERO(page);
		if (IS_ERR(page))
			goto set_status;
		err = -ENOENT;
		if (!page)
			goto set_status;

		pm->page = page;
		err = page_to_nid(page);
		if (err == pm->node)
			goto put_and_set; /* already there */

		/* A huge page is mapped as a whole: count its mappings, not the subpage's. */
		err = -EACCES;
		if (__page_mapcount(page) > 1 && !migrate_all)
			goto put_and_set;

		if (PageHuge(page)) {
			if (PageHead(page))
				isolate_huge_page(page, &pagelist);
			goto put_and_set;
		}

		err = isolate_lru_page(page);
		if (!err) {
			list_add_tail(&page->lru, &pagelist);
			add_isolated(page, 1);
		}
put_and_set:
		/* The isolation (if any) holds its own reference. */
		put_page(page);
set_status:
		pm->status = err;
	}

	err = 0;
	if (!list_empty(&pagelist)) {
		err = migrate_pages(&pagelist, new_page_node, nullptr, (unsigned long)chunk,
				    MIGRATE_SYNC, MR_SYSCALL);
		if (err)
			putback_movable_pages(&pagelist);
	}
	up_read(&mm->mmap_sem);
	return err;
}

int do_pages_move(struct mm_struct *mm, nodemask_t task_nodes, unsigned long nr_pages,
		  const void __user *const __user *pages, const int __user *nodes, int __user *status, int flags)
{
	unsigned long chunk_start;
	int err = -ENOMEM;

	struct page_to_node *pm = (struct page_to_node *)__get_free_page(GFP_KERNEL);
	if (!pm)
		goto out;

	migrate_prep();

	for (chunk_start = 0; chunk_start < nr_pages; chunk_start += CHUNK_ENTRIES) {
		const unsigned long chunk_nr_pages = min(nr_pages - chunk_start, CHUNK_ENTRIES);

		for (unsigned long j = 0; j < chunk_nr_pages; j++) {
			const void __user *p;
			int node;

			err = -EFAULT;
			if (get_user(p, pages + j + chunk_start))
				goto out_pm;
			pm[j].addr = (unsigned long)p;
			if (get_user(node, nodes + j + chunk_start))
				goto out_pm;

			err = -ENODEV;
			if (node < 0 || node >= MAX_NUMNODES)
				goto out_pm;
			if (!node_state(node, N_MEMORY))
				goto out_pm;
			err = -EACCES;
			if (!node_isset(node, task_nodes))
				goto out_pm;

			pm[j].node = node;
			pm[j].page = nullptr;
			pm[j].status = 0;
		}
		pm[chunk_nr_pages].node = CHUNK_END;

		err = do_move_page_to_node_array(mm, pm, flags & MOVE_FLAG_ALL);
		if (err < 0)
			goto out_pm;

		for (unsigned long j = 0; j < chunk_nr_pages; j++) {
			if (put_user(pm[j].status, status + j + chunk_start)) {
				err = -EFAULT;
				goto out_pm;
			}
		}
	}
	err = 0;

out_pm:
	free_page((unsigned long)pm);
out:
	return err;
}

void do_pages_stat_array(struct mm_struct *mm, unsigned long nr_pages, const void __user **pages, int *status)
{
	down_read(&mm->mmap_sem);
	for (unsigned long i = 0; i < nr_pages; i++) {
		const unsigned long addr = (unsigned long)(*pages);
		struct vm_area_struct *vma = find_vma(mm, addr);
		int err = -EFAULT;

		if (!vma || addr < vma->vm_start)
			goto set_status;
		{
			struct page *page = follow_page(vma, addr, FOLL_DUMP);
			err = PTR_ERR_OR_ZERO(page);
			if (IS_ERR(page))
				goto set_status;
			err = page ? page_to_nid(page) : -ENOENT;
		}
set_status:
		*status = err;
		pages++;
		status++;
	}
	up_read(&mm->mmap_sem);
}

/* Counts a misplaced move towards pgdat; true when its window's allowance is used up. */
bool numamigrate_update_ratelimit(pg_data_t *pgdat, unsigned long nr_pages)
{
	if (time_after(jiffies, pgdat->numabalancing_migrate_next_window)) {
		SpinLock guard(pgdat->numabalancing_migrate_lock);
		pgdat->numabalancing_migrate_nr_pages = 0;
		pgdat->numabalancing_migrate_next_window = jiffies + msecs_to_jiffies(migrate_interval_millisecs);
	}
	if (pgdat->numabalancing_migrate_nr_pages > ratelimit_pages) {
		trace_mm_numa_migrate_ratelimit(current, pgdat->node_id, nr_pages);
		return true;
	}
	/* Lost updates are harmless: the limit is approximate. */
	pgdat->numabalancing_migrate_nr_pages += nr_pages;
	return false;
}

/* Has the destination room above its high watermark for nr_pages more? */
bool migrate_balanced_pgdat(pg_data_t *pgdat, unsigned long nr_pages)
{
	for (int z = pgdat->nr_zones - 1; z >= 0; z--) {
		struct zone *zone = pgdat->node_zones + z;

		if (!populated_zone(zone))
			continue;
		/*
		 * A node reclaim has given up on takes no more pages. A node it
		 * never scanned has not been given up on, even when it holds no
		 * reclaimable pages at all (a node only ever used for anonymous
		 * memory without swap would otherwise never receive a page).
		 */
		if (node_page_state_snapshot(pgdat, NR_PAGES_SCANNED) && !pgdat_reclaimable(pgdat))
			continue;
		if (!zone_watermark_ok(zone, 0, zone->watermark[WMARK_HIGH] + nr_pages, 0, 0))
			continue;
		return true;
	}
	return false;
}

int numamigrate_isolate_page(pg_data_t *pgdat, struct page *page)
{
	const unsigned long nr = 1UL << compound_order(page);

	if (!migrate_balanced_pgdat(pgdat, nr))
		return 0;
	if (isolate_lru_page(page))
		return 0;
	add_isolated(page, (long)nr);
	/* Isolation holds a reference of its own: drop the caller's. */
	put_page(page);
	return 1;
}

} // namespace

extern "C" {

struct page *alloc_misplaced_dst_page(struct page *page, unsigned long data, int **result)
{
	const int nid = (int)data;
	return __alloc_pages_node(nid, MISPLACED_GFP, 0);
}

int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node)
{
	pg_data_t *pgdat = NODE_DATA(node);
	LIST_HEAD(migratepages);

	/* Shared libraries' pages stay where they are. */
	if (page_mapcount(page) != 1 && page_is_file_cache(page) && (vma->vm_flags & VM_EXEC))
		goto out;
	if (numamigrate_update_ratelimit(pgdat, 1))
		goto out;
	if (!numamigrate_isolate_page(pgdat, page))
		goto out;

	list_add(&page->lru, &migratepages);
	if (migrate_pages(&migratepages, alloc_misplaced_dst_page, nullptr, (unsigned long)node, MIGRATE_ASYNC,
			  MR_NUMA_MISPLACED)) {
		if (!list_empty(&migratepages)) {
			list_del(&page->lru);
			add_isolated(page, -1);
			putback_lru_page(page);
		}
		return 0;
	}
	count_vm_event(NUMA_PAGE_MIGRATE);
	return 1;

out:
	put_page(page);
	return 0;
}

int do_pages_stat(struct mm_struct *mm, unsigned long nr_pages, const void __user *const __user *pages,
		  int __user *status)
{
	const void __user *chunk_pages[STAT_CHUNK];
	int chunk_status[STAT_CHUNK];

	while (nr_pages) {
		const unsigned long chunk_nr = min(nr_pages, STAT_CHUNK);

		if (copy_from_user(chunk_pages, pages, chunk_nr * sizeof(*chunk_pages)))
			break;
		do_pages_stat_array(mm, chunk_nr, chunk_pages, chunk_status);
		if (copy_to_user(status, chunk_status, chunk_nr * sizeof(*status)))
			break;
		pages += chunk_nr;
		status += chunk_nr;
		nr_pages -= chunk_nr;
	}
	return nr_pages ? -EFAULT : 0;
}

} // extern "C"

SYSCALL_DEFINE6(move_pages, pid_t, pid, unsigned long, nr_pages, const void __user *const __user *, pages,
		const int __user *, nodes, int __user *, status, int, flags)
{
	struct task_struct *task;
	struct mm_struct *mm;
	nodemask_t task_nodes;
	int err;

	if (flags & ~(MOVE_FLAG_OWN | MOVE_FLAG_ALL))
		return -EINVAL;
	if ((flags & MOVE_FLAG_ALL) && !capable(CAP_SYS_NICE))
		return -EPERM;

	rcu_read_lock();
	task = pid ? find_task_by_vpid(pid) : current;
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(task);
	rcu_read_unlock();

	/* Moving another process's pages needs the right to trace it, judged by the real ids. */
	if (!ptrace_may_access(task, PTRACE_MODE_READ_REALCREDS)) {
		err = -EPERM;
		goto out;
	}
	err = security_task_movememory(task);
	if (err)
		goto out;

	task_nodes = cpuset_mems_allowed(task);
	mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -EINVAL;

	if (nodes)
		err = do_pages_move(mm, task_nodes, nr_pages, pages, nodes, status, flags);
	else
		err = do_pages_stat(mm, nr_pages, pages, status);
	mmput(mm);
	return err;

out:
	put_task_struct(task);
	return err;
}
