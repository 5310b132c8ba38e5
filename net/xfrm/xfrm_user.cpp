/*
 * The IPsec configuration interface of netlink protocol 6: programs add,
 * update, delete, read and dump associations and policies, and flush
 * either database. Every request needs CAP_NET_ADMIN in the namespace's
 * user namespace (keys travel in these messages, both ways). Requests are
 * checked before anything is built from them: families, modes, prefix
 * lengths, the algorithms an IPsec protocol needs and their key lengths,
 * and the template list of a policy.
 */
#include "xfrm_internal.h"
#include <uapi/varno/xfrm.h>
#include <uapi/varno/in6.h>
#include <varno/netlink.h>
#include <varno/net_namespace.h>
#include <varno/capability.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/security.h>

namespace {

// These sizes are a contract with programs already built, so a field added to one of these
// structures must fail the build here rather than shift what follows it in a message. The last
// comparison also guards code below: state_from_user copies sizeof(*x->encap) bytes out of an
// attribute that was only checked against the user structure's size, and put_state_attrs sends the
// kernel structure back unchanged.
static_assert(sizeof(struct xfrm_user_selector) == 56 && sizeof(struct xfrm_usersa_info) == 224 &&
		      sizeof(struct xfrm_userpolicy_info) == 168 && sizeof(struct xfrm_user_tmpl) == 64 &&
		      sizeof(struct xfrm_usersa_id) == 24 && sizeof(struct xfrm_userpolicy_id) == 64 &&
		      sizeof(struct xfrm_user_acquire) == 280 && sizeof(struct xfrm_user_expire) == 232 &&
		      sizeof(struct xfrm_user_polexpire) == 176 && sizeof(struct xfrm_user_encap_tmpl) == 24 &&
		      sizeof(struct xfrm_user_encap_tmpl) == sizeof(struct xfrm_encap_tmpl),
	      "the message layouts programs are built against");

// Held by xfrm_netlink_rcv around a whole batch of messages. There is one mutex for all
// namespaces, so two requests never run their handlers at the same time.
DEFINE_MUTEX(xfrm_cfg_mutex);

// The highest share value verify_newpolicy_info accepts, so 0 to 3 pass and 4 is refused.
constexpr int XFRM_SHARE_UNIQUE = 3;

// For NLA_UNSPEC the number is a minimum length, and the handlers depend on it: they cast
// nla_data() to the structure, or copy 4, 8 or 16 bytes from it, without measuring again. Lowering
// an entry would let those reads run past a short attribute. An empty entry gets no length check
// here, which is why copy_user_templates measures XFRMA_TMPL itself. The algorithm and context
// entries cover only the fixed header; verify_algo and verify_sec_ctx_len check the variable part
// behind it.
const struct nla_policy xfrma_policy[XFRMA_MAX + 1] = {
	[XFRMA_UNSPEC] = {},
	[XFRMA_ALG_AUTH] = { NLA_UNSPEC, sizeof(struct xfrm_user_algo) },
	[XFRMA_ALG_CRYPT] = { NLA_UNSPEC, sizeof(struct xfrm_user_algo) },
	[XFRMA_ALG_COMP] = { NLA_UNSPEC, sizeof(struct xfrm_user_algo) },
	[XFRMA_ENCAP] = { NLA_UNSPEC, sizeof(struct xfrm_user_encap_tmpl) },
	[XFRMA_TMPL] = {},
	[XFRMA_SA] = { NLA_UNSPEC, sizeof(struct xfrm_usersa_info) },
	[XFRMA_POLICY] = { NLA_UNSPEC, sizeof(struct xfrm_userpolicy_info) },
	[XFRMA_SEC_CTX] = { NLA_UNSPEC, sizeof(struct xfrm_user_sec_ctx) },
	[XFRMA_LTIME_VAL] = {},
	[XFRMA_REPLAY_VAL] = {},
	[XFRMA_REPLAY_THRESH] = { NLA_U32, 0 },
	[XFRMA_ETIMER_THRESH] = { NLA_U32, 0 },
	[XFRMA_SRCADDR] = { NLA_UNSPEC, 16 },
	[XFRMA_COADDR] = { NLA_UNSPEC, 16 },
	[XFRMA_LASTUSED] = { NLA_U64, 0 },
	[XFRMA_POLICY_TYPE] = { NLA_UNSPEC, sizeof(struct xfrm_userpolicy_type) },
	[XFRMA_MIGRATE] = {},
	[XFRMA_ALG_AEAD] = { NLA_UNSPEC, sizeof(struct xfrm_user_algo) + 4 },
	[XFRMA_KMADDRESS] = {},
	[XFRMA_ALG_AUTH_TRUNC] = { NLA_UNSPEC, sizeof(struct xfrm_user_algo_auth) },
	[XFRMA_MARK] = { NLA_UNSPEC, 8 },
	[XFRMA_TFCPAD] = { NLA_U32, 0 },
	[XFRMA_REPLAY_ESN_VAL] = {},
	[XFRMA_SA_EXTRA_FLAGS] = { NLA_U32, 0 },
};

/* ---- conversions between the message layouts and the databases' records ---- */

void sel_from_user(struct xfrm_selector *k, const struct xfrm_user_selector *u)
{
	// Clearing first leaves no stale bytes in padding or in fields the message does not carry.
	// policy_lookup passes a selector from the stack, so leftovers there would otherwise reach the
	// database.
	memset(k, 0, sizeof(*k));
	memcpy(&k->daddr, &u->daddr, sizeof(k->daddr));
	memcpy(&k->saddr, &u->saddr, sizeof(k->saddr));
	k->dport = u->dport;
	k->dport_mask = u->dport_mask;
	k->sport = u->sport;
	k->sport_mask = u->sport_mask;
	k->family = u->family;
	k->prefixlen_d = u->prefixlen_d;
	k->prefixlen_s = u->prefixlen_s;
	k->proto = u->proto;
	k->ifindex = u->ifindex;
	k->user = u->user;
}

// Fills the named fields only and does not clear the target. The callers zero the enclosing
// message structure first, so that padding between fields does not carry old kernel memory to a
// program.
void sel_to_user(struct xfrm_user_selector *u, const struct xfrm_selector *k)
{
	memcpy(&u->daddr, &k->daddr, sizeof(u->daddr));
	memcpy(&u->saddr, &k->saddr, sizeof(u->saddr));
	u->dport = k->dport;
	u->dport_mask = k->dport_mask;
	u->sport = k->sport;
	u->sport_mask = k->sport_mask;
	u->family = k->family;
	u->prefixlen_d = k->prefixlen_d;
	u->prefixlen_s = k->prefixlen_s;
	u->proto = k->proto;
	u->ifindex = k->ifindex;
	u->user = k->user;
}

// state_from_user, add_policy and km_compile_policy copy the limits in, and state_to_user and
// policy_to_user copy limits and counters out, each with a single memcpy. Equal sizes are what
// keep those copies inside both structures.
static_assert(sizeof(struct xfrm_user_lifetime_cfg) == sizeof(struct xfrm_lifetime_cfg) &&
		      sizeof(struct xfrm_user_lifetime_cur) == sizeof(struct xfrm_lifetime_cur),
	      "lifetimes are copied whole");

/* ---- checks ---- */

int verify_family(u16 family)
{
	return family == AF_INET || family == AF_INET6 ? 0 : -EINVAL;
}

int verify_selector(const struct xfrm_user_selector *sel)
{
	switch (sel->family) {
	case AF_UNSPEC:
		return 0;
	case AF_INET:
		// A prefix as long as the address is allowed and names a single host: 32 passes for IPv4
		// and 33 is refused. The limit for IPv6 is 128 in the same way.
		return sel->prefixlen_d > 32 || sel->prefixlen_s > 32 ? -EINVAL : 0;
	case AF_INET6:
		return sel->prefixlen_d > 128 || sel->prefixlen_s > 128 ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

/* An algorithm attribute: its key must lie inside it and its name must end. */
int verify_algo(const struct nlattr *a, bool auth)
{
	// An absent attribute passes, so verify_newsa_info can run this over all five algorithm slots.
	// Whether one has to be present was settled there by protocol.
	if (!a)
		return 0;
	// The key starts right after the fixed header, and the truncated form has one more 32-bit
	// length in that header. A 256-bit key takes (256 + 7) / 8 = 32 bytes, so the attribute must
	// hold at least the header plus 32. The first comparison below has to come first, because
	// alg_key_len may only be read once the header is known to be there.
	unsigned int fixed = auth ? sizeof(struct xfrm_user_algo_auth) : sizeof(struct xfrm_user_algo);
	auto *algo = static_cast<const struct xfrm_user_algo *>(nla_data(a));
	/* Rounded up in 64 bits: a length near 2^32 bits would wrap to no key bytes at all in 32. */
	if ((unsigned int)nla_len(a) < fixed || (u64)nla_len(a) < fixed + ((u64)algo->alg_key_len + 7) / 8)
		return -EINVAL;
	// The name is used as a C string later, for example by strcmp in default_trunc_bits. Without a
	// zero byte inside the array that comparison could run on into the key length and the key.
	if (!memchr(algo->alg_name, 0, sizeof(algo->alg_name)))
		return -EINVAL;
	return 0;
}

/* A context's header must count exactly the text the attribute carries. */
int verify_sec_ctx_len(struct nlattr **attrs)
{
	struct nlattr *rt = attrs[XFRMA_SEC_CTX];

	if (!rt)
		return 0;
	auto *uctx = static_cast<const struct xfrm_user_sec_ctx *>(nla_data(rt));
	// The sum is kept in 32 bits so that a large ctx_len cannot wrap to a small total and match
	// the header's own length. The second test then makes sure the attribute really holds that
	// many bytes before a security module reads the text.
	u32 len = sizeof(*uctx) + uctx->ctx_len;
	if (uctx->len != len || len > (u32)nla_len(rt))
		return -EINVAL;
	return 0;
}

// Returns a pointer into the request, not a copy, so it lives only as long as the message. Call it
// after verify_sec_ctx_len, which checks the lengths the security hooks go by.
struct xfrm_user_sec_ctx *user_sec_ctx(struct nlattr **attrs)
{
	return attrs[XFRMA_SEC_CTX] ? static_cast<struct xfrm_user_sec_ctx *>(nla_data(attrs[XFRMA_SEC_CTX])) : nullptr;
}

// Runs before anything is allocated. It first settles which algorithm attributes the protocol
// allows together, then checks the contents of each one. state_from_user and copy_algo repeat none
// of this, so they must only see requests that passed here.
int verify_newsa_info(const struct xfrm_usersa_info *p, struct nlattr **attrs)
{
	struct nlattr *auth = attrs[XFRMA_ALG_AUTH], *trunc = attrs[XFRMA_ALG_AUTH_TRUNC];
	struct nlattr *crypt = attrs[XFRMA_ALG_CRYPT], *comp = attrs[XFRMA_ALG_COMP];
	struct nlattr *aead = attrs[XFRMA_ALG_AEAD];

	if (verify_family(p->family) || verify_selector(&p->sel))
		return -EINVAL;
	switch (p->id.proto) {
	case 51: /* AH: authentication only */
		if ((!auth && !trunc) || crypt || comp || aead)
			return -EINVAL;
		break;
	case 50: /* ESP: encryption, with or without separate authentication */
		// ESP takes either a cipher, with or without a separate authenticator, or one combined
		// algorithm, which already authenticates and so excludes the others. A cipher alone is
		// accepted; an authenticator alone is not.
		if (comp || (!crypt && !aead) || (aead && (crypt || auth || trunc)))
			return -EINVAL;
		break;
	case 108: /* IPComp: compression alone, with a 16-bit index */
		// The index travels in the SPI field in network byte order, so it is swapped before the
		// comparison. Index 0x1234 is stored as bytes 00 00 12 34, which a little-endian load
		// reads as 0x34120000; swapped back it is 0x1234, below 0x10000, and passes.
		if (!comp || auth || trunc || crypt || aead || __builtin_bswap32(p->id.spi) >= 0x10000)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	// Both attributes would fill the same aalg slot in state_from_user. Refusing the pair means
	// neither is silently dropped.
	if (auth && trunc)
		return -EINVAL;
	if (attrs[XFRMA_ENCAP]) {
		/* Only ESP travels inside UDP, behind a marker or right after the header. */
		auto *e = static_cast<const struct xfrm_user_encap_tmpl *>(nla_data(attrs[XFRMA_ENCAP]));
		if (p->id.proto != 50 || (e->encap_type != UDP_ENCAP_ESPINUDP && e->encap_type != UDP_ENCAP_ESPINUDP_NON_IKE))
			return -EINVAL;
	}
	// The calls are chained on err, so the first failure is the one reported.
	int err = verify_algo(auth, false);
	if (!err)
		err = verify_algo(trunc, true);
	if (!err)
		err = verify_algo(crypt, false);
	if (!err)
		err = verify_algo(comp, false);
	if (!err)
		err = verify_algo(aead, true); /* laid out as the truncated form: the ICV length before the key */
	if (err)
		return err;
	if (p->mode >= XFRM_MODE_MAX)
		return -EINVAL;
	return verify_sec_ctx_len(attrs);
}

/* The truncation an authentication algorithm gets when the request names none. */
unsigned int default_trunc_bits(const char *name)
{
	// The result is in bits and matters only for XFRMA_ALG_AUTH, which has no field for a
	// truncation length. A request that wants another value sends XFRMA_ALG_AUTH_TRUNC, whose own
	// length state_from_user keeps.
	if (!strcmp(name, "hmac(sha256)"))
		return 128;
	return 96;
}

// Copies the parts the algorithm layouts have in common: name, key length and key. The caller
// passes the size of the user header as fixed, because that is where the key starts, and fills in
// the truncation or ICV length itself. The result is owned by the association it is stored in; a
// null return means no memory.
template <typename Algo>
Algo *copy_algo(const struct nlattr *a, unsigned int fixed)
{
	auto *src = static_cast<const struct xfrm_user_algo *>(nla_data(a));
	// This rounding is done in 32 bits and relies on verify_algo having bounded the length by the
	// attribute's size. Without that check a length near 2^32 would wrap to zero key bytes here. A
	// 160-bit key gives 167 / 8 = 20 bytes.
	unsigned int keybytes = (src->alg_key_len + 7) / 8;
	auto *k = static_cast<Algo *>(kzalloc(sizeof(Algo) + keybytes, GFP_KERNEL));

	if (!k)
		return nullptr;
	memcpy(k->alg_name, src->alg_name, sizeof(k->alg_name));
	k->alg_key_len = src->alg_key_len;
	memcpy(k->alg_key, static_cast<const char *>(nla_data(a)) + fixed, keybytes);
	return k;
}

/* A new association from a checked request; an error pointer when it cannot be made valid. */
struct xfrm_state *state_from_user(struct net *net, const struct xfrm_usersa_info *p, struct nlattr **attrs)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	// Stays -ENOMEM until xfrm_init_state overwrites it, so each early jump to fail below reports
	// a failed allocation.
	int err = -ENOMEM;

	if (!x)
		return static_cast<struct xfrm_state *>(ERR_PTR(-ENOMEM));
	memcpy(&x->id.daddr, &p->id.daddr, sizeof(x->id.daddr));
	x->id.spi = p->id.spi;
	x->id.proto = p->id.proto;
	sel_from_user(&x->sel, &p->sel);
	/*
	 * A request that names no selector family means the association's own,
	 * unless it asks for any inner family (a tunnel that carries both).
	 */
	if (!x->sel.family && !(p->flags & XFRM_STATE_AF_UNSPEC))
		x->sel.family = p->family;
	memcpy(&x->lft, &p->lft, sizeof(x->lft));
	x->props.mode = p->mode;
	x->props.replay_window = p->replay_window;
	x->props.reqid = p->reqid;
	x->props.family = p->family;
	memcpy(&x->props.saddr, &p->saddr, sizeof(x->props.saddr));
	x->props.flags = p->flags;
	// km_acquire sends out the number it stored in the larval association's km.seq. A daemon that
	// copies it into its answer ties the new association to that acquire.
	x->km.seq = p->seq; /* the acquire this answers, if any */
	if (attrs[XFRMA_ENCAP]) {
		x->encap = static_cast<struct xfrm_encap_tmpl *>(kmalloc(sizeof(*x->encap), GFP_KERNEL));
		if (!x->encap)
			goto fail;
		memcpy(x->encap, nla_data(attrs[XFRMA_ENCAP]), sizeof(*x->encap));
	}
	if (attrs[XFRMA_COADDR]) {
		x->coaddr = static_cast<xfrm_address_t *>(kmemdup(nla_data(attrs[XFRMA_COADDR]), sizeof(*x->coaddr),
								   GFP_KERNEL));
		if (!x->coaddr)
			goto fail;
	}
	// The truncated form is looked at first, but verify_newsa_info has already refused a request
	// with both, so the order decides nothing. For the plain form the length comes from
	// default_trunc_bits: 128 for hmac(sha256), 96 for other names.
	if (attrs[XFRMA_ALG_AUTH_TRUNC]) {
		auto *src = static_cast<const struct xfrm_user_algo_auth *>(nla_data(attrs[XFRMA_ALG_AUTH_TRUNC]));
		x->aalg = copy_algo<struct xfrm_algo_auth>(attrs[XFRMA_ALG_AUTH_TRUNC], sizeof(struct xfrm_user_algo_auth));
		if (!x->aalg)
			goto fail;
		x->aalg->alg_trunc_len = src->alg_trunc_len;
	} else if (attrs[XFRMA_ALG_AUTH]) {
		x->aalg = copy_algo<struct xfrm_algo_auth>(attrs[XFRMA_ALG_AUTH], sizeof(struct xfrm_user_algo));
		if (!x->aalg)
			goto fail;
		x->aalg->alg_trunc_len = default_trunc_bits(x->aalg->alg_name);
	}
	if (attrs[XFRMA_ALG_CRYPT]) {
		x->ealg = copy_algo<struct xfrm_algo>(attrs[XFRMA_ALG_CRYPT], sizeof(struct xfrm_user_algo));
		if (!x->ealg)
			goto fail;
	}
	if (attrs[XFRMA_ALG_AEAD]) {
		auto *src = static_cast<const struct xfrm_user_algo_aead *>(nla_data(attrs[XFRMA_ALG_AEAD]));
		x->aead = copy_algo<struct xfrm_algo_aead>(attrs[XFRMA_ALG_AEAD], sizeof(struct xfrm_user_algo_aead));
		if (!x->aead)
			goto fail;
		x->aead->alg_icv_len = src->alg_icv_len;
	}
	if (attrs[XFRMA_ALG_COMP]) {
		x->calg = copy_algo<struct xfrm_algo>(attrs[XFRMA_ALG_COMP], sizeof(struct xfrm_user_algo));
		if (!x->calg)
			goto fail;
	}
	if (attrs[XFRMA_MARK])
		memcpy(&x->mark, nla_data(attrs[XFRMA_MARK]), sizeof(x->mark));
	// Has to follow every field and algorithm set above, since it prepares the association from
	// them. The security context is attached only once this has succeeded.
	err = xfrm_init_state(x);
	if (!err && attrs[XFRMA_SEC_CTX])
		err = security_xfrm_state_alloc(x, user_sec_ctx(attrs));
	if (err)
		goto fail;
	return x;
fail:
	// The association was never added to the database, so it is marked dead by hand before its
	// only reference is dropped. The put then releases it together with whatever was attached
	// before the failure.
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	return static_cast<struct xfrm_state *>(ERR_PTR(err));
}

// Rebuilds the layout of an algorithm attribute in a local buffer: 64 bytes of name, 4 bytes of
// key length in bits, 4 bytes of truncation or ICV length if trunc is given, then the key. A null
// trunc selects the shorter header, so the key then starts 4 bytes earlier.
int put_algo(struct sk_buff *skb, int type, const char *name, unsigned int key_bits, const char *key,
	     const unsigned int *trunc)
{
	unsigned int fixed = trunc ? sizeof(struct xfrm_user_algo_auth) : sizeof(struct xfrm_user_algo);
	unsigned int keybytes = (key_bits + 7) / 8;
	// Zeroed so that the bytes behind a short name go out as zeros and not as old stack contents.
	// The array has room for 128 key bytes behind the longer header; a key that does not fit makes
	// the whole message fail with -EMSGSIZE.
	char buf[sizeof(struct xfrm_user_algo_auth) + 128] = {};

	/* Keys come from checked requests, but an association made inside the kernel is not bound by them. */
	if (keybytes > sizeof(buf) - fixed)
		return -EMSGSIZE;
	strscpy(buf, name, 64);
	memcpy(buf + 64, &key_bits, 4);
	if (trunc)
		memcpy(buf + 68, trunc, 4);
	memcpy(buf + fixed, key, keybytes);
	int err = nla_put(skb, type, (int)(fixed + keybytes), buf);
	// The buffer held a copy of the key. A plain memset just before the function returns could be
	// optimised away; this one is not.
	memzero_explicit(buf, sizeof(buf));
	return err < 0 ? -EMSGSIZE : 0;
}

void state_to_user(struct xfrm_usersa_info *p, const struct xfrm_state *x)
{
	// The target is message space or a stack variable, neither of them zeroed beforehand. Clearing
	// the whole structure covers its padding as well as any field not set below.
	memset(p, 0, sizeof(*p));
	sel_to_user(&p->sel, &x->sel);
	memcpy(&p->id.daddr, &x->id.daddr, sizeof(p->id.daddr));
	p->id.spi = x->id.spi;
	p->id.proto = x->id.proto;
	memcpy(&p->saddr, &x->props.saddr, sizeof(p->saddr));
	memcpy(&p->lft, &x->lft, sizeof(p->lft));
	memcpy(&p->curlft, &x->curlft, sizeof(p->curlft));
	p->stats.replay_window = x->stats.replay_window;
	p->stats.replay = x->stats.replay;
	p->stats.integrity_failed = x->stats.integrity_failed;
	p->seq = x->km.seq;
	p->reqid = x->props.reqid;
	p->family = x->props.family;
	p->mode = x->props.mode;
	p->replay_window = x->props.replay_window;
	p->flags = x->props.flags;
}

/* The attributes of an association: its algorithms with their keys, mark, encapsulation and replay state. */
/* A context as the requests carry it: the header, then the text. */
int put_sec_ctx(struct sk_buff *skb, const struct xfrm_sec_ctx *ctx)
{
	if (!ctx)
		return 0;
	// The same sum verify_sec_ctx_len expects, header plus text, so a context read from the kernel
	// can be sent back in a request as it stands.
	int ctx_size = (int)sizeof(struct xfrm_user_sec_ctx) + ctx->ctx_len;
	struct nlattr *attr = nla_reserve(skb, XFRMA_SEC_CTX, ctx_size);
	if (!attr)
		return -EMSGSIZE;
	auto *uctx = static_cast<struct xfrm_user_sec_ctx *>(nla_data(attr));
	uctx->exttype = XFRMA_SEC_CTX;
	uctx->len = (u16)ctx_size;
	uctx->ctx_doi = ctx->ctx_doi;
	uctx->ctx_alg = ctx->ctx_alg;
	uctx->ctx_len = ctx->ctx_len;
	memcpy(uctx + 1, ctx->ctx_str, ctx->ctx_len);
	return 0;
}

// Each step runs only while err is still zero, so the first attribute that does not fit ends the
// list and the caller gives up the message. Authentication always goes out in the truncated form,
// even if it came in as XFRMA_ALG_AUTH, because aalg keeps a truncation length in both cases. The
// output holds keys, so it may go only to receivers allowed to see them.
int put_state_attrs(struct sk_buff *skb, const struct xfrm_state *x)
{
	int err = put_sec_ctx(skb, x->security);
	if (!err && x->aalg)
		err = put_algo(skb, XFRMA_ALG_AUTH_TRUNC, x->aalg->alg_name, x->aalg->alg_key_len, x->aalg->alg_key,
			       &x->aalg->alg_trunc_len);
	if (!err && x->ealg)
		err = put_algo(skb, XFRMA_ALG_CRYPT, x->ealg->alg_name, x->ealg->alg_key_len, x->ealg->alg_key, nullptr);
	if (!err && x->aead)
		err = put_algo(skb, XFRMA_ALG_AEAD, x->aead->alg_name, x->aead->alg_key_len, x->aead->alg_key,
			       &x->aead->alg_icv_len);
	if (!err && x->calg)
		err = put_algo(skb, XFRMA_ALG_COMP, x->calg->alg_name, x->calg->alg_key_len, x->calg->alg_key, nullptr);
	// A mark whose value and mask are both zero is left out, so a reader takes a missing attribute
	// as no mark.
	if (!err && (x->mark.v || x->mark.m))
		err = nla_put(skb, XFRMA_MARK, sizeof(x->mark), &x->mark);
	if (!err && x->encap)
		err = nla_put(skb, XFRMA_ENCAP, sizeof(*x->encap), x->encap);
	if (!err && x->coaddr)
		err = nla_put(skb, XFRMA_COADDR, sizeof(*x->coaddr), x->coaddr);
	if (!err)
		err = nla_put(skb, XFRMA_REPLAY_VAL, sizeof(x->replay), &x->replay);
	return err < 0 ? -EMSGSIZE : 0;
}

/* One association as a message of type (NEWSA for reads and dumps, NEWSA or UPDSA for events). */
int fill_state(struct sk_buff *skb, struct xfrm_state *x, u32 portid, u32 seq, int flags, int type = XFRM_MSG_NEWSA)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct xfrm_usersa_info), flags);

