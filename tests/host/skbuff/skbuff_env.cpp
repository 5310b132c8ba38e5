/* Host stand-ins for what the socket buffers call outside themselves (see skbuff_env.h). */
#include "skbuff_env.h"

#include <cstdlib>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/page_services.h>
#include <varno/netdevice.h>
#include <varno/sock.h>
#include "host_unprefix.h"

static SkbEnv env;

SkbEnv &skb_env() { return env; }
void skb_env_reset() { env = SkbEnv{}; }

extern "C" {

[[gnu::weak]] int __preempt_count;

/* No socket draws on the reserves here. */
struct static_key memalloc_socks;

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	env.frag_calls++;
	env.last_fragsz = fragsz;
	nc->pfmemalloc = env.frag_pfmemalloc;
	if (env.frag_fail)
		return nullptr;
	env.frags_out++;
	return aligned_alloc(64, (fragsz + 63) & ~63U);
}

void __free_page_frag(void *addr)
{
	env.frags_out--;
	free(addr);
}

void put_page(struct page *page) { env.put_pages.push_back(page); }

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return env.reserves_allowed; }

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	env.any_context_frees.push_back(skb);
}

} // extern "C"
