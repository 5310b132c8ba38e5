/*
 * Socket-level options (level SOL_SOCKET), the send-side control messages
 * of that level, receive-timestamp switching, the error queue reader, the
 * capability tests on sockets and the forwarding and stock operations.
 *
 * Setting runs under the socket lock; reading takes no lock: every value
 * read is a single load, and the pending error is taken by an exchange.
 */
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/tcp.h>
#include <varno/rcupdate.h>
#include <varno/netdevice.h>
#include <varno/filter.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/net_utils.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/export.h>
#include <varno/skbuff.h>
#include <varno/mm.h>
#include <varno/datagram.h>
#include <varno/scm.h>
#include <net/errqueue.h>
#include <asm/current.h>

namespace {

/* Sockets of these families never need packets stamped by the devices. */
bool sock_needs_netstamp(const struct sock *sk)
{
	return sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX;
}

constexpr unsigned long SK_FLAGS_TIMESTAMP =
	(1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);

/* The device layer's count of sockets that want receive stamps. */
void sock_netstamp_get(void)
{
	net_enable_timestamp();
}

void sock_netstamp_put(void)
{
	net_disable_timestamp();
}

constinit int bsdism_warned;
constinit char bsdism_last_comm[TASK_COMM_LEN];
constinit int negative_timeout_warned;

/* Options that only set or clear one flag bit and read it back. */
struct flag_option {
	int optname;
	enum sock_flags flag;
};

constexpr struct flag_option flag_options[] = {
	{ SO_DONTROUTE, SOCK_LOCALROUTE },     { SO_BROADCAST, SOCK_BROADCAST },
	{ SO_OOBINLINE, SOCK_URGINLINE },      { SO_RXQ_OVFL, SOCK_RXQ_OVFL },
	{ SO_WIFI_STATUS, SOCK_WIFI_STATUS },  { SO_NOFCS, SOCK_NOFCS },
	{ SO_SELECT_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE },
	/* Read as a flag; setting has its own rules below. */
	{ SO_DEBUG, SOCK_DBG },                { SO_KEEPALIVE, SOCK_KEEPOPEN },
	{ SO_LOCK_FILTER, SOCK_FILTER_LOCKED },
};

const struct flag_option *find_flag_option(int optname)
{
	for (const auto &f : flag_options)
		if (f.optname == optname)
			return &f;
	return nullptr;
}

void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

/*
 * Twice the asked size, at least the floor. Doubled in a long from at most
 * half the int range: a double past it wrapped would be a tiny buffer, or
 * from a negative size a huge one.
 */
int sock_buf_size(int val, int floor)
{
	long doubled = 2L * min(val, INT_MAX / 2);

	return (int)max(doubled, (long)floor);
}

void sock_set_sndbuf(struct sock *sk, int val)
{
	sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	sk->sk_sndbuf = sock_buf_size(val, SOCK_MIN_SNDBUF);
	sk->sk_write_space(sk);
}

void sock_set_rcvbuf(struct sock *sk, int val)
{
	sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	sk->sk_rcvbuf = sock_buf_size(val, SOCK_MIN_RCVBUF);
}

int sock_setbindtodevice(struct sock *sk, char __user *optval, int optlen)
{
	char devname[16];
	int index;

	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	if (optlen > 15)
		optlen = 15;
	memset(devname, 0, sizeof(devname));
	if (copy_from_user(devname, optval, (unsigned long)optlen))
		return -EFAULT;
	index = 0;
	if (devname[0] != '\0') {
		rcu_read_lock();
		struct net_device *dev = dev_get_by_name_rcu(sock_net(sk), devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
	}
	lock_sock(sk);
	sk->sk_bound_dev_if = index;
	/* A route found for the old binding may leave through another device. */
	sk->sk_tx_queue_mapping = -1;
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

int sock_getbindtodevice(struct sock *sk, char __user *optval, int __user *optlen, int len)
{
	if (sk->sk_bound_dev_if == 0)
		return put_user(0, optlen) ? -EFAULT : 0;
	if (len < 16)
		return -EINVAL;
	char devname[16];
	int ret = netdev_get_name(sock_net(sk), devname, sk->sk_bound_dev_if);
	if (ret)
		return ret;
	len = (int)strlen(devname) + 1;
	if (copy_to_user(optval, devname, (unsigned long)len) || put_user(len, optlen))
		return -EFAULT;
	return 0;
}

int sock_set_timestamping(struct sock *sk, int val)
{
	if ((unsigned int)val & ~(unsigned int)SOF_TIMESTAMPING_MASK)
		return -EINVAL;
	if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID)) {
		/* A TCP stream counts its stamps from the oldest byte not yet acknowledged. */
		if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM) {
			if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
				return -EINVAL;
			sk->sk_tskey = tcp_sk(sk)->snd_una;
		} else {
			sk->sk_tskey = 0;
		}
	}
	sk->sk_tsflags = (u16)val;
	if (val & SOF_TIMESTAMPING_RX_SOFTWARE)
		sock_enable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	else
		sock_disable_timestamp(sk, 1UL << SOCK_TIMESTAMPING_RX_SOFTWARE);
	return 0;
}