	if (!nlh)
		return -EMSGSIZE;
	state_to_user(static_cast<struct xfrm_usersa_info *>(nlmsg_data(nlh)), x);
	if (put_state_attrs(skb, x)) {
		// Cuts the buffer back to where this message began. In a dump the messages already in the
		// buffer stay whole, and the record that did not fit leaves no half-written trace.
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void policy_to_user(struct xfrm_userpolicy_info *p, const struct xfrm_policy *xp, int dir)
{
	memset(p, 0, sizeof(*p));
	sel_to_user(&p->sel, &xp->selector);
	memcpy(&p->lft, &xp->lft, sizeof(p->lft));
	memcpy(&p->curlft, &xp->curlft, sizeof(p->curlft));
	p->priority = xp->priority;
	p->index = xp->index;
	p->dir = (u8)dir;
	p->action = xp->action;
	p->flags = xp->flags;
	p->share = 0;
}

/* A policy's templates, type, mark and context (the policy's own unless another is given). */
int put_policy_attrs(struct sk_buff *skb, const struct xfrm_policy *xp, const struct xfrm_sec_ctx *ctx)
{
	// Zeroed so that padding inside the templates goes out clean. Only the first xfrm_nr entries
	// are filled and sent: two templates make an attribute of 2 * 64 = 128 bytes, and a policy
	// with none sends no XFRMA_TMPL at all.
	struct xfrm_user_tmpl vec[XFRM_MAX_DEPTH] = {};
	for (int i = 0; i < xp->xfrm_nr; i++) {
		const struct xfrm_tmpl *k = &xp->xfrm_vec[i];
		struct xfrm_user_tmpl *u = &vec[i];
		memcpy(&u->id.daddr, &k->id.daddr, sizeof(u->id.daddr));
		u->id.spi = k->id.spi;
		u->id.proto = k->id.proto;
		// This is the family copy_user_templates settled on, so a template sent with family 0
		// reads back with the policy's own family.
		u->family = k->encap_family;
		memcpy(&u->saddr, &k->saddr, sizeof(u->saddr));
		u->reqid = k->reqid;
		u->mode = k->mode;
		u->share = k->share;
		u->optional = k->optional;
		u->aalgos = k->aalgos;
		u->ealgos = k->ealgos;
		u->calgos = k->calgos;
	}
	struct xfrm_userpolicy_type upt = {};
	upt.type = xp->type;
	if ((xp->xfrm_nr && nla_put(skb, XFRMA_TMPL, (int)(sizeof(vec[0]) * xp->xfrm_nr), vec) < 0) ||
	    nla_put(skb, XFRMA_POLICY_TYPE, sizeof(upt), &upt) < 0 ||
	    ((xp->mark.v || xp->mark.m) && nla_put(skb, XFRMA_MARK, sizeof(xp->mark), &xp->mark) < 0) ||
	    put_sec_ctx(skb, ctx))
		return -EMSGSIZE;
	return 0;
}

/* One policy as a message of type (NEWPOLICY, or UPDPOLICY for events). */
int fill_policy(struct sk_buff *skb, struct xfrm_policy *xp, int dir, u32 portid, u32 seq, int flags,
		int type = XFRM_MSG_NEWPOLICY)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct xfrm_userpolicy_info), flags);

	if (!nlh)
		return -EMSGSIZE;
	policy_to_user(static_cast<struct xfrm_userpolicy_info *>(nlmsg_data(nlh)), xp, dir);
	if (put_policy_attrs(skb, xp, xp->security)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

int reply(struct net *net, struct sk_buff *in, struct sk_buff *out)
{
	// netlink_unicast takes over the buffer whether or not it is delivered, so callers must not
	// touch or free out after this. MSG_DONTWAIT keeps a program with a full receive queue from
	// blocking the handler, which runs under xfrm_cfg_mutex.
	return netlink_unicast(net->xfrm_nlsk, out, NETLINK_CB(in).portid, MSG_DONTWAIT) < 0 ? -ESRCH : 0;
}

/* ---- associations ---- */

/* What a request leaves for the key manager's event: its type, sequence and sender. */
struct km_event request_event(struct net *net, struct sk_buff *skb, const struct nlmsghdr *nlh)
{
	struct km_event c = {};

	// The event type is the request's own message type. The notify functions choose the format by
	// it, which is how NEWSA and UPDSA share one path through add_sa and still announce themselves
	// differently.
	c.event = nlh->nlmsg_type;
	c.seq = nlh->nlmsg_seq;
	c.portid = NETLINK_CB(skb).portid;
	c.net = net;
	return c;
}

// Serves both NEWSA and UPDSA; the message type picks between adding and updating. The outcome is
// audited either way, but listeners hear only of success.
int add_sa(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	auto *p = static_cast<struct xfrm_usersa_info *>(nlmsg_data(nlh));
	int err = verify_newsa_info(p, attrs);

	if (err)
		return err;
	struct xfrm_state *x = state_from_user(net, p, attrs);
	if (IS_ERR(x))
		return (int)PTR_ERR(x);
	/* An update that succeeds drops x: the audit record needs a reference of its own. */
	xfrm_state_hold(x);
	err = nlh->nlmsg_type == XFRM_MSG_NEWSA ? xfrm_state_add(x) : xfrm_state_update(x);
	xfrm_audit_state_add(x, err ? 0 : 1, true);
	if (err) {
		// On failure the database did not take x, so the creation reference is dropped here and
		// the extra one at the end. The dead mark comes first because the last of the two puts
		// releases the association.
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	} else {
		struct km_event c = request_event(net, skb, nlh);
		km_state_notify(x, &c);
	}
	/* On success the database keeps the creation reference (or the update consumed it). */
	xfrm_state_put(x);
	return err;
}

// Finds the association that a delete or read names. On success the caller owns a reference and
// must put it; on failure the result is null and *err holds the reason, -ESRCH if nothing matched.
struct xfrm_state *user_state_lookup(struct net *net, const struct xfrm_usersa_id *p, struct nlattr **attrs,
				     int *err)
{
	xfrm_address_t daddr;
	u32 mark = 0;

	*err = verify_family(p->family);
	if (*err)
		return nullptr;
	// Only the first four bytes of the attribute, the mark's value, take part in the lookup.
	// Without the attribute the mark is 0.
	if (attrs[XFRMA_MARK])
		memcpy(&mark, nla_data(attrs[XFRMA_MARK]), 4);
	memcpy(&daddr, &p->daddr, sizeof(daddr));
	struct xfrm_state *x;
	// ESP (50), AH (51) and IPComp (108) are found by destination, SPI and protocol.
	if (p->proto == 50 || p->proto == 51 || p->proto == 108) {
		x = xfrm_state_lookup(net, mark, &daddr, p->spi, p->proto, p->family);
	} else {
		/* Protocols without an SPI are found by their address pair. */
		xfrm_address_t saddr;
		if (!attrs[XFRMA_SRCADDR]) {
			*err = -EINVAL;
			return nullptr;
		}
		memcpy(&saddr, nla_data(attrs[XFRMA_SRCADDR]), sizeof(saddr));
		x = xfrm_state_lookup_byaddr(net, mark, &daddr, &saddr, p->proto, p->family);
	}
	*err = x ? 0 : -ESRCH;
	return x;
}

int del_sa(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	int err;
	struct xfrm_state *x = user_state_lookup(net, static_cast<struct xfrm_usersa_id *>(nlmsg_data(nlh)), attrs, &err);

	if (!x)
		return err;
	// The security module is asked before anything changes, so a refusal leaves the association in
	// place. A refusal is audited as a failed deletion, and no event is sent.
	err = security_xfrm_state_delete(x);
	if (!err)
		err = xfrm_state_delete(x);
	xfrm_audit_state_delete(x, err ? 0 : 1, true);
	if (!err) {
		struct km_event c = request_event(net, skb, nlh);
		// The association has left the database by now but is still valid, because the lookup's
		// reference is held until the put below.
		km_state_notify(x, &c);
	}
	xfrm_state_put(x);
	return err;
}

int get_sa(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	int err;
	struct xfrm_state *x = user_state_lookup(net, static_cast<struct xfrm_usersa_id *>(nlmsg_data(nlh)), attrs, &err);

	if (!x)
		return err;
	// Allocated before the lock is taken, because a GFP_KERNEL allocation may sleep and that is
	// not allowed under a spinlock. The lock then keeps the lifetimes and counters from changing
	// halfway through the copy.
	struct sk_buff *out = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!out) {
		xfrm_state_put(x);
		return -ENOMEM;
	}
	spin_lock_bh(&x->lock);
	err = fill_state(out, x, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0);
	spin_unlock_bh(&x->lock);
	xfrm_state_put(x);
	if (err) {
		kfree_skb(out);
		return err;
	}
	return reply(net, skb, out);
}

