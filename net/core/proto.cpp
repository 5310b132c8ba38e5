/* The registry of protocol records and the socket caches they allocate from. */
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/list.h>
#include <varno/export.h>

namespace {
constinit DEFINE_MUTEX(proto_list_mutex);
constinit LIST_HEAD(proto_list);
} // namespace

int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!prot->slab)
			return -ENOBUFS;
	}
	MutexGuard g(proto_list_mutex);
	list_add(&prot->node, &proto_list);
	return 0;
}
EXPORT_SYMBOL(proto_register);

void proto_unregister(struct proto *prot)
{
	{
		MutexGuard g(proto_list_mutex);
		list_del(&prot->node);
	}
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
}
EXPORT_SYMBOL(proto_unregister);