/* Applies one option; the caller owns the socket (lock_sock). */
int sock_setsockopt_owned(struct socket *sock, struct sock *sk, int optname, char __user *optval,
			  unsigned int optlen, int val)
{
	int valbool = val ? 1 : 0;
	const struct flag_option *fo;

	WARN_ON_ONCE(!sock_owned_by_user(sk));
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			return -EACCES;
		sock_valbool_flag(sk, SOCK_DBG, valbool);
		return 0;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool & 0xf;
		return 0;
	case SO_REUSEPORT:
		sk->sk_reuseport = valbool & 1;
		return 0;
	case SO_SNDBUF:
		if ((u32)val > sysctl_wmem_max)
			val = (int)sysctl_wmem_max;
		sock_set_sndbuf(sk, val);
		return 0;
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		sock_set_sndbuf(sk, val);
		return 0;
	case SO_RCVBUF:
		if ((u32)val > sysctl_rmem_max)
			val = (int)sysctl_rmem_max;
		sock_set_rcvbuf(sk, val);
		return 0;
	case SO_RCVBUFFORCE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		sock_set_rcvbuf(sk, val);
		return 0;
	case SO_KEEPALIVE:
		if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
			tcp_set_keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		return 0;
	case SO_NO_CHECK:
		sk->sk_no_check_tx = valbool & 1;
		return 0;
	case SO_PRIORITY:
		if ((val < 0 || val > 6) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		sk->sk_priority = (u32)val;
		return 0;
	case SO_LINGER: {
		struct linger ling;

		if (optlen < sizeof(ling))
			return -EINVAL;
		if (copy_from_user(&ling, optval, sizeof(ling)))
			return -EFAULT;
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SOCK_LINGER);
		} else {
			/*
			 * In a long: a time past 32 bits of ticks wrapped would be a
			 * short wait, or none at all, which makes close a reset.
			 */
			sk->sk_lingertime = (unsigned long)(unsigned int)ling.l_linger * HZ;
			sock_set_flag(sk, SOCK_LINGER);
		}
		return 0;
	}
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		return 0;
	case SO_PASSCRED:
		if (valbool)
			set_bit(SOCK_PASSCRED, &sock->flags);
		else
			clear_bit(SOCK_PASSCRED, &sock->flags);
		return 0;
	case SO_PASSSEC:
		if (valbool)
			set_bit(SOCK_PASSSEC, &sock->flags);
		else
			clear_bit(SOCK_PASSSEC, &sock->flags);
		return 0;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		if (valbool) {
			if (optname == SO_TIMESTAMP)
				sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
			else
				sock_set_flag(sk, SOCK_RCVTSTAMPNS);
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_enable_timestamp(sk, SOCK_TIMESTAMP);
		} else {
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		return 0;
	case SO_TIMESTAMPING:
		return sock_set_timestamping(sk, val);
	case SO_RCVLOWAT:
		if (val < 0)
			val = INT_MAX;
		sk->sk_rcvlowat = val ? val : 1;
		return 0;
	case SO_RCVTIMEO:
		return sock_set_timeout(&sk->sk_rcvtimeo, optval, (int)optlen);
	case SO_SNDTIMEO:
		return sock_set_timeout(&sk->sk_sndtimeo, optval, (int)optlen);
	case SO_ATTACH_FILTER: {
		struct sock_fprog fprog;

		if (optlen != sizeof(fprog))
			return -EINVAL;
		if (copy_from_user(&fprog, optval, sizeof(fprog)))
			return -EFAULT;
		return sk_attach_filter(&fprog, sk);
	}
	case SO_DETACH_FILTER:
		return sk_detach_filter(sk);
	case SO_ATTACH_BPF: {
		u32 ufd;

		if (optlen != sizeof(u32))
			return -EINVAL;
		if (copy_from_user(&ufd, optval, sizeof(ufd)))
			return -EFAULT;
		return sk_attach_bpf(ufd, sk);
	}
	case SO_ATTACH_REUSEPORT_CBPF: {
		struct sock_fprog fprog;

		if (optlen != sizeof(fprog))
			return -EINVAL;
		if (copy_from_user(&fprog, optval, sizeof(fprog)))
			return -EFAULT;
		return sk_reuseport_attach_filter(&fprog, sk);
	}
	case SO_ATTACH_REUSEPORT_EBPF: {
		u32 ufd;

		if (optlen != sizeof(u32))
			return -EINVAL;
		if (copy_from_user(&ufd, optval, sizeof(ufd)))
			return -EFAULT;
		return sk_reuseport_attach_bpf(ufd, sk);
	}
	case SO_LOCK_FILTER:
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
			return -EPERM;
		sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
		return 0;
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		sk->sk_mark = (u32)val;
		return 0;
	case SO_PEEK_OFF:
		if (!sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		return sock->ops->set_peek_off(sk, val);
	case SO_BUSY_POLL:
		if ((unsigned int)val > sk->sk_ll_usec && !capable(CAP_NET_ADMIN))
			return -EPERM;
		if (val < 0)
			return -EINVAL;
		sk->sk_ll_usec = (unsigned int)val;
		return 0;
	case SO_MAX_PACING_RATE:
		sk->sk_max_pacing_rate = (u32)val;
		sk->sk_pacing_rate = min(sk->sk_pacing_rate, (u32)val);
		return 0;
	case SO_INCOMING_CPU:
		sk->sk_incoming_cpu = val;
		return 0;
	case SO_CNX_ADVICE:
		if (val == 1)
			dst_negative_advice(sk);
		return 0;
	default:
		break;
	}
	fo = find_flag_option(optname);
	if (!fo)
		return -ENOPROTOOPT;
	sock_valbool_flag(sk, fo->flag, valbool);
	return 0;
}

