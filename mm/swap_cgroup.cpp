/*
 * Per-slot records of the memory group a swap slot is charged to: pages
 * of 2048 two-byte identifiers, one array of them for each swap area,
 * made at swapon and freed at swapoff while swap accounting is on.
 */
#include <varno/swap_cgroup.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/vmalloc.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/printk.h>
#include <varno/errno.h>

// Finds a swap entry's group id in two steps: the type picks a control record, the offset a page
// of its map and a cell in that page. Swapon builds the map and swapoff detaches it, both under
// swap_cgroup_mutex, while id updates take the area's spinlock. Lookups check neither map nor
// range, so an entry is valid here only between its area's swapon and swapoff.
extern "C" int do_swap_account;

namespace {

struct swap_cgroup {
	unsigned short id;
};

struct swap_cgroup_ctrl {
	struct page **map;
	unsigned long length;
	spinlock_t lock;
};

constexpr unsigned long SC_PER_PAGE = PAGE_SIZE / sizeof(struct swap_cgroup);

struct swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAPFILES];
DEFINE_MUTEX(swap_cgroup_mutex);

// With 2048 ids a page, offset 5000 gives map[2], cell 904.
struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp)
{
	pgoff_t offset = swp_offset(ent);
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[swp_type(ent)];
	struct page *mappage = ctrl->map[offset / SC_PER_PAGE];
	auto *sc = (struct swap_cgroup *)page_address(mappage);

	if (ctrlp)
		*ctrlp = ctrl;
	return sc + offset % SC_PER_PAGE;
}

} // namespace

extern "C" {

// Returns old after a swap and 0 on a mismatch, so with old 0 the result can't tell the two apart.
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);
	unsigned short retval;

	SpinLockIrqSave guard(ctrl->lock);
	retval = sc->id;
	if (retval == old)
		sc->id = new_id;
	else
		retval = 0;
	return retval;
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id)
{
	struct swap_cgroup_ctrl *ctrl;
	struct swap_cgroup *sc = lookup_swap_cgroup(ent, &ctrl);

	SpinLockIrqSave guard(ctrl->lock);
	unsigned short old = sc->id;

	sc->id = id;
	return old;
}

// Takes no lock: the id is one whole load but may be outdated on return.
unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
	return READ_ONCE(lookup_swap_cgroup(ent, nullptr)->id);
}

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	if (!do_swap_account)
		return 0;
	// 2049 slots need two pages.
	unsigned long length = DIV_ROUND_UP(max_pages, SC_PER_PAGE);
	auto **array = (struct page **)vzalloc(length * sizeof(struct page *));

	if (!array)
		goto nomem;
	{
		struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
		MutexGuard guard(swap_cgroup_mutex);

		ctrl->length = length;
		ctrl->map = array;
		spin_lock_init(&ctrl->lock);
		for (unsigned long idx = 0; idx < length; idx++) {
			struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

			if (!page) {
				for (unsigned long i = 0; i < idx; i++)
					__free_page(array[i]);
				// do_swapon's error path calls swap_cgroup_swapoff for this type: a map left here
				// would have its pages and array freed twice.
				ctrl->map = nullptr;
				ctrl->length = 0;
				goto fail;
			}
			array[idx] = page;
		}
		return 0;
	}
fail:
	vfree(array);
nomem:
	pr_info("couldn't allocate enough memory for swap_cgroup\n");
	pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
	return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
	struct page **map;
	unsigned long length;

	if (!do_swap_account)
		return;
	{
		struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[type];
		MutexGuard guard(swap_cgroup_mutex);

		// Detached under the mutex, freed after it; a repeated call finds null and frees nothing.
		map = ctrl->map;
		length = ctrl->length;
		ctrl->map = nullptr;
		ctrl->length = 0;
	}
	if (map) {
		for (unsigned long i = 0; i < length; i++)
			if (map[i])
				__free_page(map[i]);
		vfree(map);
	}
}

} // extern "C"
