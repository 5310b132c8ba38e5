/*
 * Flow classification through the hook table: a module of the test's own
 * labels its own socket's flows and its own packet's flows; the security id
 * lands in the flow of either family, and other sockets' flows keep theirs.
 * Its receive check refuses packets to one socket of its own: the socket
 * filter's run asks it even for a socket with no filter attached.
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/filter.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <net/flow.h>

namespace {

constexpr u32 SOCK_SID = 0x5150c, PACKET_SID = 0x9ac7e7;

struct sock *labelled_sk;
struct sk_buff *labelled_skb;
int decode_ckall = -1;

void sk_getsecid(struct sock *sk, u32 *secid)
{
	if (sk == labelled_sk)
		*secid = SOCK_SID;
}

int xfrm_decode_session(struct sk_buff *skb, u32 *secid, int ckall)
{
	if (skb != labelled_skb)
		return 0;
	decode_ckall = ckall;
	*secid = PACKET_SID;
	return 0;
}

struct sock *refused_sk, *admitted_sk;
int rcv_asked; /* for the test's own two sockets only */

int sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sk == refused_sk || sk == admitted_sk)
		rcv_asked++;
	return sk == refused_sk ? -EACCES : 0;
}

struct security_hook_list hooks[] = {
	LSM_HOOK_INIT(sk_getsecid, sk_getsecid),
	LSM_HOOK_INIT(xfrm_decode_session, xfrm_decode_session),
	LSM_HOOK_INIT(socket_sock_rcv_skb, sock_rcv_skb),
};

void install_hooks()
{
	static bool installed;
	if (!installed) {
		security_add_hooks(hooks, (int)ARRAY_SIZE(hooks));
		installed = true;
	}
}

void flows_carry_the_modules_label(struct ktest *t)
{
	install_hooks();
	labelled_sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	struct sock *other = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	labelled_skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, labelled_sk && other && labelled_skb);

	struct flowi6 fl6 = {};
	fl6.flowi6_oif = 3;
	security_sk_classify_flow(labelled_sk, flowi6_to_flowi(&fl6));
	KTEST_EXPECT_EQ(t, fl6.flowi6_secid, SOCK_SID);
	KTEST_EXPECT_EQ(t, fl6.flowi6_oif, 3);

	struct flowi4 fl4 = {};
	fl4.flowi4_secid = 7;
	security_sk_classify_flow(other, flowi4_to_flowi(&fl4));
	KTEST_EXPECT_EQ(t, fl4.flowi4_secid, 7u);
	security_sk_classify_flow(labelled_sk, flowi4_to_flowi(&fl4));
	KTEST_EXPECT_EQ(t, fl4.flowi4_secid, SOCK_SID);

	/* A packet's flow is decoded without the full check. */
	struct flowi4 reply = {};
	security_skb_classify_flow(labelled_skb, flowi4_to_flowi(&reply));
	KTEST_EXPECT_EQ(t, reply.flowi4_secid, PACKET_SID);
	KTEST_EXPECT_EQ(t, decode_ckall, 0);
	u32 sid = 0;
	KTEST_EXPECT_EQ(t, security_xfrm_decode_session(labelled_skb, &sid), 0);
	KTEST_EXPECT_EQ(t, decode_ckall, 1);

	kfree_skb(labelled_skb);
	labelled_skb = nullptr;
	kfree(other);
	kfree(labelled_sk);
	labelled_sk = nullptr;
}

void receive_check_refuses_before_the_filter(struct ktest *t)
{
	install_hooks();
	refused_sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	admitted_sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, refused_sk && admitted_sk && skb);
	skb_put(skb, 32);

	/* Neither socket has a filter: the module still answers for both. */
	const struct {
		const char *name;
		struct sock *sk;
		bool pfmemalloc;
		int expect;
		int asked;
	} cases[] = {
		{ "refused socket", refused_sk, false, -EACCES, 1 },
		{ "admitted socket", admitted_sk, false, 0, 1 },
		/* The reserves test comes first: the module is not asked. */
		{ "reserves buffer", refused_sk, true, -ENOMEM, 0 },
	};
	for (const auto &c : cases) {
		skb->pfmemalloc = c.pfmemalloc;
		rcv_asked = 0;
		KTEST_CASE_EQ(t, c.name, sk_filter_trim_cap(c.sk, skb, 1), c.expect);
		KTEST_CASE_EQ(t, c.name, rcv_asked, c.asked);
		KTEST_CASE_EQ(t, c.name, skb->len, 32u);
	}
	skb->pfmemalloc = 0;

	kfree_skb(skb);
	kfree(admitted_sk);
	kfree(refused_sk);
	refused_sk = admitted_sk = nullptr;
}

} // namespace

KTEST_SUITE(security_hooks, KTEST_CASE(flows_carry_the_modules_label),
	    KTEST_CASE(receive_check_refuses_before_the_filter));