int flush_sa(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **)
{
	auto *p = static_cast<struct xfrm_usersa_flush *>(nlmsg_data(nlh));
	int err = xfrm_state_flush(net, p->proto, true);

	/* An empty database is flushed already. */
	if (err == -ESRCH)
		return 0;
	if (!err) {
		struct km_event c = request_event(net, skb, nlh);
		c.data.proto = p->proto;
		// There is no single association to report, so null is passed. That works because
		// km_notify_state sends FLUSHSA to notify_sa_flush, which takes only the event.
		km_state_notify(nullptr, &c);
	}
	return err;
}

/* A dump's position lives in the callback's arguments: args[0] says it has begun. */
struct xfrm_state_walk *sa_walk_of(struct netlink_callback *cb)
{
	static_assert(sizeof(struct xfrm_state_walk) <= sizeof(cb->args) - sizeof(cb->args[0]), "walk fits");
	// The walk starts at args[1], behind the started flag. The assertion above fails the build if
	// the walk ever outgrows the remaining slots, instead of letting it overwrite the rest of the
	// callback.
	return reinterpret_cast<struct xfrm_state_walk *>(&cb->args[1]);
}

// Carries the buffer being filled and the dump's callback through the walkers' untyped pointer.
// Associations and policies both use it.
struct dump_info {
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

int dump_one_state(struct xfrm_state *x, int, void *ptr)
{
	auto *info = static_cast<struct dump_info *>(ptr);

	// Port and sequence are taken from the request that started the dump, so every part carries
	// the numbers the program is waiting for. NLM_F_MULTI tells it that more messages follow.
	return fill_state(info->skb, x, NETLINK_CB(info->cb->skb).portid, info->cb->nlh->nlmsg_seq, NLM_F_MULTI);
}

int dump_sa(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct xfrm_state_walk *walk = sa_walk_of(cb);
	struct dump_info info = { skb, cb };

	// Called once for each buffer of the dump. Only the first call sets up the walk; later calls
	// continue it, and initialising again would start the dump over from the beginning.
	if (!cb->args[0]) {
		cb->args[0] = 1;
		xfrm_state_walk_init(walk, 0, nullptr);
	}
	xfrm_state_walk(net, walk, dump_one_state, &info);
	// When a record no longer fits, dump_one_state returns an error, the walk stops, and the
	// length tells netlink to send this buffer and call again. A call that adds nothing returns 0,
	// which ends the dump.
	return (int)skb->len;
}

int dump_sa_done(struct netlink_callback *cb)
{
	// If dump_sa never ran, the walk was never initialised and there is nothing to take down.
	if (cb->args[0])
		xfrm_state_walk_done(sa_walk_of(cb), sock_net(cb->skb->sk));
	return 0;
}

/* ---- policies ---- */

int verify_policy_dir(u8 dir)
{
	return dir <= XFRM_POLICY_FWD ? 0 : -EINVAL;
}

int verify_policy_type(struct nlattr **attrs, u8 *type)
{
	*type = XFRM_POLICY_TYPE_MAIN;
	if (!attrs[XFRMA_POLICY_TYPE])
		return 0;
	auto *upt = static_cast<const struct xfrm_userpolicy_type *>(nla_data(attrs[XFRMA_POLICY_TYPE]));
	// The attribute is optional and defaults to the main type. The output is overwritten only
	// after this check, so an unknown type never reaches the caller.
	if (upt->type != XFRM_POLICY_TYPE_MAIN && upt->type != XFRM_POLICY_TYPE_SUB)
		return -EINVAL;
	*type = upt->type;
	return 0;
}

int verify_newpolicy_info(const struct xfrm_userpolicy_info *p)
{
	if (p->share > XFRM_SHARE_UNIQUE || p->action > XFRM_POLICY_BLOCK)
		return -EINVAL;
	// Stricter than verify_selector, which lets a selector without a family through. A policy
	// takes its own family from its selector, so one has to be named.
	if (p->sel.family != AF_INET && p->sel.family != AF_INET6)
		return -EINVAL;
	if (verify_selector(&p->sel) || verify_policy_dir(p->dir))
		return -EINVAL;
	/* An index names its direction in its low bits. */
	if (p->index && (p->index & 7) != p->dir)
		return -EINVAL;
	return 0;
}

/* Templates of a policy from len bytes of user templates; the policy's family is set. */
int copy_user_templates(struct xfrm_policy *pol, const void *data, int len)
{
	// The data must be a whole number of 64-byte templates: 128 bytes make two, 100 bytes are
	// refused. The count is then held to the size of xfrm_vec before the loop writes into it. Zero
	// bytes are fine and give a policy without templates.
	if (len % (int)sizeof(struct xfrm_user_tmpl))
		return -EINVAL;
	int n = len / (int)sizeof(struct xfrm_user_tmpl);
	if (n > XFRM_MAX_DEPTH)
		return -EINVAL;
	auto *ut = static_cast<const struct xfrm_user_tmpl *>(data);
	for (int i = 0; i < n; i++) {
		const struct xfrm_user_tmpl *u = &ut[i];
		struct xfrm_tmpl *t = &pol->xfrm_vec[i];
		u16 family = u->family ? u->family : pol->family;

		if (u->mode >= XFRM_MODE_MAX || verify_family(family) || !xfrm_id_proto_match(u->id.proto, IPSEC_PROTO_ANY))
			return -EINVAL;
		/* Transport mode keeps the packet's family; only a tunnel may change it. */
		if (u->mode == XFRM_MODE_TRANSPORT && family != pol->family)
			return -EINVAL;
		memset(t, 0, sizeof(*t));
		memcpy(&t->id.daddr, &u->id.daddr, sizeof(t->id.daddr));
		t->id.spi = u->id.spi;
		t->id.proto = u->id.proto;
		t->encap_family = family;
		memcpy(&t->saddr, &u->saddr, sizeof(t->saddr));
		t->reqid = u->reqid;
		t->mode = u->mode;
		t->share = u->share;
		t->optional = u->optional;
		t->aalgos = u->aalgos;
		t->ealgos = u->ealgos;
		t->calgos = u->calgos;
	}
	// Set only after every template has passed. After an error the count is not updated, even
	// though some entries may already be written, and both callers destroy the policy.
	pol->xfrm_nr = (u8)n;
	return 0;
}

int copy_templates(struct xfrm_policy *pol, struct nlattr **attrs)
{
	struct nlattr *rt = attrs[XFRMA_TMPL];

	return rt ? copy_user_templates(pol, nla_data(rt), nla_len(rt)) : 0;
}

int add_policy(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	auto *p = static_cast<struct xfrm_userpolicy_info *>(nlmsg_data(nlh));
	u8 type;
	int err = verify_newpolicy_info(p);

	if (!err)
		err = verify_policy_type(attrs, &type);
	if (!err)
		err = verify_sec_ctx_len(attrs);
	if (err)
		return err;
	struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!xp)
		return -ENOMEM;
	xp->priority = p->priority;
	xp->index = p->index;
	sel_from_user(&xp->selector, &p->sel);
	memcpy(&xp->lft, &p->lft, sizeof(xp->lft));
	xp->action = p->action;
	xp->flags = p->flags;
	// Must be set before copy_templates, which uses it for templates that name no family and for
	// the transport mode check.
	xp->family = p->sel.family;
	xp->type = type;
	if (attrs[XFRMA_MARK])
		memcpy(&xp->mark, nla_data(attrs[XFRMA_MARK]), sizeof(xp->mark));
	err = copy_templates(xp, attrs);
	if (!err && attrs[XFRMA_SEC_CTX])
		err = security_xfrm_policy_alloc(&xp->security, user_sec_ctx(attrs), GFP_KERNEL);
	// NEWPOLICY asks for an exclusive insert, so it fails if the policy already exists, while
	// UPDPOLICY may replace one.
	if (!err)
		err = xfrm_policy_insert(p->dir, xp, nlh->nlmsg_type == XFRM_MSG_NEWPOLICY);
	xfrm_audit_policy_add(xp, err ? 0 : 1, true);
	if (err) {
		// The insert did not take the policy, so this code still owns it and frees it directly.
		// The dead mark has to come first, since destroying is meant for policies no longer in
		// use.
		xp->walk.dead = 1;
		xfrm_policy_destroy(xp);
		return err;
	}
	struct km_event c = request_event(net, skb, nlh);
	km_policy_notify(xp, p->dir, &c);
	/* The tables keep their own references. */
	xfrm_pol_put(xp);
	return 0;
}

