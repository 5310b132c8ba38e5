/*
 * The per-process /proc files from user programs: status, stat, statm and
 * the attribute files (tests/user/proc_self_status.c), maps, smaps,
 * pagemap and clear_refs (proc_self_maps.c), and mem, environ, cmdline and
 * auxv with their access rules and an exiting target (proc_self_mem.c), and
 * the ELF image of /proc/kcore (proc_kcore.c); in the kernel, the SwapPss
 * smaps gathers for a swap slot that a forked child shares.
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/mman.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/pagewalk.h>
#include <varno/rmap.h>
#include <varno/swap.h>
#include "ktest_uprog.h"
#include "ktest_mm_borrowed.h"
#include "ktest_swapdev.h"
#include "../../fs/proc/task_mmu.h"

namespace {

using ktest_uprog::check_run;

const char *const status_lines[] = {
	"proc_self_status: ids, state, threads and signal masks",
	"proc_self_status: resident size and statm",
	"proc_self_status: zombie stat and children",
	"proc_self_status: comm, oom adjustments, limits and the other attribute files",
	"proc_self_status: attribute writes at their edges",
	"proc_self_status: adjustments racing processes that share the memory",
	"proc_self_status: adjustments reach a namespace's init that shares the memory",
	"proc_self_status: passed",
	nullptr,
};
const char *const maps_lines[] = {
	"proc_self_maps: lines after mmap, mprotect and munmap, file names, heap and stack",
	"proc_self_maps: smaps of private and shared pages",
	"proc_self_maps: pagemap and soft-dirty bits",
	"proc_self_maps: resumed reading while areas are added",
	"proc_self_maps: resumed reading after the area read last is unmapped",
	"proc_self_maps: resumed reading after the top areas are unmapped",
	"proc_self_maps: a read into a bad buffer loses no areas",
	"proc_self_maps: passed",
	nullptr,
};
const char *const kcore_lines[] = { "proc_kcore: passed", nullptr };
const char *const mem_lines[] = {
	"proc_self_mem: mem reads and writes its own memory",
	"proc_self_mem: cmdline and environ across pages",
	"proc_self_mem: auxv",
	"proc_self_mem: prctl memory-map options",
	"proc_self_mem: environ and cmdline across a gap",
	"proc_self_mem: another user's memory files are refused",
	"proc_self_mem: files of an exiting process",
	"proc_self_mem: forced writes and addresses above the user range",
	"proc_self_mem: access decided at open",
	"proc_self_mem: passed",
	nullptr,
};

/*
 * A security module of the test's own refuses reading and setting the
 * scheduling of a task named "lsm-sched-no" (and of nothing else), so
 * that another task's timer slack shows that the module is asked.
 */
int sched_check(struct task_struct *p)
{
	return strcmp(p->comm, "lsm-sched-no") == 0 ? -EACCES : 0;
}

struct security_hook_list sched_hooks[] = {
	LSM_HOOK_INIT(task_getscheduler, sched_check),
	LSM_HOOK_INIT(task_setscheduler, sched_check),
};

const char *const slack_lines[] = { "proc_self_status: timer slack asks the security module", nullptr };

void timer_slack_asks_the_security_module(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(sched_hooks, (int)ARRAY_SIZE(sched_hooks));
		installed = true;
	}
	static const char *const args[] = { "--slack", nullptr };
	check_run(t, { "proc_self_status", args, slack_lines });
}

void proc_self_status(struct ktest *t) { check_run(t, { "proc_self_status", nullptr, status_lines }); }
void proc_self_maps(struct ktest *t) { check_run(t, { "proc_self_maps", nullptr, maps_lines }); }
void proc_self_mem(struct ktest *t) { check_run(t, { "proc_self_mem", nullptr, mem_lines }); }
void proc_kcore(struct ktest *t) { check_run(t, { "proc_kcore", nullptr, kcore_lines }); }

/* What smaps gathers for the area at addr of mm. */
struct mem_size_stats smaps_of(struct mm_struct *mm, unsigned long addr)
{
	struct mem_size_stats mss = {};
	struct mm_walk walk = {};

	walk.pmd_entry = smaps_pte_range;
	walk.mm = mm;
	walk.private_ = &mss;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->vm_start <= addr)
		walk_page_vma(vma, &walk);
	up_read(&mm->mmap_sem);
	return mss;
}

/*
 * A page swapped out of a parent and its forked child: both entries name
 * one slot, so each space's SwapPss holds half of it, and all of it once
 * the child is gone. Swap counts it whole in each.
 */
void smaps_swap_pss_of_a_shared_slot(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ktest_mm::BorrowedSpace s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a);
	KTEST_ASSERT(t, ktest_mm::write_word(a, 0x5151) == 0);
	struct page *page = ktest_mm::page_at(s.mm(), a);
	KTEST_ASSERT(t, page);

	struct mm_struct *child = s.fork();
	if (!child) {
		put_page(page);
		KTEST_ASSERT(t, child);
	}
	lock_page(page);
	const bool out = add_to_swap(page) == 1 &&
			 try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) == SWAP_SUCCESS;
	unlock_page(page);
	KTEST_EXPECT(t, out);

	constexpr u64 whole = (u64)PAGE_SIZE << PSS_SHIFT;
	if (out) {
		const swp_entry_t slot = { page_private(page) };
		KTEST_EXPECT_EQ(t, swp_swapcount(slot), 2);
		struct mm_struct *both[] = { s.mm(), child };
		for (struct mm_struct *mm : both) {
			const struct mem_size_stats mss = smaps_of(mm, a);
			KTEST_EXPECT_EQ(t, mss.swap, PAGE_SIZE);
			KTEST_EXPECT_EQ(t, mss.swap_pss, whole / 2);
			KTEST_EXPECT_EQ(t, mss.resident, 0UL);
		}
	}
	mmput(child);
	if (out) {
		const struct mem_size_stats mss = smaps_of(s.mm(), a);
		KTEST_EXPECT_EQ(t, mss.swap, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, mss.swap_pss, whole);
	}
	put_page(page);
}

} // namespace

KTEST_SUITE(uprog_proc, KTEST_CASE(proc_self_status), KTEST_CASE(proc_self_maps), KTEST_CASE(proc_self_mem),
	    KTEST_CASE(proc_kcore),
	    KTEST_CASE(timer_slack_asks_the_security_module), KTEST_CASE(smaps_swap_pss_of_a_shared_slot));
