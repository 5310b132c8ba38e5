/*
 * User memory for in-kernel suites before processes have any: a vmalloc page
 * whose successor is an unmapped guard page gives a range that faults at a
 * chosen byte, and an address limit set just past it makes the range checks
 * bite there. Kernel-image buffers lie above every vmalloc address, so under
 * such a limit they count as kernel buffers. The old limit comes back when
 * the page goes.
 */
#pragma once
#include <varno/types.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

namespace ktest_user {

/* Kernel buffers accepted where calls expect user addresses, for the scope of the object. */
class [[nodiscard]] KernelAccess {
public:
	KernelAccess() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelAccess() { set_fs(old_); }
	KernelAccess(const KernelAccess &) = delete;
	KernelAccess &operator=(const KernelAccess &) = delete;

private:
	mm_segment_t old_;
};

/* op() with kernel buffers accepted where calls expect user addresses; its result. */
template <typename Op>
auto with_kernel_ds(Op op)
{
	KernelAccess ka;
	return op();
}

class [[nodiscard]] UserPage {
public:
	UserPage() : old_(get_fs()), page_((u8 *)vmalloc(4096)) {}
	~UserPage()
	{
		set_fs(old_);
		vfree(page_);
	}
	UserPage(const UserPage &) = delete;
	UserPage &operator=(const UserPage &) = delete;

	bool ok() const { return page_ != nullptr; }
	u8 *page() const { return page_; }
	u8 *at(size_t off) const { return page_ + off; }
	u8 *end() const { return page_ + 4096; }
	/* The user limit at the end of the page plus its guard page. */
	void limit_after_guard() { set_fs(MAKE_MM_SEG((unsigned long)page_ + 8192)); }
	/* The limit exactly at the end of the page. */
	void limit_at_end() { set_fs(MAKE_MM_SEG((unsigned long)page_ + 4096)); }
	void kernel_limit() { set_fs(KERNEL_DS); }

private:
	mm_segment_t old_;
	u8 *page_;
};

} // namespace ktest_user