// Shared by reading and deleting, which name a policy the same way: by index if one is given,
// otherwise by selector, context, mark and type. With del set, the lookup itself removes the
// policy under the same search, so there is no gap between finding and deleting. Either way the
// returned policy carries a reference that is put on each path below.
int policy_lookup(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs, bool del)
{
	auto *p = static_cast<struct xfrm_userpolicy_id *>(nlmsg_data(nlh));
	u32 mark = 0;
	u8 type;
	int err = verify_policy_dir(p->dir);

	if (!err)
		err = verify_policy_type(attrs, &type);
	if (err)
		return err;
	if (attrs[XFRMA_MARK])
		memcpy(&mark, nla_data(attrs[XFRMA_MARK]), 4);
	struct xfrm_policy *xp;
	if (p->index) {
		xp = xfrm_policy_byid(net, mark, type, p->dir, p->index, del, &err);
	} else {
		if (verify_selector(&p->sel) || (p->sel.family != AF_INET && p->sel.family != AF_INET6))
			return -EINVAL;
		struct xfrm_selector sel;
		sel_from_user(&sel, &p->sel);
		/* A labelled policy is named by its context as well as its selector. */
		struct xfrm_sec_ctx *ctx = nullptr;
		err = verify_sec_ctx_len(attrs);
		if (!err && attrs[XFRMA_SEC_CTX])
			err = security_xfrm_policy_alloc(&ctx, user_sec_ctx(attrs), GFP_KERNEL);
		if (err)
			return err;
		xp = xfrm_policy_bysel_ctx(net, mark, type, p->dir, &sel, ctx, del, &err);
		// The context was built only to compare against during the search, so it is released
		// whether or not a policy was found.
		security_xfrm_policy_free(ctx);
	}
	if (!xp)
		return -ENOENT;
	// A policy can come back together with an error, which means it was found but not deleted.
	// That is audited as a failure, sends no event, and returns the error to the program.
	if (del) {
		xfrm_audit_policy_delete(xp, err ? 0 : 1, true);
		if (!err) {
			struct km_event c = request_event(net, skb, nlh);
			// Tells notify_policy_change whether to name the policy by index or by selector,
			// matching the way the request named it.
			c.data.byid = p->index != 0;
			km_policy_notify(xp, p->dir, &c);
		}
		xfrm_pol_put(xp);
		return err;
	}
	struct sk_buff *out = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!out) {
		xfrm_pol_put(xp);
		return -ENOMEM;
	}
	err = fill_policy(out, xp, p->dir, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0);
	xfrm_pol_put(xp);
	if (err) {
		kfree_skb(out);
		return err;
	}
	return reply(net, skb, out);
}

