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
	if (in_range(cmd, SIOCDEVPRIVATE, SIOCDEVPRIVATE + 15))
		return dev_ioctl(net, cmd, reinterpret_cast<void __user *>((unsigned long)(u32)arg));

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
		return sock_do_ioctl(net, sock, cmd, arg);
	case SIOCGSTAMP:
	case SIOCGSTAMPNS:
		return compat_sock_stamp_ioctl(net, sock, cmd, arg);
	case SIOCGIFBR:
	case SIOCSIFBR: {
		u32 first;

		if (get_user(first, reinterpret_cast<u32 __user *>(arg)))
			return -EFAULT;
		/* The old bridge interface's version query. */
		return first == 0 ? 2 : -EINVAL;
	}
	default:
		/*
		 * FIXME: the interface requests (compat_ifreq, the interface list,
		 * route entries, device maps, device settings) are converted here
		 * once the device layer answers them.
		 */
		return -ENOIOCTLCMD;
	}
}
