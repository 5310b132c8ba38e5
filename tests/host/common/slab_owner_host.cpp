/*
 * Host answer to "did the object allocator hand out this pointer?": the host allocator is
 * malloc under AddressSanitizer, whose runtime knows every block it owns. Link this next to
 * slab_host.cpp when the code under test frees only what came from the allocator.
 */
#include <cstddef>

/* The AddressSanitizer runtime's ownership query (every host test links it). */
extern "C" int __sanitizer_get_ownership(const volatile void *p);

extern "C" bool slab_owns_object(const void *p)
{
	return p && __sanitizer_get_ownership(p);
}
