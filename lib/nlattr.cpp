/*
 * Netlink attributes: validation against a policy, parsing into a table
 * indexed by type, lookup, copying and comparison, and appending attributes
 * to a socket buffer under construction.
 *
 * Everything here reads attribute streams that came from user space, so
 * every length is checked against the bytes that remain before it is used.
 */
#include <varno/netlink.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/skbuff.h>
#include <varno/sched.h>

namespace {

/* Minimum payload of each data type when the policy gives no length. */
constexpr u8 nla_attr_minlen[__NLA_TYPE_MAX] = {
	/* NLA_UNSPEC */ 0,  /* NLA_U8 */ 1,     /* NLA_U16 */ 2,
	/* NLA_U32 */ 4,     /* NLA_U64 */ 8,    /* NLA_STRING */ 0,
	/* NLA_FLAG */ 0,    /* NLA_MSECS */ 8,  /* NLA_NESTED */ 4,
	/* NLA_NESTED_COMPAT */ 0, /* NLA_NUL_STRING */ 0, /* NLA_BINARY */ 0,
	/* NLA_S8 */ 1,      /* NLA_S16 */ 2,    /* NLA_S32 */ 4,
	/* NLA_S64 */ 8,
};

/* Leftover warnings share one limiter: a flood from one sender is cut for all. */
constinit struct ratelimit_state nla_leftover_rs =
	RATELIMIT_STATE_INIT(nla_leftover_rs, DEFAULT_RATELIMIT_INTERVAL,
			     DEFAULT_RATELIMIT_BURST);

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
	int type = nla_type(nla);
	int attrlen = nla_len(nla);

	if (type <= 0 || type > maxtype)
		return 0;

	const struct nla_policy *pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);

	switch (pt->type) {
	case NLA_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;

	case NLA_NUL_STRING:
	case NLA_STRING:
		if (pt->type == NLA_NUL_STRING) {
			int searched = pt->len ? min(attrlen, pt->len + 1) : attrlen;

			if (searched == 0 || !memchr(nla_data(nla), '\0', searched))
				return -EINVAL;
		}
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			const char *buf = static_cast<const char *>(nla_data(nla));

			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;

	case NLA_NESTED_COMPAT: {
		if (attrlen < pt->len)
			return -ERANGE;
		int fixed = NLA_ALIGN(pt->len);
		if (attrlen < fixed)
			break;
		if (attrlen < fixed + NLA_HDRLEN)
			return -ERANGE;
		const struct nlattr *inner =
			reinterpret_cast<const struct nlattr *>(
				static_cast<const char *>(nla_data(nla)) + fixed);
		if (attrlen < fixed + inner->nla_len)
			return -ERANGE;
		break;
	}

	case NLA_NESTED:
		if (attrlen == 0)
			break;
		[[fallthrough]];
	default: {
		int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];

		if (attrlen < minlen)
			return -ERANGE;
	}
	}
	return 0;
}

} // namespace

int nla_validate(const struct nlattr *head, int len, int maxtype,
		 const struct nla_policy *policy)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem) {
		int err = validate_nla(nla, maxtype, policy);

		if (err < 0)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(nla_validate);

int nla_policy_len(const struct nla_policy *policy, int n)
{
	int len = 0;

	for (int i = 0; i < n; i++, policy++) {
		if (policy->len)
			len += nla_total_size(policy->len);
		else if (nla_attr_minlen[policy->type])
			len += nla_total_size(nla_attr_minlen[policy->type]);
	}
	return len;
}
EXPORT_SYMBOL(nla_policy_len);

int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
	      const struct nla_policy *policy)
{
	const struct nlattr *nla;
	int rem;

	memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);

		if (type <= 0 || type > maxtype)
			continue;
		if (policy) {
			int err = validate_nla(nla, maxtype, policy);

			if (err < 0)
				return err;
		}
		tb[type] = const_cast<struct nlattr *>(nla);
	}

	if (unlikely(rem > 0) && __ratelimit(&nla_leftover_rs))
		pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
			rem, current->comm);
	return 0;
}
EXPORT_SYMBOL(nla_parse);

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return const_cast<struct nlattr *>(nla);
	return nullptr;
}
EXPORT_SYMBOL(nla_find);

