/*
 * Backs the kernel's allocation calls with calloc and keeps a set of live objects beside a list of
 * freed pointers. The kmalloc variants all go through __kmalloc, so the hook and the tracking
 * apply to each.
 */
#include "common/kmalloc_host.h"

#include <cstdlib>
#include <set>

#include "host_prefix.h"
#include <varno/slab.h>
#include "host_unprefix.h"

namespace {
bool available;
std::set<void *> live;
std::vector<const void *> freed;
void (*alloc_hook)(unsigned int gfp);
} // namespace

void kmalloc_host_set_available(bool on) { available = on; }
long kmalloc_host_live() { return (long)live.size(); }
std::vector<const void *> &kmalloc_host_freed() { return freed; }

void kmalloc_host_set_hook(void (*hook)(unsigned int gfp)) { alloc_hook = hook; }

void kmalloc_host_reset()
{
	alloc_hook = nullptr;
	for (void *p : live)
		free(p);
	live.clear();
	freed.clear();
	available = false;
}

extern "C" {

bool slab_is_available(void) { return available; }

void *__kmalloc(size_t size, gfp_t flags)
{
	// Runs before the object exists; a hook that allocates comes back through here and is called
	// again.
	if (alloc_hook)
		alloc_hook(flags);
	void *p = calloc(1, size);
	live.insert(p);
	return p;
}

void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }

/* Only what came from here is released: a stray pointer is recorded, not freed. */
void kfree(const void *p)
{
	// Recorded before the lookup, so null and repeated frees show up as well.
	freed.push_back(p);
	if (live.erase(const_cast<void *>(p)))
		free(const_cast<void *>(p));
}

} // extern "C"
