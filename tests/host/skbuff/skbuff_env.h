/*
 * The services around the socket buffers, as the host tests drive them: a
 * page-fragment cache over malloc that counts what it hands out and can
 * fail, page references counted per descriptor, the emergency-reserve rule
 * as a switch, and the device layer's any-context free and its report of a
 * device's wrong receive sum as recorders.
 *
 * Pages for fragments come from a pool of real host memory with real
 * descriptors (virt_to_page and page_address work on them): alloc_pages
 * hands them out with one reference, get_page/put_page count, and the last
 * put returns the page. Descriptors outside the pool (made-up pointers of
 * the older tests) are only recorded.
 */
#pragma once
#include <vector>

struct page;
struct sk_buff;
struct sock;
struct net_device;

/* A page range that reached the pipe; the recorder holds its page reference. */
struct Spliced {
	page *pg;
	unsigned offset, len;
};

struct SkbEnv {
	long frags_out = 0;         /* fragments handed out and not freed */
	int frag_calls = 0;         /* __alloc_page_frag calls */
	unsigned int last_fragsz = 0;
	bool frag_fail = false;
	bool frag_pfmemalloc = false;
	bool reserves_allowed = false; /* gfp_pfmemalloc_allowed's answer */
	std::vector<page *> put_pages;
	std::vector<sk_buff *> any_context_frees;
	int preempt_count = 0;
	long page_allocs_left = -1; /* alloc_pages succeeds this often more; < 0: always */
	unsigned pipe_room = 16;     /* slots splice_to_pipe takes; the rest it releases */
	std::vector<Spliced> spliced;
	std::vector<std::pair<sk_buff *, sock *>> owner_w; /* skb_set_owner_w calls */
	std::vector<net_device *> csum_faults;              /* devices reported for a wrong receive sum */
};

/* Drops the page references the pipe recorder holds. */
void skb_env_release_spliced();

/* Pages of the pool handed out and not yet returned. */
long skb_env_live_pages();
/* A page's reference count (pool pages only). */
int skb_env_page_refs(const page *p);
/* Whether p is a descriptor of the pool. */
bool skb_env_pool_page(const page *p);

/* The header caches, created once for every test of the binary. */
void skb_env_init_caches();

SkbEnv &skb_env();
void skb_env_reset();
