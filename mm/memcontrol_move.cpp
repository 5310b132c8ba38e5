/*
 * Moving charges with a process that moves between groups of a version-1
 * hierarchy ("memory.move_charge_at_immigrate": bit 0 anonymous pages and
 * their swap slots, bit 1 file pages). Before the move is committed the
 * pages the address space maps are counted and the destination charged
 * for them in advance; after it each page's group is switched, paid by
 * that precharge, and the source is uncharged at the end.
 *
 * The state is one record: the control-group core runs the attach steps
 * of one migration at a time.
 */
#include "memcontrol_internal.h"
#include <varno/cgroup.h>
#include <varno/mm.h>
#include <varno/mm_inline.h>
#include <varno/mm_tables.h>
#include <varno/pagemap.h>
#include <varno/pagewalk.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include <varno/swap_cgroup.h>
#include <varno/shmem_fs.h>
#include <varno/radix-tree.h>
#include <varno/backing-dev.h>
#include <varno/vmscan.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/rwsem.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/rcupdate.h>
#include <varno/wait.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

constexpr unsigned long MOVE_ANON = 1UL << 0;
constexpr unsigned long MOVE_FILE = 1UL << 1;

// MC_TARGET_NONE has to stay zero: callers and get_mctgt_type test the result as a plain truth
// value.
enum mc_target_type { MC_TARGET_NONE, MC_TARGET_PAGE, MC_TARGET_SWAP };

union mc_target {
	struct page *page;
	swp_entry_t ent;
};

// The lock covers mm, from and to, which wait_acct_move reads from other tasks. The counts are
// changed without it, by the task doing the attach steps.
struct move_charge_struct {
	spinlock_t lock;
	struct mm_struct *mm;
	struct mem_cgroup *from;
	struct mem_cgroup *to;
	unsigned long flags;
	// Pages charged to the destination and not yet used. While the address space is being counted
	// it serves as the plain counter, with nothing charged behind it.
	unsigned long precharge;
	// Pages switched to the destination whose charge the source still holds until
	// __mem_cgroup_clear_mc.
	unsigned long moved_charge;
	unsigned long moved_swap;
	// The task running the attach, not the one being moved. Chargers wait on waitq while it is
	// set.
	struct task_struct *moving_task;
	wait_queue_head_t waitq;
} mc = {
	.lock = __SPIN_LOCK_UNLOCKED(mc.lock),
	.waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

// On failure the pages charged so far stay in mc.precharge, for mem_cgroup_clear_mc to give back.
// With count 5 and the third single charge failing, 2 remain there.
int mem_cgroup_do_precharge(unsigned long count)
{
	/* One bulk charge first, without reclaim. */
	if (!memcg::charge_pages(mc.to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, (unsigned int)count)) {
		mc.precharge += count;
		return 0;
	}
	while (count--) {
		int ret = memcg::charge_pages(mc.to, GFP_KERNEL | __GFP_NORETRY, 1);

		if (ret)
			return ret;
		mc.precharge++;
	}
	return 0;
}

struct page *mc_handle_present_pte(struct vm_area_struct *vma, unsigned long addr, pte_t ptent)
{
	struct page *page = vm_normal_page(vma, addr, ptent);

	if (!page || !page_mapped(page))
		return nullptr;
	if (PageAnon(page)) {
		if (!(mc.flags & MOVE_ANON))
			return nullptr;
	} else if (!(mc.flags & MOVE_FILE)) {
		return nullptr;
	}
	// Fails for a page whose last reference is already gone; such a page is passed over.
	if (!get_page_unless_zero(page))
		return nullptr;
	return page;
}

struct page *mc_handle_swap_pte(pte_t ptent, swp_entry_t *entry)
{
	swp_entry_t ent = pte_to_swp_entry(ptent);

	// Swap-format entries that name no swap slot, such as migration entries, have nothing to move.
	if (!(mc.flags & MOVE_ANON) || non_swap_entry(ent))
		return nullptr;
	struct page *page = find_get_page(swap_address_space(ent), ent.val);

	// The slot is reported only when memory plus swap is accounted, so moved_swap stays zero
	// otherwise. The page may be null with the slot set, when it is no longer in the swap cache.
	if (memcg::memsw_accounting())
		*entry = ent;
	return page;
}

// Handles an empty entry in a file mapping: the page at that offset may be in the page cache
// without being mapped here, and still moves. Swapped-out shmem pages come this way too, so their
// slots follow MOVE_FILE, not MOVE_ANON.
struct page *mc_handle_file_pte(struct vm_area_struct *vma, unsigned long addr, swp_entry_t *entry)
{
	struct address_space *mapping;

	if (!vma->vm_file || !(mc.flags & MOVE_FILE))
		return nullptr;
	mapping = vma->vm_file->f_mapping;
	pgoff_t pgoff = linear_page_index(vma, addr);

	if (shmem_mapping(mapping)) {
		struct page *page = find_get_entry(mapping, pgoff);

		// Shmem leaves an exceptional entry where a page was swapped out. It encodes the slot and
		// is no page pointer, so it carries no reference to drop.
		if (radix_tree_exceptional_entry(page)) {
			swp_entry_t swp = shmem_radix_to_swp(page);

			if (memcg::memsw_accounting())
				*entry = swp;
			return find_get_page(swap_address_space(swp), swp.val);
		}
		return page;
	}
	return find_get_page(mapping, pgoff);
}

// A null target only asks for the type. With a target, MC_TARGET_PAGE hands the caller a page
// reference; in the other cases no reference is left held.
enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr, pte_t ptent,
				   union mc_target *target)
{
	struct page *page = nullptr;
	enum mc_target_type ret = MC_TARGET_NONE;
	swp_entry_t ent = { .val = 0 };

