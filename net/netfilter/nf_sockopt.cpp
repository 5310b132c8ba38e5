/*
 * Socket options of the packet-filtering components: each registers ranges
 * of option numbers per family, and the IP option code passes on the
 * numbers it does not serve itself. The list is newest first.
 */
#include <varno/netfilter.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/module.h>
#include <varno/mutex.h>

namespace {

LIST_HEAD(nf_sockopts);
DEFINE_MUTEX(nf_sockopt_mutex);

/* [min1, max1) and [min2, max2) share a number; an empty range shares none. */
bool overlap(int min1, int max1, int min2, int max2)
{
	return min1 < max1 && min2 < max2 && max1 > min2 && min1 < max2;
}

/* The registration serving val for pf, its module pinned; -ENOPROTOOPT when there is none. */
struct nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get)
{
	struct nf_sockopt_ops *ops;
	MutexGuard guard(nf_sockopt_mutex);

	list_for_each_entry(ops, &nf_sockopts, list) {
		if (ops->pf != pf)
			continue;
		if (!try_module_get(ops->owner))
			break;
		if (get ? val >= ops->get_optmin && val < ops->get_optmax
			: val >= ops->set_optmin && val < ops->set_optmax)
			return ops;
		module_put(ops->owner);
	}
	return static_cast<struct nf_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
}

int nf_sockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len, bool get, bool compat)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, get);

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret;
	if (get)
		ret = compat && ops->compat_get ? ops->compat_get(sk, val, opt, len) : ops->get(sk, val, opt, len);
	else
		ret = compat && ops->compat_set ? ops->compat_set(sk, val, opt, *len)
						: ops->set(sk, val, opt, *len);
	module_put(ops->owner);
	return ret;
}

} // namespace

extern "C" {

int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
	struct nf_sockopt_ops *ops;
	MutexGuard guard(nf_sockopt_mutex);

	list_for_each_entry(ops, &nf_sockopts, list) {
		if (ops->pf == reg->pf &&
		    (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
		     overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
			return -EBUSY;
	}
	list_add(&reg->list, &nf_sockopts);
	return 0;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
	MutexGuard guard(nf_sockopt_mutex);

	list_del(&reg->list);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	int l = (int)len;
	return nf_sockopt(sk, pf, val, opt, &l, false, false);
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	return nf_sockopt(sk, pf, val, opt, len, true, false);
}
EXPORT_SYMBOL(nf_getsockopt);

int compat_nf_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
	int l = (int)len;
	return nf_sockopt(sk, pf, val, opt, &l, false, true);
}
EXPORT_SYMBOL(compat_nf_setsockopt);

int compat_nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
	return nf_sockopt(sk, pf, val, opt, len, true, true);
}
EXPORT_SYMBOL(compat_nf_getsockopt);

} // extern "C"
