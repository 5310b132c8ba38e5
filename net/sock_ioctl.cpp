/*
 * The socket file's ioctl: descriptor ownership answered here, the bridge,
 * VLAN and frame-relay requests handed to handlers their modules install,
 * everything else to the family and then to the device layer; and the
 * 32-bit forms of the requests whose records differ.
 */
#include <varno/iw_handler.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/compat.h>
#include <varno/fs.h>
#include <varno/fcntl.h>
#include <varno/kmod.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/uaccess.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <uapi/varno/sockios.h>
#include <varno/netdevice.h>
#include <varno/string.h>
#include <uapi/varno/if.h>
#include <uapi/varno/route.h>
#include <uapi/varno/ipv6_route.h>
#include <uapi/varno/ethtool.h>
#include "socket_internal.h"

namespace {

constinit DEFINE_MUTEX(br_ioctl_mutex);
constinit DEFINE_MUTEX(vlan_ioctl_mutex);
constinit DEFINE_MUTEX(dlci_ioctl_mutex);

constinit br_ioctl_fn br_ioctl_hook;
constinit vlan_ioctl_fn vlan_ioctl_hook;
constinit dlci_ioctl_fn dlci_ioctl_hook;

/*
 * A handler a module installs: its module is asked for once when none is
 * there; the call runs under the handler's mutex, so that the module cannot
 * remove it meanwhile.
 */
template <typename Fn, typename Call>
long call_module_hook(struct mutex &lock, const Fn &hook, const char *module, Call call)
{
	if (!READ_ONCE(hook))
		request_module("%s", module);
	MutexGuard g(lock);
	return hook ? call(hook) : -ENOPKG;
}

bool in_range(unsigned int cmd, unsigned int first, unsigned int last)
{
	return cmd >= first && cmd <= last;
}

} // namespace

extern "C" {

void brioctl_set(br_ioctl_fn hook)
{
	MutexGuard g(br_ioctl_mutex);
	br_ioctl_hook = hook;
}
EXPORT_SYMBOL(brioctl_set);

void vlan_ioctl_set(vlan_ioctl_fn hook)
{
	MutexGuard g(vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
}
EXPORT_SYMBOL(vlan_ioctl_set);

void dlci_ioctl_set(dlci_ioctl_fn hook)
{
	MutexGuard g(dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
}
EXPORT_SYMBOL(dlci_ioctl_set);

long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	long err = sock->ops->ioctl(sock, cmd, arg);

	if (err != -ENOIOCTLCMD)
		return err;
	return dev_ioctl(net, cmd, reinterpret_cast<void __user *>(arg));
}

} // extern "C"

long sock_ioctl_dispatch(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct net *net = sock_net(sock->sk);
	void __user *argp = reinterpret_cast<void __user *>(arg);
	int pid;

	if (in_range(cmd, SIOCDEVPRIVATE, SIOCDEVPRIVATE + 15) || in_range(cmd, SIOCIWFIRST, SIOCIWLAST))
		return dev_ioctl(net, cmd, argp);

	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
		if (get_user(pid, static_cast<int __user *>(argp)))
			return -EFAULT;
		return f_setown(sock->file, (unsigned long)(long)pid, 1);
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(f_getown(sock->file), static_cast<int __user *>(argp));
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return call_module_hook(br_ioctl_mutex, br_ioctl_hook, "bridge",
					[&](br_ioctl_fn fn) { return fn(net, cmd, argp); });
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		return call_module_hook(vlan_ioctl_mutex, vlan_ioctl_hook, "8021q",
					[&](vlan_ioctl_fn fn) { return fn(net, argp); });
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		return call_module_hook(dlci_ioctl_mutex, dlci_ioctl_hook, "dlci",
					[&](dlci_ioctl_fn fn) { return fn(cmd, argp); });
	default:
		return sock_do_ioctl(net, sock, cmd, arg);
	}
}