	if (pte_present(ptent))
		page = mc_handle_present_pte(vma, addr, ptent);
	else if (!pte_none(ptent))
		page = mc_handle_swap_pte(ptent, &ent);
	else
		page = mc_handle_file_pte(vma, addr, &ent);

	if (!page && !ent.val)
		return ret;
	if (page) {
		// Read without the page lock, so this is only a first look; mem_cgroup_move_account checks
		// again under the lock.
		if (page->mem_cgroup == mc.from) {
			ret = MC_TARGET_PAGE;
			if (target)
				target->page = page;
		}
		if (!ret || !target)
			put_page(page);
	}
	// The slot is considered only if the page did not qualify, so one entry never counts as both a
	// page and a slot.
	if (ent.val && !ret && lookup_swap_cgroup_id(ent) == mem_cgroup_id(mc.from)) {
		ret = MC_TARGET_SWAP;
		if (target)
			target->ent = ent;
	}
	return ret;
}

/* Huge-page areas carry no page tables of small pages to walk. */
int skip_hugetlb(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	return (walk->vma->vm_flags & VM_HUGETLB) ? 1 : 0;
}

int mem_cgroup_count_precharge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);

	for (pte_t *p = pte; addr != end; p++, addr += PAGE_SIZE)
		if (get_mctgt_type(vma, addr, *p, nullptr))
			mc.precharge++;
	pte_unmap_unlock(pte, ptl);
	return 0;
}

unsigned long mem_cgroup_count_precharge(struct mm_struct *mm)
{
	struct mm_walk walk = {};

	walk.pmd_entry = mem_cgroup_count_precharge_pte_range;
	walk.test_walk = skip_hugetlb;
	walk.mm = mm;
	down_read(&mm->mmap_sem);
	walk_page_range(0, mm->highest_vm_end, &walk);
	up_read(&mm->mmap_sem);

	// Taken out and zeroed because nothing is charged yet: mem_cgroup_clear_mc would otherwise
	// cancel charges never made.
	unsigned long precharge = mc.precharge;

	mc.precharge = 0;
	return precharge;
}

void stat_move(struct mem_cgroup *from, struct mem_cgroup *to, int idx)
{
	this_cpu_sub(from->head.stat->count[idx], 1);
	this_cpu_add(to->head.stat->count[idx], 1);
}

/* The page's group, statistics and LRU vector become to's; the counters are settled at the end. */
int mem_cgroup_move_account(struct page *page, struct mem_cgroup *from, struct mem_cgroup *to)
{
	unsigned long flags;
	bool anon = PageAnon(page);
	int ret = -EINVAL;

	// The caller holds the page-table spinlock and cannot sleep for the page lock. A busy page
	// simply stays with the source.
	if (!trylock_page(page))
		return -EBUSY;
	if (page->mem_cgroup != from)
		goto out_unlock;
	// Keeps updaters that take move_lock from changing these states between the transfer of the
	// counts and the switch of page->mem_cgroup; a later decrement would otherwise hit the wrong
	// group.
	spin_lock_irqsave(&from->move_lock, flags);
	if (!anon && page_mapped(page))
		stat_move(from, to, MEM_CGROUP_STAT_FILE_MAPPED);
	if (!anon && PageDirty(page)) {
		struct address_space *mapping = page_mapping(page);

		if (mapping && mapping_cap_account_dirty(mapping))
			stat_move(from, to, MEM_CGROUP_STAT_DIRTY);
	}
	if (PageWriteback(page))
		stat_move(from, to, MEM_CGROUP_STAT_WRITEBACK);
	page->mem_cgroup = to;
	spin_unlock_irqrestore(&from->move_lock, flags);
	memcg::stat_page(to, page, 1);
	memcg::stat_page(from, page, -1);
	ret = 0;
out_unlock:
	unlock_page(page);
	return ret;
}