namespace {
/* Payload length of a string attribute, without a final NUL. */
size_t nla_string_len(const struct nlattr *nla)
{
	size_t len = nla_len(nla);
	const char *src = static_cast<const char *>(nla_data(nla));

	if (len > 0 && src[len - 1] == '\0')
		len--;
	return len;
}
} // namespace

size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_string_len(nla);

	if (dstsize > 0) {
		size_t len = min(srclen, dstsize - 1);

		memset(dst, 0, dstsize);
		memcpy(dst, nla_data(nla), len);
	}
	return srclen;
}
EXPORT_SYMBOL(nla_strlcpy);

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	/* A negative count would turn into a huge copy: treat it as no room. */
	if (count <= 0)
		return 0;

	int minlen = min(count, nla_len(src));

	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset(static_cast<char *>(dest) + minlen, 0, count - minlen);
	return minlen;
}
EXPORT_SYMBOL(nla_memcpy);

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}
EXPORT_SYMBOL(nla_memcmp);

int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = strlen(str);
	int d = (int)nla_string_len(nla) - len;

	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}
EXPORT_SYMBOL(nla_strcmp);

/* Appending. */
namespace {

/*
 * Room for an attribute with attrlen bytes of payload. A negative length
 * would make the header land past the reserved space, and one whose
 * attribute exceeds 16 bits would store a wrapped nla_len that
 * misdescribes the message: neither fits.
 */
bool nla_fits(const struct sk_buff *skb, int attrlen)
{
	if (attrlen < 0 || attrlen > U16_MAX - NLA_HDRLEN)
		return false;
	return skb_tailroom(skb) >= nla_total_size(attrlen);
}

/* Room for attrlen bytes padded to the alignment, without a header. */
bool nla_fits_nohdr(const struct sk_buff *skb, int attrlen)
{
	return attrlen >= 0 && (long)skb_tailroom(skb) >= (long)NLA_ALIGN((long)attrlen);
}

} // namespace

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = reinterpret_cast<struct nlattr *>(skb_put(skb, nla_total_size(attrlen)));

	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	/* The payload is the caller's to fill; the padding must not leak old bytes. */
	memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0, nla_padlen(attrlen));
	return nla;
}
EXPORT_SYMBOL(__nla_reserve);

/* 64-bit payloads need no 8-byte alignment here: no padding attribute is ever added. */
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(__nla_reserve_64bit);

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));

	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}
EXPORT_SYMBOL(__nla_reserve_nohdr);

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(nla_reserve);

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return nullptr;
	return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}
EXPORT_SYMBOL(nla_reserve_64bit);

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_SYMBOL(nla_reserve_nohdr);

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);

	memcpy(nla_data(nla), data, attrlen);
}
EXPORT_SYMBOL(__nla_put);

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data,
		     int padattr)
{
	struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);

	memcpy(nla_data(nla), data, attrlen);
}
EXPORT_SYMBOL(__nla_put_64bit);

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);

	memcpy(start, data, attrlen);
}
EXPORT_SYMBOL(__nla_put_nohdr);

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put);

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	if (unlikely(!nla_fits(skb, attrlen)))
		return -EMSGSIZE;
	__nla_put_64bit(skb, attrtype, attrlen, data, padattr);
	return 0;
}
EXPORT_SYMBOL(nla_put_64bit);

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put_nohdr);

/* Room is asked for the padded size, but only attrlen bytes are added: no padding. */
int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(!nla_fits_nohdr(skb, attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}
EXPORT_SYMBOL(nla_append);