/* A timeout in ticks as {seconds, microseconds}; {0, 0} is "no timeout". */
struct timeval sock_timeout_value(long timeo)
{
	struct timeval tv = {};

	if (timeo != MAX_SCHEDULE_TIMEOUT) {
		tv.tv_sec = timeo / HZ;
		tv.tv_usec = ((timeo % HZ) * 1000000L) / HZ;
	}
	return tv;
}

/* Read under the callback lock: the family may replace the peer's process and credentials meanwhile. */
struct ucred sock_peercred(struct sock *sk)
{
	struct ucred cr;
	struct user_namespace *ns = current_user_ns();

	local_bh_disable();
	read_lock(&sk->sk_callback_lock);
	cr.pid = (unsigned int)pid_vnr(sk->sk_peer_pid);
	if (sk->sk_peer_cred) {
		cr.uid = from_kuid_munged(ns, sk->sk_peer_cred->euid);
		cr.gid = from_kgid_munged(ns, sk->sk_peer_cred->egid);
	} else {
		cr.uid = ~0U;
		cr.gid = ~0U;
	}
	read_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return cr;
}

/* The value of an option that reads as one int, or a negative error. */
int sock_getsockopt_int(struct socket *sock, struct sock *sk, int optname, int *out)
{
	const struct flag_option *fo;
	int v;

	switch (optname) {
	case SO_REUSEADDR:
		v = sk->sk_reuse;
		break;
	case SO_REUSEPORT:
		v = sk->sk_reuseport;
		break;
	case SO_TYPE:
		v = sk->sk_type;
		break;
	case SO_PROTOCOL:
		v = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		v = sk->sk_family;
		break;
	case SO_ERROR:
		v = -sock_error(sk);
		if (v == 0)
			v = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
		break;
	case SO_SNDBUF:
		v = sk->sk_sndbuf;
		break;
	case SO_RCVBUF:
		v = sk->sk_rcvbuf;
		break;
	case SO_NO_CHECK:
		v = sk->sk_no_check_tx;
		break;
	case SO_PRIORITY:
		v = (int)sk->sk_priority;
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		v = 0;
		break;
	case SO_TIMESTAMP:
		v = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v = sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPING:
		v = sk->sk_tsflags;
		break;
	case SO_RCVLOWAT:
		v = sk->sk_rcvlowat;
		break;
	case SO_SNDLOWAT:
		v = 1;
		break;
	case SO_PASSCRED:
		v = test_bit(SOCK_PASSCRED, &sock->flags);
		break;
	case SO_PASSSEC:
		v = test_bit(SOCK_PASSSEC, &sock->flags);
		break;
	case SO_ACCEPTCONN:
		v = sk->sk_state == TCP_LISTEN;
		break;
	case SO_MARK:
		v = (int)sk->sk_mark;
		break;
	case SO_PEEK_OFF:
		if (!sock->ops->set_peek_off)
			return -EOPNOTSUPP;
		v = sk->sk_peek_off;
		break;
	case SO_BUSY_POLL:
		v = (int)sk->sk_ll_usec;
		break;
	case SO_MAX_PACING_RATE:
		v = (int)sk->sk_max_pacing_rate;
		break;
	case SO_BPF_EXTENSIONS:
		v = 64; /* the classic filter's ancillary loads */
		break;
	case SO_INCOMING_CPU:
		v = sk->sk_incoming_cpu;
		break;
	default:
		fo = find_flag_option(optname);
		if (!fo)
			return -ENOPROTOOPT;
		v = sock_flag(sk, fo->flag);
		break;
	}
	*out = v;
	return 0;
}

} // namespace