int get_policy(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	// Handles GETPOLICY and DELPOLICY, so the message type alone decides whether the policy is
	// removed.
	return policy_lookup(net, skb, nlh, attrs, nlh->nlmsg_type == XFRM_MSG_DELPOLICY);
}

int flush_policy(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	u8 type;
	int err = verify_policy_type(attrs, &type);

	if (err)
		return err;
	err = xfrm_policy_flush(net, type, true);
	// An empty database counts as success and sends no event, as in flush_sa.
	if (err == -ESRCH)
		return 0;
	if (!err) {
		struct km_event c = request_event(net, skb, nlh);
		c.data.type = type;
		km_policy_notify(nullptr, 0, &c);
	}
	return err;
}

// Same arrangement as sa_walk_of: args[0] is the started flag and the walk lies behind it.
struct xfrm_policy_walk *pol_walk_of(struct netlink_callback *cb)
{
	static_assert(sizeof(struct xfrm_policy_walk) <= sizeof(cb->args) - sizeof(cb->args[0]), "walk fits");
	return reinterpret_cast<struct xfrm_policy_walk *>(&cb->args[1]);
}

int dump_one_policy(struct xfrm_policy *xp, int dir, int, void *ptr)
{
	auto *info = static_cast<struct dump_info *>(ptr);

	return fill_policy(info->skb, xp, dir, NETLINK_CB(info->cb->skb).portid, info->cb->nlh->nlmsg_seq, NLM_F_MULTI);
}

