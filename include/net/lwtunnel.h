/*
 * Lightweight tunnel state: encapsulation parameters a route carries
 * instead of a tunnel device, and the registry of encapsulation types that
 * build, dump, size and compare it and run packets through it.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <uapi/varno/lwtunnel.h>

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct nlattr;
struct module;

/* Which of a route's paths the state redirects. */
#define LWTUNNEL_STATE_OUTPUT_REDIRECT	0x1
#define LWTUNNEL_STATE_INPUT_REDIRECT	0x2
#define LWTUNNEL_STATE_XMIT_REDIRECT	0x4

struct lwtunnel_state {
	u16 type;
	u16 flags;
	atomic_t refcnt;
	int (*orig_output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	int (*orig_input)(struct sk_buff *skb);
	int len;
	u16 headroom;
	alignas(8) u8 data[];
};

struct lwtunnel_encap_ops {
	int (*build_state)(struct net_device *dev, struct nlattr *encap, unsigned int family, const void *cfg,
			   struct lwtunnel_state **ts);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	int (*input)(struct sk_buff *skb);
	int (*fill_encap)(struct sk_buff *skb, struct lwtunnel_state *lwtstate);
	int (*get_encap_size)(struct lwtunnel_state *lwtstate);
	int (*cmp_encap)(struct lwtunnel_state *a, struct lwtunnel_state *b);
	int (*xmit)(struct sk_buff *skb);
	struct module *owner;
};

#ifdef __cplusplus
extern "C" {
#endif
int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *op, unsigned int num);
int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *op, unsigned int num);
struct lwtunnel_state *lwtunnel_state_alloc(int encap_len);
void lwtstate_free(struct lwtunnel_state *lws);
int lwtunnel_valid_encap_type(u16 encap_type);
int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining);
int lwtunnel_build_state(struct net_device *dev, u16 encap_type, struct nlattr *encap, unsigned int family,
			 const void *cfg, struct lwtunnel_state **lws);
int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate);
int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate);
int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b);
int lwtunnel_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int lwtunnel_input(struct sk_buff *skb);
int lwtunnel_xmit(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

/* Does a route's encapsulation state take over its packets' transmission? */
static inline bool lwtunnel_xmit_redirect(const struct lwtunnel_state *lws)
{
	return lws && (lws->flags & LWTUNNEL_STATE_XMIT_REDIRECT);
}

static inline struct lwtunnel_state *lwtstate_get(struct lwtunnel_state *lws)
{
	if (lws)
		atomic_inc(&lws->refcnt);
	return lws;
}

static inline void lwtstate_put(struct lwtunnel_state *lws)
{
	if (lws && atomic_dec_and_test(&lws->refcnt))
		lwtstate_free(lws);
}