int mem_cgroup_move_swap_account(swp_entry_t entry, struct mem_cgroup *from, struct mem_cgroup *to)
{
	unsigned short old_id = mem_cgroup_id(from), new_id = mem_cgroup_id(to);

	// The exchange succeeds only if the slot's record still names from. If the slot was freed or
	// changed hands meanwhile, the old value differs and nothing is moved.
	if (swap_cgroup_cmpxchg(entry, old_id, new_id) != old_id)
		return -EINVAL;
	stat_move(from, to, MEM_CGROUP_STAT_SWAP);
	return 0;
}

// Settles the counters. Say 10 were precharged, then 6 pages and 3 slots moved: 1 is cancelled on
// to and 6 on from, 3 leave from's memsw and 3 leave to's memory. The destination keeps 6 in
// memory and 9 in memsw.
void __mem_cgroup_clear_mc(void)
{
	struct mem_cgroup *from = mc.from, *to = mc.to;

	if (mc.precharge) {
		memcg::cancel_pages(to, (unsigned int)mc.precharge);
		mc.precharge = 0;
	}
	if (mc.moved_charge) {
		memcg::cancel_pages(from, (unsigned int)mc.moved_charge);
		mc.moved_charge = 0;
	}
	if (mc.moved_swap) {
		if (!memcg::is_root(from))
			page_counter_uncharge(&from->memsw, mc.moved_swap);
		// A slot pins its group through the id, while a precharged page holds a css reference. So
		// from loses id references, and to gains them in exchange for its css references.
		memcg::id_put_many(from, (unsigned int)mc.moved_swap);
		/* The precharge charged memory and memory plus swap; a slot holds only the latter. */
		if (!memcg::is_root(to))
			page_counter_uncharge(&to->memory, mc.moved_swap);
		memcg::id_get_many(to, (unsigned int)mc.moved_swap);
		for (unsigned long i = 0; i < mc.moved_swap; i++)
			css_put(&to->css);
		mc.moved_swap = 0;
	}
	memcg::memcg_oom_recover(from);
	memcg::memcg_oom_recover(to);
	wake_up_all(&mc.waitq);
}

void mem_cgroup_clear_mc(void)
{
	struct mm_struct *mm = mc.mm;

	/* Before the wake-ups: woken chargers must not wait again. */
	mc.moving_task = nullptr;
	__mem_cgroup_clear_mc();
	// wait_acct_move must see from and to either both set or both cleared, as it passes both to
	// is_descendant.
	spin_lock(&mc.lock);
	mc.from = nullptr;
	mc.to = nullptr;
	mc.mm = nullptr;
	spin_unlock(&mc.lock);
	// Drops the reference mem_cgroup_can_attach took. It comes after the unlock because the last
	// mmput may sleep.
	mmput(mm);
}

int mem_cgroup_move_charge_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl;
	int ret;

retry:
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	pte_t *p = pte;

	for (; addr != end; addr += PAGE_SIZE, p++) {
		union mc_target target;

		// Leaves the loop with addr at the first entry not handled. The lock is then dropped,
		// since charging may sleep, and the retry resumes from that address.
		if (!mc.precharge)
			break;
		switch (get_mctgt_type(vma, addr, *p, &target)) {
		case MC_TARGET_PAGE: {
			struct page *page = target.page;

			// Off the LRU, the page cannot be on a list of from while its group changes;
			// putback_lru_page then files it under the new group. A page that cannot be isolated
			// is left with from.
			if (isolate_lru_page(page))
				goto put;
			if (!mem_cgroup_move_account(page, mc.from, mc.to)) {
				mc.precharge--;
				mc.moved_charge++;
			}
			putback_lru_page(page);
put:
			put_page(page);
			break;
		}
		case MC_TARGET_SWAP:
			if (!mem_cgroup_move_swap_account(target.ent, mc.from, mc.to)) {
				mc.precharge--;
				mc.moved_swap++;
			}
			break;
		default:
			break;
		}
	}
	pte_unmap_unlock(pte, ptl);
	if (addr != end) {
		/* The precharge ran out (a page mapped twice was counted twice): one more, or stop here. */
		ret = mem_cgroup_do_precharge(1);
		if (!ret)
			goto retry;
		// The non-zero result ends the walk. Pages not reached stay charged to the source, and the
		// task's move still stands.
		return ret;
	}
	return 0;
}

