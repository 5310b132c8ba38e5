/*
 * The x86 layout of a new program's address space: bottom-up from a third
 * of the user range ("legacy"), or top-down below the stack with room for
 * the stack limit and its random offset; the random offsets themselves;
 * and the current address space as the placement rules see it.
 */
#include "../kernel/mmap_space.h"
#include <varno/mman.h>
#include <varno/errno.h>
#include <varno/personality.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <uapi/varno/resource.h>
#include <asm/thread_info.h>

extern "C" {
int mmap_rnd_bits = 28;
int mmap_rnd_compat_bits = 8;
int sysctl_legacy_va_layout;
}

namespace {

constexpr unsigned long TASK_SIZE_32 = 0xffffe000UL;
constexpr unsigned long TASK_SIZE_3GB = 0xc0000000UL;
constexpr unsigned long SZ_128M = 128UL << 20;

bool mmap_is_ia32(void) { return test_thread_flag(TIF_ADDR32); }

unsigned long random_long(void) { return ((unsigned long)get_random_int() << 32) | get_random_int(); }

bool mmap_is_legacy(void)
{
	if (current->personality & ADDR_COMPAT_LAYOUT)
		return true;
	if (task_rlimit_cur(current, RLIMIT_STACK) == RLIM_INFINITY)
		return true;
	return sysctl_legacy_va_layout != 0;
}

/* Top-down base: below the stack's limit, within [128 MiB + its random range, 5/6 of the range]. */
unsigned long mmap_base(unsigned long rnd)
{
	unsigned long gap = task_rlimit_cur(current, RLIMIT_STACK);
	unsigned long min_gap = SZ_128M + stack_maxrandom_size();
	unsigned long max_gap = current_task_size() / 6 * 5;

	if (gap < min_gap)
		gap = min_gap;
	else if (gap > max_gap)
		gap = max_gap;
	return (current_task_size() - gap - rnd + 4095) & ~4095UL;
}

bool space_find_vma(const struct placement_space *s, unsigned long addr, struct placement_vma *out)
{
	struct vm_area_struct *vma = find_vma(static_cast<struct mm_struct *>(s->priv), addr);
	if (!vma)
		return false;
	out->start = vma->vm_start;
	out->end = vma->vm_end;
	out->grows_down = vma->vm_flags & VM_GROWSDOWN;
	return true;
}

/* The searches work on the current mm, which is the space's. */
unsigned long space_unmapped_area(const struct placement_space *, const struct vm_unmapped_area_info *info)
{
	struct vm_unmapped_area_info copy = *info;
	return unmapped_area(&copy);
}

unsigned long space_unmapped_area_topdown(const struct placement_space *, const struct vm_unmapped_area_info *info)
{
	struct vm_unmapped_area_info copy = *info;
	return unmapped_area_topdown(&copy);
}

} // namespace

extern "C" {

unsigned long current_task_size(void)
{
	if (!mmap_is_ia32())
		return TASK_SIZE_MAX_64;
	return (current->personality & ADDR_LIMIT_3GB) ? TASK_SIZE_3GB : TASK_SIZE_32;
}

unsigned long stack_maxrandom_size(void)
{
	if (!(current->flags & PF_RANDOMIZE) || (current->personality & ADDR_NO_RANDOMIZE))
		return 0;
	return mmap_is_ia32() ? 0x7ff000UL : 0x3fffff000UL;
}

unsigned long arch_mmap_rnd(void)
{
	int bits = mmap_is_ia32() ? mmap_rnd_compat_bits : mmap_rnd_bits;
	return (random_long() & ((1UL << bits) - 1)) << 12;
}

void arch_pick_mmap_layout(struct mm_struct *mm)
{
	unsigned long rnd = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;

	mm->mmap_legacy_base = ((current_task_size() / 3 + 4095) & ~4095UL) + rnd;
	if (mmap_is_legacy()) {
		mm->mmap_base = mm->mmap_legacy_base;
		mm->get_unmapped_area = arch_get_unmapped_area;
	} else {
		mm->mmap_base = mmap_base(rnd);
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	}
}

/*
 * The "mmap_rnd_bits" (28..32) and "mmap_rnd_compat_bits" (8..16) tunables'
 * handlers: read, or write a value within the bounds (-EINVAL outside).
 */
static int rnd_bits_handler(int *var, int min, int max, int write, int *value)
{
	if (!write) {
		*value = *var;
		return 0;
	}
	if (*value < min || *value > max)
		return -EINVAL;
	*var = *value;
	return 0;
}

int mmap_rnd_bits_handler(int write, int *value) { return rnd_bits_handler(&mmap_rnd_bits, 28, 32, write, value); }

int mmap_rnd_compat_bits_handler(int write, int *value)
{
	return rnd_bits_handler(&mmap_rnd_compat_bits, 8, 16, write, value);
}

const char *arch_vma_name(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MPX)
		return "[mpx]";
	return nullptr;
}

struct placement_space current_placement_space(void)
{
	struct mm_struct *mm = current->mm;
	return { mm->mmap_base, mm->mmap_legacy_base, space_find_vma, space_unmapped_area,
		 space_unmapped_area_topdown, mm };
}

} // extern "C"