namespace {

void __user *compat_uptr(unsigned long arg)
{
	return reinterpret_cast<void __user *>((unsigned long)(u32)arg);
}

/* The requests whose 32-byte form is copied whole into a native one, and those answered in it. */
bool compat_plain_ifreq(unsigned int cmd)
{
	return in_range(cmd, 0x8913, 0x8924) || cmd == 0x8927 || in_range(cmd, 0x8931, 0x8937) || cmd == 0x8942 ||
	       cmd == 0x8943 || in_range(cmd, 0x8947, 0x8949) || cmd == 0x89A2 || cmd == 0x89A3;
}

bool compat_ifreq_copies_back(unsigned int cmd)
{
	switch (cmd) {
	case 0x8913: case 0x8915: case 0x8917: case 0x8919: case 0x891B: case 0x891D: case 0x891F:
	case 0x8921: case 0x8927: case 0x8933: case 0x8935: case 0x8942: case 0x8947: case 0x8948:
		return true;
	default:
		return false;
	}
}

/* The 32-byte request in a native one in the caller's scratch area; its first 32 bytes back on success. */
template <typename Call>
long compat_ifreq_call(void __user *uifr32, bool copy_back, Call call)
{
	void __user *uifr = compat_alloc_user_space(sizeof(struct ifreq));

	if (!uifr || copy_in_user(uifr, uifr32, sizeof(struct compat_ifreq)))
		return -EFAULT;
	long err = call(uifr);

	if (!err && copy_back && copy_in_user(uifr32, uifr, sizeof(struct compat_ifreq)))
		return -EFAULT;
	return err;
}

/* The request in kernel memory, the device layer called with the address limit lifted. */
long compat_ifreq_in_kernel(struct net *net, unsigned int cmd, void __user *uifr32)
{
	struct ifreq ifr = {};

	if (copy_from_user(&ifr, uifr32, sizeof(struct compat_ifreq)))
		return -EFAULT;
	return with_kernel_ds([&] { return dev_ioctl(net, cmd, &ifr); });
}

/*
 * The interface list: the 32-byte user slots get the native entries one by
 * one; the length written back counts the slots filled (with no buffer, the
 * size the native list needs, converted).
 */
long compat_dev_ifconf(struct net *net, void __user *arg)
{
	auto __user *uifc32 = static_cast<struct compat_ifconf __user *>(arg);
	struct compat_ifconf ifc32;
	struct ifconf ifc;
	struct ifconf __user *uifc;
	int err;

	if (copy_from_user(&ifc32, uifc32, sizeof(ifc32)))
		return -EFAULT;
	if (ifc32.ifcbuf == 0) {
		ifc32.ifc_len = 0;
		ifc.ifc_len = 0;
		ifc.ifc_buf = nullptr;
		uifc = static_cast<struct ifconf __user *>(compat_alloc_user_space(sizeof(struct ifconf)));
		if (!uifc || copy_to_user(uifc, &ifc, sizeof(ifc)))
			return -EFAULT;
	} else {
		if (ifc32.ifc_len < 0)
			return -EINVAL;
		const size_t slots = (size_t)ifc32.ifc_len / sizeof(struct compat_ifreq) + 1;
		const size_t len = slots * sizeof(struct ifreq);
		auto __user *area = static_cast<char __user *>(compat_alloc_user_space(sizeof(struct ifconf) + len));

		if (!area)
			return -EFAULT;
		uifc = reinterpret_cast<struct ifconf __user *>(area);
		ifc.ifc_len = (int)len;
		ifc.ifc_buf = area + sizeof(struct ifconf);
		if (copy_to_user(uifc, &ifc, sizeof(ifc)))
			return -EFAULT;
		char __user *ifr = area + sizeof(struct ifconf);
		const char __user *ifr32 = static_cast<const char __user *>(compat_uptr(ifc32.ifcbuf));
		for (size_t i = 0; i < (size_t)ifc32.ifc_len / sizeof(struct compat_ifreq); i++) {
			if (copy_in_user(ifr + i * sizeof(struct ifreq), ifr32 + i * sizeof(struct compat_ifreq),
					 sizeof(struct compat_ifreq)))
				return -EFAULT;
		}
	}
	err = dev_ioctl(net, SIOCGIFCONF, uifc);
	if (err)
		return err;
	if (copy_from_user(&ifc, uifc, sizeof(ifc)))
		return -EFAULT;
	if (ifc32.ifcbuf == 0) {
		ifc32.ifc_len = (s32)((size_t)ifc.ifc_len / sizeof(struct ifreq) * sizeof(struct compat_ifreq));
	} else {
		const char __user *ifr = static_cast<const char __user *>(ifc.ifc_buf);
		char __user *ifr32 = static_cast<char __user *>(compat_uptr(ifc32.ifcbuf));
		size_t i = 0, j = 0;

		for (; i + sizeof(struct compat_ifreq) <= (size_t)ifc32.ifc_len &&
		       j + sizeof(struct ifreq) <= (size_t)ifc.ifc_len;
		     i += sizeof(struct compat_ifreq), j += sizeof(struct ifreq)) {
			if (copy_in_user(ifr32 + i, ifr + j, sizeof(struct compat_ifreq)))
				return -EFAULT;
		}
		ifc32.ifc_len = (s32)i;
	}
	if (copy_to_user(uifc32, &ifc32, sizeof(ifc32)))
		return -EFAULT;
	return 0;
}

/* The classification commands whose record differs; the others pass their pointer widened. */
bool ethtool_rxnfc_cmd(u32 cmd, bool *copy_out)
{
	switch (cmd) {
	case ETHTOOL_GRXRINGS:
	case ETHTOOL_GRXCLSRLCNT:
	case ETHTOOL_GRXCLSRULE:
	case ETHTOOL_GRXCLSRLALL:
	case ETHTOOL_SRXCLSRLINS:
		*copy_out = true;
		return true;
	case ETHTOOL_SRXCLSRLDEL:
		*copy_out = false;
		return true;
	default:
		return false;
	}
}

/* Copy the three groups of a classification record between the layouts. */
int ethtool_rxnfc_groups(char __user *to, const char __user *from, bool to_native)
{
	const size_t ring32 = offsetof(struct compat_ethtool_rxnfc, ring_cookie);
	const size_t cnt32 = offsetof(struct compat_ethtool_rxnfc, rule_cnt);
	const size_t ring = offsetof(struct ethtool_rxnfc, fs.ring_cookie);
	const size_t cnt = offsetof(struct ethtool_rxnfc, rule_cnt);

	if (to_native)
		return copy_in_user(to, from, ring32) || copy_in_user(to + ring, from + ring32, 12) ||
		       copy_in_user(to + cnt, from + cnt32, 4);
	return copy_in_user(to, from, ring32) || copy_in_user(to + ring32, from + ring, 12) ||
	       copy_in_user(to + cnt32, from + cnt, 4);
}

long compat_ethtool_ioctl(struct net *net, void __user *arg)
{
	auto __user *ifr32 = static_cast<struct compat_ifreq __user *>(arg);
	u32 data, ethcmd, rule_cnt = 0;
	bool copy_out;

	if (get_user(data, &ifr32->ifru_data))
		return -EFAULT;
	char __user *rxnfc32 = static_cast<char __user *>(compat_uptr(data));
	if (get_user(ethcmd, reinterpret_cast<u32 __user *>(rxnfc32)))
		return -EFAULT;
	if (!ethtool_rxnfc_cmd(ethcmd, &copy_out)) {
		auto __user *ifr = static_cast<struct ifreq __user *>(compat_alloc_user_space(sizeof(struct ifreq)));

		if (!ifr || copy_in_user(ifr->ifr_name, ifr32->ifr_name, IFNAMSIZ) ||
		    put_user(static_cast<void __user *>(rxnfc32), &ifr->ifru_data))
			return -EFAULT;
		return dev_ioctl(net, SIOCETHTOOL, ifr);
	}
	if (ethcmd == ETHTOOL_GRXCLSRLALL) {
		if (get_user(rule_cnt, reinterpret_cast<u32 __user *>(rxnfc32 + offsetof(struct compat_ethtool_rxnfc,
											     rule_cnt))))
			return -EFAULT;
		if (rule_cnt > 0x100000)
			return -ENOMEM;
	}
	const size_t native_len = offsetof(struct ethtool_rxnfc, rule_locs) + (size_t)rule_cnt * sizeof(u32);
	auto __user *area = static_cast<char __user *>(compat_alloc_user_space(sizeof(struct ifreq) + native_len));
	if (!area)
		return -EFAULT;
	auto __user *ifr = reinterpret_cast<struct ifreq __user *>(area);
	char __user *rxnfc = area + sizeof(struct ifreq);
	if (copy_in_user(ifr->ifr_name, ifr32->ifr_name, IFNAMSIZ) ||
	    put_user(static_cast<void __user *>(rxnfc), &ifr->ifru_data) || ethtool_rxnfc_groups(rxnfc, rxnfc32, true))
		return -EFAULT;
	int err = dev_ioctl(net, SIOCETHTOOL, ifr);
	if (err || !copy_out)
		return err;
	if (ethtool_rxnfc_groups(rxnfc32, rxnfc, false))
		return -EFAULT;
	if (ethcmd == ETHTOOL_GRXCLSRLALL) {
		u32 returned;

		if (get_user(returned, reinterpret_cast<u32 __user *>(rxnfc + offsetof(struct ethtool_rxnfc, rule_cnt))))
			return -EFAULT;
		const u32 n = returned < rule_cnt ? returned : rule_cnt;
		if (copy_in_user(rxnfc32 + sizeof(struct compat_ethtool_rxnfc), rxnfc + offsetof(struct ethtool_rxnfc, rule_locs),
				 (size_t)n * sizeof(u32)))
			return -EFAULT;
	}
	return 0;
}

/* Settings of wide-area links: the pointer at 24 widened in a native request. */
long compat_siocwandev(struct net *net, void __user *arg)
{
	auto __user *ifr32 = static_cast<struct compat_ifreq __user *>(arg);
	auto __user *ifr = static_cast<struct ifreq __user *>(compat_alloc_user_space(sizeof(struct ifreq)));
	u32 ptr;

	if (!ifr || copy_in_user(ifr, ifr32, sizeof(struct compat_ifreq)) ||
	    get_user(ptr, &ifr32->ifru_settings.ifs_ifsu) ||
	    put_user(compat_uptr(ptr), reinterpret_cast<void __user *__user *>(reinterpret_cast<char __user *>(ifr) + 24)))
		return -EFAULT;
	return dev_ioctl(net, SIOCWANDEV, ifr);
}

/* The device map: the 32-bit fields widened into a kernel request (and back for a read). */
long compat_sioc_ifmap(struct net *net, unsigned int cmd, void __user *arg)
{
	auto __user *uifr32 = static_cast<struct compat_ifreq __user *>(arg);
	struct compat_ifmap m32;
	struct ifreq ifr = {};

	if (copy_from_user(ifr.ifr_name, uifr32->ifr_name, IFNAMSIZ) ||
	    copy_from_user(&m32, &uifr32->ifru_map, sizeof(m32)))
		return -EFAULT;
	ifr.ifru_map.mem_start = m32.mem_start;
	ifr.ifru_map.mem_end = m32.mem_end;
	ifr.ifru_map.base_addr = m32.base_addr;
	ifr.ifru_map.irq = m32.irq;
	ifr.ifru_map.dma = m32.dma;
	ifr.ifru_map.port = m32.port;
	int err = with_kernel_ds([&] { return dev_ioctl(net, cmd, &ifr); });
	if (cmd == SIOCGIFMAP && !err) {
		m32.mem_start = (u32)ifr.ifru_map.mem_start;
		m32.mem_end = (u32)ifr.ifru_map.mem_end;
		m32.base_addr = ifr.ifru_map.base_addr;
		m32.irq = ifr.ifru_map.irq;
		m32.dma = ifr.ifru_map.dma;
		m32.port = ifr.ifru_map.port;
		if (copy_to_user(uifr32->ifr_name, ifr.ifr_name, IFNAMSIZ) ||
		    copy_to_user(&uifr32->ifru_map, &m32, sizeof(m32)))
			return -EFAULT;
	}
	return err;
}

} // namespace