void mem_cgroup_move_charge(void)
{
	struct mm_walk walk = {};

	walk.pmd_entry = mem_cgroup_move_charge_pte_range;
	walk.test_walk = skip_hugetlb;
	walk.mm = mc.mm;
	// Pages still waiting in per-processor batches are not on an LRU list yet, and
	// isolate_lru_page would fail on them.
	lru_add_drain_all();
	/* From here on statistics updaters of from's pages take its move_lock. */
	atomic_inc(&mc.from->head.moving_account);
	// Waits out RCU readers that may have seen moving_account at zero and gone on without the
	// lock.
	synchronize_rcu();
	while (!down_read_trylock(&mc.mm->mmap_sem)) {
		/* The holder may wait for this move: give back the precharge and go page by page. */
		__mem_cgroup_clear_mc();
		schedule();
	}
	walk_page_range(0, mc.mm->highest_vm_end, &walk);
	up_read(&mc.mm->mmap_sem);
	atomic_dec(&mc.from->head.moving_account);
}

} // namespace

namespace memcg {

bool wait_acct_move(struct mem_cgroup *memcg)
{
	struct task_struct *moving = READ_ONCE(mc.moving_task);

	// The mover charges the destination itself, and would sleep here waiting for its own move to
	// end.
	if (!moving || moving == current)
		return false;
	bool involved = false;
	{
		SpinLock guard(mc.lock);
		// Only a move with an end inside memcg's subtree can relieve its limit.
		if (mc.from)
			involved = is_descendant(mc.from, memcg) || is_descendant(mc.to, memcg);
	}
	if (!involved)
		return false;
	DEFINE_WAIT(wait);
	prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
	// Checked again once on the queue: moving_task is cleared before the wake-up, so a move ending
	// in between is noticed here instead of being slept through.
	if (READ_ONCE(mc.moving_task))
		schedule();
	finish_wait(&mc.waitq, &wait);
	return true;
}

} // namespace memcg

int mem_cgroup_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css, *dst_css = nullptr;
	struct task_struct *leader, *p = nullptr;
	struct mem_cgroup *memcg = nullptr, *from;
	unsigned long move_flags;
	struct mm_struct *mm;
	int ret = 0;

	if (memcg::on_dfl())
		return 0;
	cgroup_taskset_for_each(leader, css, tset) {
		// Only a thread group leader brings charges along; threads moved alone leave them behind.
		if (leader != leader->group_leader)
			continue;
		WARN_ON_ONCE(p);
		p = leader;
		dst_css = css;
	}
	if (!p)
		return 0;
	memcg = memcg::from_css(dst_css);
	move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
	if (!move_flags)
		return 0;
	from = mem_cgroup_from_task(p);
	BUG_ON(from == memcg);

	// This reference is kept in mc.mm until mem_cgroup_clear_mc, so the address space outlives the
	// steps in between.
	mm = get_task_mm(p);
	if (!mm)
		return 0;
	/* Charges move only with the owner of the address space. */
	if (READ_ONCE(mm->owner) != p) {
		mmput(mm);
		return 0;
	}
	BUG_ON(mc.from || mc.to || mc.precharge || mc.moved_charge || mc.moved_swap);
	spin_lock(&mc.lock);
	mc.mm = mm;
	mc.from = from;
	mc.to = memcg;
	mc.flags = move_flags;
	spin_unlock(&mc.lock);

	unsigned long precharge = mem_cgroup_count_precharge(mm);

	// Set before precharging, so that wait_acct_move recognises this task and other chargers can
	// already wait for the move.
	mc.moving_task = current;
	ret = mem_cgroup_do_precharge(precharge);
	if (ret)
		mem_cgroup_clear_mc();
	return ret;
}

void mem_cgroup_cancel_attach(struct cgroup_taskset *tset)
{
	// mc.to is set only if mem_cgroup_can_attach prepared a move; otherwise there is nothing to
	// undo.
	if (mc.to)
		mem_cgroup_clear_mc();
}

void mem_cgroup_move_task(void)
{
	if (mc.to) {
		mem_cgroup_move_charge();
		mem_cgroup_clear_mc();
	}
}