// Works like dump_sa, resuming from the saved walk on each call, and covers policies of every
// type.
int dump_policy(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct xfrm_policy_walk *walk = pol_walk_of(cb);
	struct dump_info info = { skb, cb };

	if (!cb->args[0]) {
		cb->args[0] = 1;
		xfrm_policy_walk_init(walk, XFRM_POLICY_TYPE_ANY);
	}
	xfrm_policy_walk(net, walk, dump_one_policy, &info);
	return (int)skb->len;
}

int dump_policy_done(struct netlink_callback *cb)
{
	if (cb->args[0])
		xfrm_policy_walk_done(pol_walk_of(cb), sock_net(cb->skb->sk));
	return 0;
}

/*
 * ---- the key manager ----
 *
 * Negotiation daemons listen on the groups of this socket: acquires for
 * flows whose policy finds no association, expiries of associations and
 * policies, and every change made through this interface. Joining a group
 * needs CAP_NET_ADMIN, like the requests: the association events carry keys.
 * The operations run from packet paths and timers, so they never sleep.
 */

int send_to_group(struct net *net, struct sk_buff *skb, u32 group)
{
	// Read once, so that the test and the broadcast use the same pointer even if the namespace's
	// exit clears the field in between.
	struct sock *nlsk = READ_ONCE(net->xfrm_nlsk);

	if (!nlsk) {
		kfree_skb(skb);
		return -ESRCH;
	}
	NETLINK_CB(skb).dst_group = group;
	// netlink_broadcast takes over the buffer in every case, as the null branch above does by
	// freeing it. The builders below therefore free a buffer only when they fail before reaching
	// this function.
	return netlink_broadcast(nlsk, skb, 0, group, GFP_ATOMIC);
}

