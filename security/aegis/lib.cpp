/*
 * Small Aegis helpers: namespace-qualified names, the large-buffer
 * allocator and the identifier counter.
 */
#include "include/aegis.h"
#include "include/match.h"
#include <varno/ctype.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/lock_guard.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

// Provides name splitting, an allocator for large buffers and a locked identifier counter.
constinit DEFINE_SPINLOCK(sid_lock);
constinit u32 global_sid;

char *skip_blanks(char *s)
{
	while (*s == ' ' || *s == '\t')
		s++;
	return s;
}

} // namespace

extern "C" {

char *aa_split_fqname(char *fqname, char **ns_name)
{
	char *name = strim(fqname);

	*ns_name = nullptr;
	if (name[0] == ':') {
		char *split = strchr(&name[1], ':');
		*ns_name = skip_blanks(&name[1]);
		if (split) {
			*split++ = 0;
			if (strncmp(split, "//", 2) == 0)
				split += 2;
			name = skip_blanks(split);
		} else {
			name = nullptr;
		}
	}
	if (name && *name == 0)
		name = nullptr;
	return name;
}

void *__aa_kvmalloc(size_t size, gfp_t flags)
{
	void *buffer = nullptr;

	if (size == 0)
		return nullptr;
	// Up to 16 pages are tried as contiguous memory, without warning because a failure falls
	// through to vmalloc below.
	if (size <= (16 * PAGE_SIZE))
		buffer = kmalloc(size, GFP_NOIO | __GFP_NOWARN | flags);
	if (!buffer) {
		// vmalloc takes no flags here, so zeroing has to be chosen by function.
		if (flags & __GFP_ZERO)
			buffer = vzalloc(size);
		else
			buffer = vmalloc(size);
	}
	return buffer;
}

u32 aa_alloc_sid(void)
{
	SpinLock guard(sid_lock);
	// Incremented first, so the first identifier is 1.
	return ++global_sid;
}

void aa_free_sid(u32 sid)
{
}

} // extern "C"