/* A request whose union holds a data pointer: the name and the widened pointer in a native request. */
int compat_ifr_data_ioctl(struct net *net, unsigned int cmd, struct compat_ifreq __user *u_ifreq32)
{
	auto __user *u_ifreq64 = static_cast<struct ifreq __user *>(compat_alloc_user_space(sizeof(struct ifreq)));
	u32 data32;

	if (!u_ifreq64 || copy_in_user(u_ifreq64->ifr_name, u_ifreq32->ifr_name, IFNAMSIZ) ||
	    get_user(data32, &u_ifreq32->ifru_data) || put_user(compat_uptr(data32), &u_ifreq64->ifru_data))
		return -EFAULT;
	return dev_ioctl(net, cmd, u_ifreq64);
}

/*
 * Route additions and deletions of 32-bit callers: the record read field by
 * field into a native one in kernel memory (with the device name, at most
 * 15 bytes, beside it) and handed on with the address limit lifted.
 */
int routing_ioctl(struct net *net, struct socket *sock, unsigned int cmd, void __user *argp)
{
	struct in6_rtmsg r6;
	struct rtentry r4;
	char devname[IFNAMSIZ];
	void *r;

	if (sock && sock->sk && sock->sk->sk_family == AF_INET6) {
		struct compat_in6_rtmsg m32;

		if (copy_from_user(&m32, argp, sizeof(m32)))
			return -EFAULT;
		r6 = {};
		r6.rtmsg_dst = m32.rtmsg_dst;
		r6.rtmsg_src = m32.rtmsg_src;
		r6.rtmsg_gateway = m32.rtmsg_gateway;
		r6.rtmsg_type = m32.rtmsg_type;
		r6.rtmsg_dst_len = m32.rtmsg_dst_len;
		r6.rtmsg_src_len = m32.rtmsg_src_len;
		r6.rtmsg_metric = m32.rtmsg_metric;
		r6.rtmsg_info = m32.rtmsg_info;
		r6.rtmsg_flags = m32.rtmsg_flags;
		r6.rtmsg_ifindex = m32.rtmsg_ifindex;
		r = &r6;
	} else {
		struct rtentry32 e32;

		if (copy_from_user(&e32, argp, sizeof(e32)))
			return -EFAULT;
		r4 = {};
		r4.rt_dst = e32.rt_dst;
		r4.rt_gateway = e32.rt_gateway;
		r4.rt_genmask = e32.rt_genmask;
		r4.rt_flags = e32.rt_flags;
		r4.rt_metric = e32.rt_metric;
		r4.rt_mtu = e32.rt_mtu;
		r4.rt_window = e32.rt_window;
		r4.rt_irtt = e32.rt_irtt;
		if (e32.rt_dev) {
			memset(devname, 0, sizeof(devname));
			if (copy_from_user(devname, compat_uptr(e32.rt_dev), IFNAMSIZ - 1))
				return -EFAULT;
			r4.rt_dev = devname;
		}
		r = &r4;
	}
	return with_kernel_ds([&] { return (int)sock_do_ioctl(net, sock, cmd, (unsigned long)r); });
}