int notify_expire(struct xfrm_state *x, const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->portid, 0, XFRM_MSG_EXPIRE, sizeof(struct xfrm_user_expire), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	auto *ue = static_cast<struct xfrm_user_expire *>(nlmsg_data(nlh));
	memset(ue, 0, sizeof(*ue));
	// An expiry reports the association's description and counters but not its algorithms, so no
	// key goes out. The hard flag tells a daemon whether the association has reached its hard
	// limit or only its soft one.
	state_to_user(&ue->state, x);
	ue->hard = (u8)c->data.hard;
	if ((x->mark.v || x->mark.m) && nla_put(skb, XFRMA_MARK, sizeof(x->mark), &x->mark) < 0) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return send_to_group(c->net, skb, XFRMNLGRP_EXPIRE);
}

int notify_sa(struct xfrm_state *x, const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);
	int err = -EMSGSIZE;

	if (!skb)
		return -ENOMEM;
	if (c->event == XFRM_MSG_DELSA) {
		/* A deletion names the association and describes it, without its keys. */
		struct nlmsghdr *nlh = nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_DELSA, sizeof(struct xfrm_usersa_id), 0);
		if (!nlh)
			goto fail;
		auto *id = static_cast<struct xfrm_usersa_id *>(nlmsg_data(nlh));
		memset(id, 0, sizeof(*id));
		memcpy(&id->daddr, &x->id.daddr, sizeof(id->daddr));
		id->spi = x->id.spi;
		id->family = x->props.family;
		id->proto = x->id.proto;
		struct xfrm_usersa_info info;
		state_to_user(&info, x);
		if (nla_put(skb, XFRMA_SA, sizeof(info), &info) < 0)
			goto fail;
		nlmsg_end(skb, nlh);
	} else if (fill_state(skb, x, c->portid, c->seq, 0, (int)c->event)) {
		goto fail;
	}
	return send_to_group(c->net, skb, XFRMNLGRP_SA);
fail:
	kfree_skb(skb);
	return err;
}

int notify_sa_flush(const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_FLUSHSA, sizeof(struct xfrm_usersa_flush), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	auto *f = static_cast<struct xfrm_usersa_flush *>(nlmsg_data(nlh));
	memset(f, 0, sizeof(*f));
	f->proto = (u8)c->data.proto;
	nlmsg_end(skb, nlh);
	return send_to_group(c->net, skb, XFRMNLGRP_SA);
}

int km_notify_state(struct xfrm_state *x, const struct km_event *c)
{
	switch (c->event) {
	case XFRM_MSG_EXPIRE:
		return notify_expire(x, c);
	case XFRM_MSG_NEWSA:
	case XFRM_MSG_UPDSA:
	case XFRM_MSG_DELSA:
		return notify_sa(x, c);
	case XFRM_MSG_FLUSHSA:
		return notify_sa_flush(c);
	default:
		/* Replay events go to group 5, which this socket does not offer. */
		return 0;
	}
}

int notify_polexpire(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->portid, 0, XFRM_MSG_POLEXPIRE, sizeof(struct xfrm_user_polexpire), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	auto *upe = static_cast<struct xfrm_user_polexpire *>(nlmsg_data(nlh));
	memset(upe, 0, sizeof(*upe));
	policy_to_user(&upe->pol, xp, dir);
	upe->hard = (u8)c->data.hard;
	if (put_policy_attrs(skb, xp, xp->security)) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return send_to_group(c->net, skb, XFRMNLGRP_EXPIRE);
}

int notify_policy_change(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	if (c->event == XFRM_MSG_DELPOLICY) {
		struct nlmsghdr *nlh =
			nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_DELPOLICY, sizeof(struct xfrm_userpolicy_id), 0);
		if (!nlh)
			goto fail;
		auto *id = static_cast<struct xfrm_userpolicy_id *>(nlmsg_data(nlh));
		memset(id, 0, sizeof(*id));
		id->dir = (u8)dir;
		// The header names the policy just as the request did. The XFRMA_POLICY attribute below
		// carries the full description in both cases, so a listener does not need to have
		// remembered the policy.
		if (c->data.byid)
			id->index = xp->index;
		else
			sel_to_user(&id->sel, &xp->selector);
		struct xfrm_userpolicy_info info;
		policy_to_user(&info, xp, dir);
		if (nla_put(skb, XFRMA_POLICY, sizeof(info), &info) < 0 || put_policy_attrs(skb, xp, xp->security))
			goto fail;
		nlmsg_end(skb, nlh);
	} else if (fill_policy(skb, xp, dir, c->portid, c->seq, 0, (int)c->event)) {
		goto fail;
	}
	return send_to_group(c->net, skb, XFRMNLGRP_POLICY);
fail:
	kfree_skb(skb);
	return -EMSGSIZE;
}

int notify_policy_flush(const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_FLUSHPOLICY, 0, 0);
	struct xfrm_userpolicy_type upt = {};
	// The type goes in an attribute because this message has no fixed part, the same shape
	// flush_policy accepts as a request.
	upt.type = (u8)c->data.type;
	if (!nlh || nla_put(skb, XFRMA_POLICY_TYPE, sizeof(upt), &upt) < 0) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return send_to_group(c->net, skb, XFRMNLGRP_POLICY);
}

int km_notify_policy(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	switch (c->event) {
	case XFRM_MSG_POLEXPIRE:
		return notify_polexpire(xp, dir, c);
	case XFRM_MSG_NEWPOLICY:
	case XFRM_MSG_UPDPOLICY:
	case XFRM_MSG_DELPOLICY:
		return notify_policy_change(xp, dir, c);
	case XFRM_MSG_FLUSHPOLICY:
		return notify_policy_flush(c);
	default:
		return 0;
	}
}

/*
 * A flow found a policy but no association for one of its templates: the
 * larval association x waits for the daemons, which answer with NEWSA
 * carrying the acquire's sequence number.
 */
int km_acquire(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp)
{
	struct net *net = x->xs_net;
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_ACQUIRE, sizeof(struct xfrm_user_acquire), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	auto *ua = static_cast<struct xfrm_user_acquire *>(nlmsg_data(nlh));
	memset(ua, 0, sizeof(*ua));
	memcpy(&ua->id.daddr, &x->id.daddr, sizeof(ua->id.daddr));
	ua->id.spi = x->id.spi;
	ua->id.proto = x->id.proto;
	memcpy(&ua->saddr, &x->props.saddr, sizeof(ua->saddr));
	sel_to_user(&ua->sel, &x->sel);
	policy_to_user(&ua->policy, xp, XFRM_POLICY_OUT);
	ua->aalgos = t->aalgos;
	ua->ealgos = t->ealgos;
	ua->calgos = t->calgos;
	// One number goes to both places: the message, so a daemon can quote it, and the larval
	// association, so the answer can be matched to it. The netlink header's own sequence stays 0,
	// since no request caused this message.
	ua->seq = x->km.seq = xfrm_get_acqseq();
	/* The context asked for is the flow's, which the larval association carries. */
	if (put_policy_attrs(skb, xp, x->security)) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	// With nobody in the group the broadcast returns an error, which tells the caller that no
	// daemon took the acquire.
	return send_to_group(net, skb, XFRMNLGRP_ACQUIRE);
}

/*
 * The per-socket policy options of this format (IP_XFRM_POLICY and its
 * IPv6 twin): a policy header followed by its templates, no attributes.
 */
