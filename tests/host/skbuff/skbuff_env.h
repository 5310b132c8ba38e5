/*
 * The services around the socket buffers, as the host tests drive them: a
 * page-fragment cache over malloc that counts what it hands out and can
 * fail, page references counted per descriptor, the emergency-reserve rule
 * as a switch, and the device layer's any-context free as a recorder.
 */
#pragma once
#include <vector>

struct page;
struct sk_buff;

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
};

SkbEnv &skb_env();
void skb_env_reset();
