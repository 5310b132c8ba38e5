/* The placement rules of new mappings (mmap_placement.h). */
#include "mmap_placement.h"

namespace {

constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
constexpr unsigned long TASK_SIZE_32 = 0xffffe000UL;
constexpr unsigned long TASK_SIZE_3GB = 0xc0000000UL;
constexpr unsigned long MAP32_BASE = 0x40000000UL; /* 1 GiB */
constexpr unsigned long MAP32_END = 0x80000000UL;  /* 2 GiB */
constexpr unsigned long MAP32_RANDOM_RANGE = 0x02000000UL;
constexpr unsigned long PAGE_MASK = ~(PLACEMENT_PAGE_SIZE - 1);

unsigned long page_align(unsigned long addr) { return (addr + PLACEMENT_PAGE_SIZE - 1) & PAGE_MASK; }

bool offset_in_page(unsigned long addr) { return addr & (PLACEMENT_PAGE_SIZE - 1); }

/* The range a bottom-up search may use. */
void find_start_end(const struct placement_space *s, const struct placement_task *task, unsigned long flags,
		    unsigned long *begin, unsigned long *end)
{
	if (!task->addr32 && (flags & PLACEMENT_MAP_32BIT)) {
		/* Below 2 GiB for code models that need it, above the first GiB for the program. */
		*begin = MAP32_BASE;
		if (task->randomize && task->randomize_page)
			*begin = task->randomize_page(*begin, MAP32_RANDOM_RANGE);
		*end = MAP32_END;
	} else {
		*begin = s->mmap_legacy_base;
		*end = placement_task_size(task);
	}
}

/* A hint is taken when the mapping fits before end and before the next mapping's guard. */
bool hint_fits(const struct placement_space *s, const struct placement_task *task, unsigned long addr,
	       unsigned long len, unsigned long end)
{
	if (end - len < addr)
		return false;
	struct placement_vma vma;
	if (!s->find_vma(s, addr, &vma))
		return true;
	unsigned long limit = vma.start;
	if (vma.grows_down)
		limit = vma.start > task->stack_guard_gap ? vma.start - task->stack_guard_gap : 0;
	return addr + len <= limit;
}

void set_alignment(struct vm_unmapped_area_info *info, const struct va_alignment *va,
		   const struct placement_task *task, unsigned long pgoff)
{
	info->align_mask = 0;
	info->align_offset = pgoff << 12;
	if (task->file) {
		/* The address and the file offset agree in the masked bits. */
		info->align_mask = placement_align_mask(va, task);
		info->align_offset += va->bits & info->align_mask;
	}
}

} // namespace

unsigned long placement_task_size(const struct placement_task *task)
{
	if (!task->addr32)
		return TASK_SIZE_64;
	return task->limit_3gb ? TASK_SIZE_3GB : TASK_SIZE_32;
}

unsigned long placement_align_mask(const struct va_alignment *va, const struct placement_task *task)
{
	if (va->flags < 0 || !(va->flags & (task->addr32 ? ALIGN_VA_32 : ALIGN_VA_64)))
		return 0;
	if (!task->randomize)
		return 0;
	return va->mask;
}

unsigned long placement_align_addr(const struct va_alignment *va, unsigned long addr)
{
	unsigned long align_mask = va->mask;

	addr = (addr + align_mask) & ~align_mask;
	return addr | (va->bits & va->mask);
}

bool placement_parse_align_option(struct va_alignment *va, const char *str)
{
	if (*str == '=')
		str++;
	if (va->flags < 0)
		return true; /* not needed here: accepted and ignored */

	auto is = [str](const char *word) {
		const char *a = str;
		while (*word && *a == *word) {
			a++;
			word++;
		}
		return *word == 0 && *a == 0;
	};
	if (is("32"))
		va->flags = ALIGN_VA_32;
	else if (is("64"))
		va->flags = ALIGN_VA_64;
	else if (is("off"))
		va->flags = 0;
	else if (is("on"))
		va->flags = ALIGN_VA_32 | ALIGN_VA_64;
	else
		return false;
	return true;
}

unsigned long placement_bottom_up(const struct placement_space *s, const struct placement_task *task,
				  const struct va_alignment *va, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags)
{
	unsigned long begin, end;

	if (flags & PLACEMENT_MAP_FIXED)
		return addr;

	find_start_end(s, task, flags, &begin, &end);
	if (len > end)
		return -PLACEMENT_ENOMEM;

	if (addr) {
		addr = page_align(addr);
		if (hint_fits(s, task, addr, len, end))
			return addr;
	}

	struct vm_unmapped_area_info info = {};
	info.flags = 0;
	info.length = len;
	info.low_limit = begin;
	info.high_limit = end;
	set_alignment(&info, va, task, pgoff);
	return s->unmapped_area(s, &info);
}

unsigned long placement_top_down(const struct placement_space *s, const struct placement_task *task,
				 const struct va_alignment *va, unsigned long addr0, unsigned long len,
				 unsigned long pgoff, unsigned long flags)
{
	const unsigned long task_size = placement_task_size(task);
	unsigned long addr = addr0;

	if (len > task_size)
		return -PLACEMENT_ENOMEM;
	if (flags & PLACEMENT_MAP_FIXED)
		return addr;

	/* MAP_32BIT of a 64-bit task is a bottom-up placement in its window. */
	if (!task->addr32 && (flags & PLACEMENT_MAP_32BIT))
		return placement_bottom_up(s, task, va, addr0, len, pgoff, flags);

	if (addr) {
		addr = page_align(addr);
		if (hint_fits(s, task, addr, len, task_size))
			return addr;
	}

	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PLACEMENT_PAGE_SIZE;
	info.high_limit = s->mmap_base;
	set_alignment(&info, va, task, pgoff);
	addr = s->unmapped_area_topdown(s, &info);
	if (!offset_in_page(addr))
		return addr;

	/*
	 * No room below the base (a huge stack limit, a huge mapping): the
	 * bottom-up search may still find some above the legacy base.
	 */
	return placement_bottom_up(s, task, va, addr0, len, pgoff, flags);
}