struct xfrm_policy *km_compile_policy(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
	// The result travels on two paths. On success the policy is returned and *dir holds its
	// direction; on failure null is returned and *dir holds a negative error. *dir is set to
	// -EINVAL ahead of the checks, so they and a bad template list can simply return null.
	auto *p = reinterpret_cast<const struct xfrm_userpolicy_info *>(data);

	if ((sk->sk_family == AF_INET && opt != IP_XFRM_POLICY) ||
	    (sk->sk_family == AF_INET6 && opt != IP6_OPT_XFRM_POLICY) ||
	    (sk->sk_family != AF_INET && sk->sk_family != AF_INET6)) {
		*dir = -EOPNOTSUPP;
		return nullptr;
	}
	*dir = -EINVAL;
	/* A socket's policy applies to what it sends or receives, never to forwarding. */
	if (len < (int)sizeof(*p) || verify_newpolicy_info(p) || p->dir > XFRM_POLICY_OUT)
		return nullptr;
	struct xfrm_policy *xp = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
	if (!xp) {
		*dir = -ENOBUFS;
		return nullptr;
	}
	xp->priority = p->priority;
	xp->index = p->index;
	sel_from_user(&xp->selector, &p->sel);
	memcpy(&xp->lft, &p->lft, sizeof(xp->lft));
	xp->action = p->action;
	xp->flags = p->flags;
	xp->family = p->sel.family;
	xp->type = XFRM_POLICY_TYPE_MAIN;
	// Whatever follows the header is taken as templates, with the same whole-multiple and count
	// rules as the attribute. An option holding just the header gives a policy without templates.
	if (copy_user_templates(xp, data + sizeof(*p), len - (int)sizeof(*p))) {
		xp->walk.dead = 1;
		xfrm_policy_destroy(xp);
		return nullptr;
	}
	*dir = p->dir;
	return xp;
}

/* Acquires are worth making only while a daemon listens for them. */
bool km_alive(const struct km_event *c)
{
	struct sock *nlsk;
	bool alive = false;

	rcu_read_lock();
	nlsk = READ_ONCE(c->net->xfrm_nlsk);
	// Only the acquire group counts: a program that watches expiries or changes alone does not
	// make this manager alive. Without a socket in the namespace the answer is false.
	if (nlsk)
		alive = netlink_has_listeners(nlsk, XFRMNLGRP_ACQUIRE);
	rcu_read_unlock();
	return alive;
}

struct xfrm_mgr netlink_mgr = {
	.list = {},
	.id = "netlink",
	.notify = km_notify_state,
	.acquire = km_acquire,
	.compile_policy = km_compile_policy,
	.new_mapping = nullptr,
	.notify_policy = km_notify_policy,
	.report = nullptr,
	.migrate = nullptr,
	.is_alive = km_alive,
};

/* ---- dispatch ---- */

struct xfrm_link {
	// A null handler marks a type that is not offered. The dispatcher tests this pointer and not
	// hdrlen, because FLUSHPOLICY has no fixed part and is still served.
	int (*doit)(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	unsigned int hdrlen; /* the fixed part; 0: the type is not offered */
};

constexpr struct xfrm_link make_link(int (*doit)(struct net *, struct sk_buff *, struct nlmsghdr *, struct nlattr **),
				     unsigned int hdrlen, int (*dump)(struct sk_buff *, struct netlink_callback *) = nullptr,
				     int (*done)(struct netlink_callback *) = nullptr)
{
	return { doit, dump, done, hdrlen };
}

// Indexed by message type minus XFRM_MSG_BASE. hdrlen must be the size of the structure the
// handler casts nlmsg_data() to, because nlmsg_parse refuses a message shorter than that and the
// handlers do not check again.
constexpr struct xfrm_link xfrm_dispatch[XFRM_MSG_MAX + 1 - XFRM_MSG_BASE] = {
	[XFRM_MSG_NEWSA - XFRM_MSG_BASE] = make_link(add_sa, sizeof(struct xfrm_usersa_info)),
	[XFRM_MSG_DELSA - XFRM_MSG_BASE] = make_link(del_sa, sizeof(struct xfrm_usersa_id)),
	[XFRM_MSG_GETSA - XFRM_MSG_BASE] = make_link(get_sa, sizeof(struct xfrm_usersa_id), dump_sa, dump_sa_done),
	[XFRM_MSG_NEWPOLICY - XFRM_MSG_BASE] = make_link(add_policy, sizeof(struct xfrm_userpolicy_info)),
	[XFRM_MSG_DELPOLICY - XFRM_MSG_BASE] = make_link(get_policy, sizeof(struct xfrm_userpolicy_id)),
	[XFRM_MSG_GETPOLICY - XFRM_MSG_BASE] =
		make_link(get_policy, sizeof(struct xfrm_userpolicy_id), dump_policy, dump_policy_done),
	[XFRM_MSG_ALLOCSPI - XFRM_MSG_BASE] = {},
	[XFRM_MSG_ACQUIRE - XFRM_MSG_BASE] = {},
	[XFRM_MSG_EXPIRE_ - XFRM_MSG_BASE] = {},
	[XFRM_MSG_UPDPOLICY - XFRM_MSG_BASE] = make_link(add_policy, sizeof(struct xfrm_userpolicy_info)),
	[XFRM_MSG_UPDSA - XFRM_MSG_BASE] = make_link(add_sa, sizeof(struct xfrm_usersa_info)),
	[XFRM_MSG_POLEXPIRE_ - XFRM_MSG_BASE] = {},
	[XFRM_MSG_FLUSHSA - XFRM_MSG_BASE] = make_link(flush_sa, sizeof(struct xfrm_usersa_flush)),
	[XFRM_MSG_FLUSHPOLICY - XFRM_MSG_BASE] = make_link(flush_policy, 0),
};

// Called for each message in a batch, with xfrm_cfg_mutex held. It finds the table entry, checks
// the sender's capability, and then either starts a dump or parses the attributes and runs the
// handler. The handler's return value becomes the acknowledgement the program sees.
int xfrm_user_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *attrs[XFRMA_MAX + 1];
	int type = nlh->nlmsg_type;

	// The bounds have to be checked before the type is turned into a table index.
	if (type < XFRM_MSG_BASE || type > XFRM_MSG_MAX)
		return -EINVAL;
	const struct xfrm_link *link = &xfrm_dispatch[type - XFRM_MSG_BASE];
	if (!link->doit)
		return -EOPNOTSUPP;
	if (!netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	// NLM_F_DUMP is made of two bits, so the masked flags are compared with the whole value; a
	// request with just one of them is treated as a single read. A dump leaves before nlmsg_parse,
	// so its attributes are not looked at and do not filter it.
	if (link->dump && (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		struct netlink_dump_control c = {};
		c.dump = link->dump;
		c.done = link->done;
		return netlink_dump_start(net->xfrm_nlsk, skb, nlh, &c);
	}
	// Slots for attributes the message lacks are set to null, which is what the handlers test.
	// attrs is not initialised before this call, so nothing may read it earlier.
	int err = nlmsg_parse(nlh, (int)link->hdrlen, attrs, XFRMA_MAX, xfrma_policy);
	if (err < 0)
		return err;
	return link->doit(net, skb, nlh, attrs);
}

void xfrm_netlink_rcv(struct sk_buff *skb)
{
	mutex_lock(&xfrm_cfg_mutex);
	netlink_rcv_skb(skb, &xfrm_user_rcv_msg);
	mutex_unlock(&xfrm_cfg_mutex);
}

int xfrm_user_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};

	// Groups are numbered from one and this is the highest offered. The flags stay zero, so the
	// netlink core keeps its default rule that joining a group needs CAP_NET_ADMIN, and
	// association events with keys rely on that.
	cfg.groups = XFRMNLGRP_POLICY;
	cfg.input = xfrm_netlink_rcv;
	net->xfrm_nlsk = netlink_kernel_create(net, NETLINK_XFRM, &cfg);
	return net->xfrm_nlsk ? 0 : -ENOMEM;
}

void xfrm_user_net_exit(struct net *net)
{
	netlink_kernel_release(net->xfrm_nlsk);
	net->xfrm_nlsk = nullptr;
}

struct pernet_operations xfrm_user_net_ops = {
	.init = xfrm_user_net_init,
	.exit = xfrm_user_net_exit,
};

} // namespace

static int __init xfrm_user_init(void)
{
	int err = register_pernet_subsys(&xfrm_user_net_ops);

	// The manager is registered only once the per-namespace sockets are set up, and not at all if
	// that failed.
	if (!err)
		xfrm_register_km(&netlink_mgr);
	return err;
}
device_initcall(xfrm_user_init);
