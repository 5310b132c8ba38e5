// What mm/mempool.cpp needs beyond the slab on the host: a real sleep for
// its waits and a page interface for its page pools. Tests that use page
// pools link a real host page allocator instead of the weak one here.
#include <chrono>
#include <thread>
#include <cstdlib>

struct page;

extern "C" {
/* The pool's lock counts preemption; tests with their own count keep theirs. */
[[gnu::weak]] int __preempt_count;

void msleep(unsigned int msecs)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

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