extern "C" {

void sock_enable_timestamp(struct sock *sk, int flag)
{
	if (sock_flag(sk, (enum sock_flags)flag))
		return;
	unsigned long previous = sk->sk_flags & SK_FLAGS_TIMESTAMP;

	sock_set_flag(sk, (enum sock_flags)flag);
	if (sock_needs_netstamp(sk) && !previous)
		sock_netstamp_get();
}
EXPORT_SYMBOL(sock_enable_timestamp);

void sock_disable_timestamp(struct sock *sk, unsigned long flags)
{
	if (!(sk->sk_flags & flags))
		return;
	sk->sk_flags &= ~flags;
	if (sock_needs_netstamp(sk) && !(sk->sk_flags & SK_FLAGS_TIMESTAMP))
		sock_netstamp_put();
}
EXPORT_SYMBOL(sock_disable_timestamp);

int sock_set_timeout(long *timeo_p, char __user *optval, int optlen)
{
	struct timeval tv;

	if (optlen < (int)sizeof(tv))
		return -EINVAL;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000L)
		return -EDOM;
	if (tv.tv_sec < 0) {
		*timeo_p = 0;
		if (negative_timeout_warned < 10 && net_ratelimit()) {
			negative_timeout_warned++;
			pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
				current->comm, task_pid_nr(current));
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	if (tv.tv_sec < (MAX_SCHEDULE_TIMEOUT / HZ - 1))
		*timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (1000000L / HZ - 1)) / (1000000L / HZ);
	return 0;
}
EXPORT_SYMBOL(sock_set_timeout);

