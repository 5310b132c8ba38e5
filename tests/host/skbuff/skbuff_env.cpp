/* Host stand-ins for what the socket buffers call outside themselves (see skbuff_env.h). */
#include "skbuff_env.h"

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/page_services.h>
#include <varno/netdevice.h>
#include <varno/sock.h>
#include <varno/splice.h>
#include <varno/skbuff.h>
#include "host_unprefix.h"

static SkbEnv env;

namespace {

constexpr size_t POOL_PAGES = 1024;

struct Pool {
	unsigned char *mem = nullptr;
	page *descs = nullptr;
	bool used[POOL_PAGES] = {};
	long live = 0;
	std::mutex lock;

	Pool()
	{
		mem = static_cast<unsigned char *>(aligned_alloc(4096, POOL_PAGES * 4096));
		descs = static_cast<page *>(calloc(POOL_PAGES, sizeof(page)));
		if (!mem || !descs)
			abort();
		/* virt_to_page(p) is host_vmemmap + (p >> 12): aim it at the pool's descriptors. */
		uintptr_t shift = (reinterpret_cast<uintptr_t>(mem) >> 12) * sizeof(page);
		if (reinterpret_cast<uintptr_t>(descs) < shift)
			abort();
		host_vmemmap = reinterpret_cast<page *>(reinterpret_cast<uintptr_t>(descs) - shift);
	}
	bool owns(const page *p) const { return p >= descs && p < descs + POOL_PAGES; }
};

Pool &pool()
{
	static Pool p;
	return p;
}
[[maybe_unused]] Pool &pool_ready = pool();

} // namespace

void skb_env_init_caches()
{
	static std::once_flag once;
	std::call_once(once, [] { skb_init(); });
}

void skb_env_release_spliced()
{
	for (const Spliced &sp : env.spliced)
		put_page(sp.pg);
	env.spliced.clear();
}

long skb_env_live_pages() { return pool().live; }
int skb_env_page_refs(const page *p) { return atomic_read(&p->_refcount); }
bool skb_env_pool_page(const page *p) { return pool().owns(p); }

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
	/* A head the test built on a pool page goes back as a page reference. */
	page *pg = virt_to_page(addr);
	if (pool().owns(pg)) {
		put_page(pg);
		return;
	}
	env.frags_out--;
	free(addr);
}

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	Pool &p = pool();
	std::lock_guard<std::mutex> g(p.lock);

	if (order || env.page_allocs_left == 0)
		return nullptr;
	if (env.page_allocs_left > 0)
		env.page_allocs_left--;
	for (size_t i = 0; i < POOL_PAGES; i++) {
		if (p.used[i])
			continue;
		p.used[i] = true;
		p.live++;
		memset(&p.descs[i], 0, sizeof(page));
		atomic_set(&p.descs[i]._refcount, 1);
		return &p.descs[i];
	}
	return nullptr;
}

void get_page(struct page *page)
{
	if (pool().owns(page))
		atomic_inc(&page->_refcount);
}

void put_page(struct page *page)
{
	Pool &p = pool();

	env.put_pages.push_back(page);
	if (!p.owns(page))
		return;
	std::lock_guard<std::mutex> g(p.lock);
	if (atomic_read(&page->_refcount) <= 0)
		abort(); /* a reference dropped twice */
	atomic_dec(&page->_refcount);
	if (atomic_read(&page->_refcount) == 0) {
		p.used[page - p.descs] = false;
		p.live--;
	}
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return env.reserves_allowed; }

void netdev_rx_csum_fault(struct net_device *dev)
{
	env.csum_faults.push_back(dev);
}

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	env.any_context_frees.push_back(skb);
}

/* The pipe: takes pipe_room slots with their references and releases the rest, as the real one does. */
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	ssize_t ret = 0;
	int i = 0;

	for (; i < spd->nr_pages && i < (int)env.pipe_room; i++) {
		env.spliced.push_back({ spd->pages[i], spd->partial[i].offset, spd->partial[i].len });
		ret += spd->partial[i].len;
	}
	for (; i < spd->nr_pages; i++)
		spd->spd_release(spd, (unsigned)i);
	return ret;
}

const struct pipe_buf_operations nosteal_pipe_buf_ops = {};

/* A fresh page once the current one has less than 32 bytes left. */
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	if (pfrag->page) {
		if (pfrag->offset + 32 <= pfrag->size)
			return true;
		put_page(pfrag->page);
	}
	pfrag->offset = 0;
	pfrag->page = alloc_pages(GFP_KERNEL, 0);
	pfrag->size = pfrag->page ? 4096 : 0;
	return pfrag->page != nullptr;
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	env.owner_w.push_back({ skb, sk });
	skb->sk = sk;
}

/*
 * No test buffer carries a route: a release that reaches here (or the cold
 * ends of the release a packet's route drop runs in line) is a fault of the
 * buffer code.
 */
void dst_release(struct dst_entry *)
{
	abort();
}

void dst_release_underflow(struct dst_entry *, int)
{
	abort();
}

void dst_destroy_rcu(struct callback_head *)
{
	abort();
}

void call_rcu(struct callback_head *, void (*)(struct callback_head *))
{
	abort();
}

/* Nor a security path. */
struct sec_path;
void __secpath_destroy(struct sec_path *)
{
	abort();
}

} // extern "C"
