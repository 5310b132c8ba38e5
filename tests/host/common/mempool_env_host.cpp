// What mm/mempool.cpp needs beyond the slab and the wait queues on the host:
// a page interface for its page pools. Tests that use page pools link a real
// host page allocator instead of the weak one here; a test whose allocations
// sleep links the host scheduler (sleeper_host.cpp).
#include <cstdlib>

struct page;

extern "C" {
/* The pool's lock counts preemption; tests with their own count keep theirs. */
[[gnu::weak]] int __preempt_count;

[[gnu::weak]] struct page *alloc_pages(unsigned int gfp_mask, unsigned int order)
{
	return nullptr;
}

[[gnu::weak]] void __free_pages(struct page *page, unsigned int order)
{
	if (page)
		std::abort();	/* nothing was handed out */
}
}