void sock_warn_obsolete_bsdism(const char *name)
{
	if (strcmp(bsdism_last_comm, current->comm) && bsdism_warned < 5) {
		strscpy(bsdism_last_comm, current->comm, sizeof(bsdism_last_comm));
		pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", bsdism_last_comm, name);
		bsdism_warned++;
	}
}
EXPORT_SYMBOL(sock_warn_obsolete_bsdism);

int sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
		    unsigned int optlen)
{
	struct sock *sk = sock->sk;
	int val, ret;

	if (optname == SO_BINDTODEVICE)
		return sock_setbindtodevice(sk, optval, (int)optlen);
	if (optlen < sizeof(int))
		return -EINVAL;
	if (get_user(val, reinterpret_cast<int __user *>(optval)))
		return -EFAULT;
	lock_sock_nested(sk, 0);
	ret = sock_setsockopt_owned(sock, sk, optname, optval, optlen, val);
	release_sock(sk);
	return ret;
}
EXPORT_SYMBOL(sock_setsockopt);

} // extern "C"

extern "C" {

int sock_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
		    int __user *optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		struct linger ling;
		struct timeval tm;
		struct ucred cred;
		char address[128];
	} v;
	int len, lv = (int)sizeof(int);

	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	memset(&v, 0, sizeof(v));

	switch (optname) {
	case SO_LINGER:
		lv = (int)sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = (int)(sk->sk_lingertime / HZ);
		break;
	case SO_RCVTIMEO:
		lv = (int)sizeof(v.tm);
		v.tm = sock_timeout_value(sk->sk_rcvtimeo);
		break;
	case SO_SNDTIMEO:
		lv = (int)sizeof(v.tm);
		v.tm = sock_timeout_value(sk->sk_sndtimeo);
		break;
	case SO_PEERCRED:
		lv = (int)sizeof(v.cred);
		v.cred = sock_peercred(sk);
		break;
	case SO_PEERNAME: {
		int alen;

		if (sock->ops->getname(sock, reinterpret_cast<struct sockaddr *>(v.address), &alen, 1))
			return -ENOTCONN;
		if (len > alen)
			return -EINVAL;
		lv = len;
		if (copy_to_user(optval, v.address, (unsigned long)len))
			return -EFAULT;
		goto lenout;
	}
	case SO_PEERSEC:
		return security_socket_getpeersec_stream(sock, optval, optlen, (unsigned int)len);
	case SO_GET_FILTER: {
		/* The length counts instructions, both ways. */
		int n = sk_get_filter(sk, reinterpret_cast<struct sock_filter __user *>(optval), (unsigned int)len);

		if (n < 0)
			return n;
		len = n;
		goto lenout;
	}
	case SO_BINDTODEVICE:
		return sock_getbindtodevice(sk, optval, optlen, len);
	default: {
		int err = sock_getsockopt_int(sock, sk, optname, &v.val);

		if (err)
			return err;
		break;
	}
	}

	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, (unsigned long)len))
		return -EFAULT;
lenout:
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(sock_getsockopt);

int sock_last_stamp(struct sock *sk, ktime_t *stamp)
{
	if (!sock_flag(sk, SOCK_TIMESTAMP))
		sock_enable_timestamp(sk, SOCK_TIMESTAMP);
	ktime_t kt = sk->sk_stamp;

	if (ktime_to_timespec(kt).tv_sec == -1)
		return -ENOENT;
	if (ktime_to_timespec(kt).tv_sec == 0) {
		kt = ktime_get_real();
		sk->sk_stamp = kt;
	}
	*stamp = kt;
	return 0;
}

int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp)
{
	ktime_t kt;
	int err = sock_last_stamp(sk, &kt);

	if (err)
		return err;
	struct timeval tv = ktime_to_timeval(kt);

	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestamp);

