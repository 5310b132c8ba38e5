/*
 * Flow classification through the hook table: a module of the test's own
 * labels its own socket's flows and its own packet's flows; the security id
 * lands in the flow of either family, and other sockets' flows keep theirs.
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/skbuff.h>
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

struct security_hook_list hooks[] = {
	LSM_HOOK_INIT(sk_getsecid, sk_getsecid),
	LSM_HOOK_INIT(xfrm_decode_session, xfrm_decode_session),
};

void flows_carry_the_modules_label(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(hooks, (int)ARRAY_SIZE(hooks));
		installed = true;
	}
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

} // namespace

KTEST_SUITE(security_hooks, KTEST_CASE(flows_carry_the_modules_label));
