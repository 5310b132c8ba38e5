/* The buddy tests run without memory groups: no group ever accounts kernel memory. */
#include <varno/memcg_kmem.h>

int memcg_kmem_enabled_key;
int memcg_kmem_charge(struct page *, gfp_t, int) { return 0; }
void memcg_kmem_uncharge(struct page *, int) {}