int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp)
{
	ktime_t kt;
	int err = sock_last_stamp(sk, &kt);

	if (err)
		return err;
	struct timespec ts = ktime_to_timespec(kt);

	return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(sock_get_timestampns);

int __sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct cmsghdr *cmsg, struct sockcm_cookie *sockc)
{
	u32 tsflags;

	switch (cmsg->cmsg_type) {
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		sockc->mark = *static_cast<u32 *>(CMSG_DATA(cmsg));
		return 0;
	case SO_TIMESTAMPING:
		if (cmsg->cmsg_len != CMSG_LEN(sizeof(u32)))
			return -EINVAL;
		tsflags = *static_cast<u32 *>(CMSG_DATA(cmsg));
		if (tsflags & ~(u32)SOF_TIMESTAMPING_TX_RECORD_MASK)
			return -EINVAL;
		sockc->tsflags = (u16)((sockc->tsflags & ~SOF_TIMESTAMPING_TX_RECORD_MASK) | tsflags);
		return 0;
	case SCM_RIGHTS:
	case SCM_CREDENTIALS:
		/* The family takes these (__scm_send). */
		return 0;
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(__sock_cmsg_send);

int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc)
{
	for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		int ret = __sock_cmsg_send(sk, msg, cmsg, sockc);

		if (ret)
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL(sock_cmsg_send);

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	int copied, err;

	skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	copied = (int)skb->len;
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->tstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (skb_hwtstamps(skb)->hwtstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
	if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
		__sock_recv_wifi_status(msg, sk, skb);
	serr = SKB_EXT_ERR(skb);
	put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}
EXPORT_SYMBOL(sock_recv_errqueue);

int sk_set_peek_off(struct sock *sk, int val)
{
	if (val < 0)
		return -EINVAL;
	sk->sk_peek_off = val;
	return 0;
}
EXPORT_SYMBOL_GPL(sk_set_peek_off);

bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap)
{
	return file_ns_capable(sk->sk_socket->file, user_ns, cap) && ns_capable(user_ns, cap);
}
EXPORT_SYMBOL(sk_ns_capable);

bool sk_capable(const struct sock *sk, int cap)
{
	return sk_ns_capable(sk, &init_user_ns, cap);
}
EXPORT_SYMBOL(sk_capable);

bool sk_net_capable(const struct sock *sk, int cap)
{
	return sk_ns_capable(sk, sock_net(sk)->user_ns, cap);
}
EXPORT_SYMBOL(sk_net_capable);

/* ---- forwarding operations: the socket call goes straight to the protocol ---- */

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen)
{
	struct sock *sk = sock->sk;

	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_getsockopt);

int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen)
{
	struct sock *sk = sock->sk;

	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(sock_common_setsockopt);

int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  int __user *optlen)
{
	struct sock *sk = sock->sk;

	if (sk->sk_prot->compat_getsockopt)
		return sk->sk_prot->compat_getsockopt(sk, level, optname, optval, optlen);
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_sock_common_getsockopt);

int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  unsigned int optlen)
{
	struct sock *sk = sock->sk;

	if (sk->sk_prot->compat_setsockopt)
		return sk->sk_prot->compat_setsockopt(sk, level, optname, optval, optlen);
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_sock_common_setsockopt);

int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);

	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}
EXPORT_SYMBOL(sock_common_recvmsg);

/* ---- stock operations for a family without the operation ---- */

int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_bind);
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_connect);
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_socketpair);
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_accept);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_getname);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
EXPORT_SYMBOL(sock_no_poll);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_ioctl);
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_listen);
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_shutdown);
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_setsockopt);
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_getsockopt);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_sendmsg);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
EXPORT_SYMBOL(sock_no_recvmsg);
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }
EXPORT_SYMBOL(sock_no_mmap);

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct msghdr msg = {};
	struct kvec iov;

	msg.msg_flags = (unsigned int)flags;
	iov.iov_base = static_cast<char *>(page_address(page)) + offset;
	iov.iov_len = size;
	return kernel_sendmsg(sock, &msg, &iov, 1, size);
}
EXPORT_SYMBOL(sock_no_sendpage);

} // extern "C"

u32 net_tx_rndhash(void)
{
	u32 v = get_random_u32();

	return v ? v : 1;
}
EXPORT_SYMBOL(net_tx_rndhash);