namespace {

/* The last packet's time through the family, written back in 32-bit words. */
long compat_sock_stamp_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct timespec ts; /* a timeval for SIOCGSTAMP: the same two longs */
	u32 __user *up = reinterpret_cast<u32 __user *>(arg);
	long err = with_kernel_ds([&] { return (int)sock_do_ioctl(net, sock, cmd, (unsigned long)&ts); });

	if (err)
		return err;
	if (put_user((u32)ts.tv_sec, up) || put_user((u32)ts.tv_nsec, up + 1))
		return -EFAULT;
	return 0;
}

} // namespace

long compat_sock_ioctl_dispatch(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct net *net = sock_net(sock->sk);
	long ret = -ENOIOCTLCMD;

	if (sock->ops->compat_ioctl)
		ret = sock->ops->compat_ioctl(sock, cmd, arg);
	if (ret != -ENOIOCTLCMD)
		return ret;
	if (in_range(cmd, SIOCIWFIRST, SIOCIWLAST))
		return compat_wext_handle_ioctl(net, cmd, arg);
	/* A device-private request's union holds a 32-bit data pointer: widened into a native request. */
	if (in_range(cmd, SIOCDEVPRIVATE, SIOCDEVPRIVATE + 15))
		return compat_ifr_data_ioctl(net, cmd, static_cast<struct compat_ifreq __user *>(compat_uptr(arg)));

	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP:
	case FIOGETOWN:
	case SIOCGPGRP:
	case SIOCADDDLCI:
	case SIOCDELDLCI:
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return sock_ioctl_dispatch(file, cmd, arg);
	case SIOCATMARK:
	case 0x8953: /* SIOCDARP */
	case 0x8954: /* SIOCGARP */
	case 0x8955: /* SIOCSARP */
		/* The ARP request has the same layout for 32-bit programs. */
		return sock_do_ioctl(net, sock, cmd, arg);
	case SIOCGSTAMP:
	case SIOCGSTAMPNS:
		/* x32 programs read the native time value: 64-bit seconds. */
		if (in_x32_syscall())
			return sock_do_ioctl(net, sock, cmd, arg);
		return compat_sock_stamp_ioctl(net, sock, cmd, arg);
	case SIOCGIFBR:
	case SIOCSIFBR: {
		u32 first;

		if (get_user(first, reinterpret_cast<u32 __user *>(arg)))
			return -EFAULT;
		/* The old bridge interface's version query. */
		return first == 0 ? 2 : -EINVAL;
	}
	case SIOCADDRT:
	case SIOCDELRT:
		return routing_ioctl(net, sock, cmd, compat_uptr(arg));
	case SIOCGIFNAME:
		return compat_ifreq_call(compat_uptr(arg), true,
					 [&](void __user *r) { return (long)dev_ioctl(net, cmd, r); });
	case SIOCGIFCONF:
		return compat_dev_ifconf(net, compat_uptr(arg));
	case SIOCETHTOOL:
		return compat_ethtool_ioctl(net, compat_uptr(arg));
	case SIOCWANDEV:
		return compat_siocwandev(net, compat_uptr(arg));
	case SIOCGIFMAP:
	case SIOCSIFMAP:
		return compat_sioc_ifmap(net, cmd, compat_uptr(arg));
	case 0x8990 ... 0x8992:
	case 0x8995:
		return compat_ifreq_in_kernel(net, cmd, compat_uptr(arg));
	case 0x8993:
	case 0x8994:
	case 0x89B0:
	case 0x89B1:
		return compat_ifr_data_ioctl(net, cmd, static_cast<struct compat_ifreq __user *>(compat_uptr(arg)));
	default:
		if (compat_plain_ifreq(cmd))
			return compat_ifreq_call(compat_uptr(arg), compat_ifreq_copies_back(cmd),
						 [&](void __user *r) {
							 return sock_do_ioctl(net, sock, cmd, (unsigned long)r);
						 });
		return -ENOIOCTLCMD;
	}
}
