/* Building TCP segments by hand, for drivers that offload only a header per segment. */
#pragma once
#include <varno/skbuff.h>

struct tso_t {
	int next_frag_idx;
	void *data;
	size_t size;
	u16 ip_id;
	bool ipv6;
	u32 tcp_seq;
};

extern "C" {
int tso_count_descs(const struct sk_buff *skb);
void tso_start(struct sk_buff *skb, struct tso_t *tso);
void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last);
void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size);
}
