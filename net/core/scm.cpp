/*
 * Control messages: the sender's descriptors and credentials parsed into a
 * cookie, the records written back to a receiver (passed descriptors,
 * credentials, receive timestamps, drop counts), and the receiver's
 * installing of passed files.
 */
#include <varno/scm.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/net.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fdtable.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/skbuff.h>
#include <varno/netprio_cgroup.h>
#include <varno/export.h>
#include <asm/current.h>

static_assert(sizeof(struct scm_fp_list) <= 2040);

namespace {

/* The drop count the receive queueing left in the last four bytes of the control block. */
u32 skb_dropcount(const struct sk_buff *skb)
{
	u32 drops;

	memcpy(&drops, skb->cb + sizeof(skb->cb) - sizeof(u32), sizeof(drops));
	return drops;
}

/*
 * The sender may claim its own identity, or any with the matching
 * capability: 0, -EINVAL for ids its user namespace cannot map, -EPERM
 * for a forged claim.
 */
int scm_check_creds(const struct ucred *creds)
{
	const struct cred *cred = current_cred();
	kuid_t uid = make_kuid(cred->user_ns, creds->uid);
	kgid_t gid = make_kgid(cred->user_ns, creds->gid);

	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	if (((int)creds->pid == task_tgid_vnr(current) ||
	     ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) &&
	    (uid_eq(uid, cred->uid) || uid_eq(uid, cred->euid) || uid_eq(uid, cred->suid) ||
	     ns_capable(cred->user_ns, CAP_SETUID)) &&
	    (gid_eq(gid, cred->gid) || gid_eq(gid, cred->egid) || gid_eq(gid, cred->sgid) ||
	     ns_capable(cred->user_ns, CAP_SETGID)))
		return 0;
	return -EPERM;
}

int scm_take_creds(struct cmsghdr *cmsg, struct scm_cookie *p)
{
	struct ucred creds;

	if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
		return -EINVAL;
	memcpy(&creds, CMSG_DATA(cmsg), sizeof(creds));
	int err = scm_check_creds(&creds);
	if (err)
		return err;

	const struct cred *cred = current_cred();
	kuid_t uid = make_kuid(cred->user_ns, creds.uid);
	kgid_t gid = make_kgid(cred->user_ns, creds.gid);

	p->creds.pid = creds.pid;
	if (!p->pid || pid_vnr(p->pid) != (pid_t)creds.pid) {
		struct pid *pid = find_get_pid((int)creds.pid);

		if (!pid)
			return -ESRCH;
		put_pid(p->pid);
		p->pid = pid;
	}
	p->creds.uid = uid;
	p->creds.gid = gid;
	return 0;
}

int scm_fp_copy(struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	int *fdp = static_cast<int *>(CMSG_DATA(cmsg));
	struct scm_fp_list *fpl = *fplp;
	int num = (int)((cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr))) / sizeof(int));

	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	if (!fpl) {
		fpl = static_cast<struct scm_fp_list *>(kmalloc(sizeof(*fpl), GFP_KERNEL));
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->max = SCM_MAX_FD;
		fpl->user = nullptr;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int fd = fdp[i];
		struct file *file;

		if (fd < 0 || !(file = fget_raw((unsigned int)fd)))
			return -EBADF;
		fpl->fp[fpl->count++] = file;
	}
	if (!fpl->user)
		fpl->user = get_uid(current_user());
	return 0;
}

/* Room left in the receiver's control buffer and where it starts. */
struct cmsg_room {
	char __user *pos;
	size_t left;
};

void cmsg_advance(struct msghdr *msg, size_t used)
{
	if (used > msg->msg_controllen)
		used = msg->msg_controllen;
	msg->msg_control = static_cast<char __user *>(msg->msg_control) + used;
	msg->msg_controllen -= used;
}

/* The socket a passed file is, for the receiver's network class and priority. */
void scm_update_cgroup(struct file *file)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);

	if (sock && sock->sk) {
		sock_update_netprioidx(&sock->sk->sk_cgrp_data);
		sock_update_classid(&sock->sk->sk_cgrp_data);
	}
}

} // namespace

extern "C" {

void __scm_destroy(struct scm_cookie *scm)
{
	struct scm_fp_list *fpl = scm->fp;

	if (!fpl)
		return;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	if (fpl->user)
		free_uid(fpl->user);
	kfree(fpl);
}
EXPORT_SYMBOL(__scm_destroy);

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	int err;

	for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
		err = -EINVAL;
		if (!CMSG_OK(msg, cmsg))
			goto error;
		if (cmsg->cmsg_level != SOL_SOCKET)
			continue;
		switch (cmsg->cmsg_type) {
		case SCM_RIGHTS:
			if (!sock->ops || sock->ops->family != AF_UNIX)
				goto error;
			err = scm_fp_copy(cmsg, &p->fp);
			if (err < 0)
				goto error;
			break;
		case SCM_CREDENTIALS:
			err = scm_take_creds(cmsg, p);
			if (err)
				goto error;
			break;
		default:
			goto error;
		}
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;

error:
	scm_destroy(p);
	return err;
}
EXPORT_SYMBOL(__scm_send);

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	struct scm_fp_list *nfpl;

	if (!fpl)
		return nullptr;
	nfpl = static_cast<struct scm_fp_list *>(
		kmalloc(offsetof(struct scm_fp_list, fp) + sizeof(struct file *) * (size_t)fpl->count, GFP_KERNEL));
	if (!nfpl)
		return nullptr;
	nfpl->count = fpl->count;
	nfpl->max = fpl->count;
	for (int i = 0; i < fpl->count; i++)
		nfpl->fp[i] = get_file(fpl->fp[i]);
	nfpl->user = fpl->user ? get_uid(fpl->user) : nullptr;
	return nfpl;
}
EXPORT_SYMBOL(scm_fp_dup);

int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	auto __user *cm = static_cast<struct cmsghdr __user *>(msg->msg_control);
	struct cmsghdr cmhdr;
	size_t cmlen = CMSG_LEN((size_t)len);

	if (msg->msg_flags & MSG_CMSG_COMPAT)
		return put_cmsg_compat(msg, level, type, len, data);
	if (!cm || msg->msg_controllen < sizeof(*cm)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = msg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = cmlen;
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(CMSG_DATA(reinterpret_cast<struct cmsghdr *>(cm)), data, cmlen - sizeof(cmhdr)))
		return -EFAULT;
	cmsg_advance(msg, CMSG_SPACE((size_t)len));
	return 0;
}
EXPORT_SYMBOL(put_cmsg);

int scm_install_fd(struct msghdr *msg, struct file *file, int __user *slot, bool update_cgroup)
{
	int new_fd;

	if (security_file_receive(file))
		return -EPERM;
	new_fd = get_unused_fd_flags((msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
	if (new_fd < 0)
		return new_fd;
	if (put_user(new_fd, slot)) {
		put_unused_fd((unsigned int)new_fd);
		return -EFAULT;
	}
	if (update_cgroup)
		scm_update_cgroup(file);
	fd_install((unsigned int)new_fd, get_file(file));
	return 0;
}
EXPORT_SYMBOL(scm_install_fd);

void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm)
{
	auto __user *cm = static_cast<struct cmsghdr __user *>(msg->msg_control);
	int fdmax = 0;
	int fdnum = scm->fp->count;
	struct file **fp = scm->fp->fp;
	int __user *cmfptr;
	int i;

	if (msg->msg_flags & MSG_CMSG_COMPAT) {
		scm_detach_fds_compat(msg, scm);
		return;
	}
	/* The room is counted at full width: a control length of any size holds the whole list. */
	if (msg->msg_controllen > sizeof(struct cmsghdr)) {
		size_t room = (msg->msg_controllen - sizeof(struct cmsghdr)) / sizeof(int);

		fdmax = room < (size_t)fdnum ? (int)room : fdnum;
	}

	/*
	 * The record's header goes first, for every descriptor there is room
	 * for: a receiver whose header cannot be written would never learn
	 * the numbers of descriptors installed for it, so then none are. When
	 * fewer are installed, the length is written again for those.
	 */
	if (fdmax > 0) {
		struct cmsghdr hdr;

		hdr.cmsg_len = CMSG_LEN((size_t)fdmax * sizeof(int));
		hdr.cmsg_level = SOL_SOCKET;
		hdr.cmsg_type = SCM_RIGHTS;
		if (copy_to_user(cm, &hdr, sizeof(hdr)))
			fdmax = 0;
	}
	cmfptr = static_cast<int __user *>(CMSG_DATA(reinterpret_cast<struct cmsghdr *>(cm)));
	for (i = 0; i < fdmax; i++, cmfptr++) {
		if (scm_install_fd(msg, fp[i], cmfptr, true))
			break;
	}

	if (i > 0) {
		if (i < fdmax)
			put_user(CMSG_LEN((size_t)i * sizeof(int)), &cm->cmsg_len);
		cmsg_advance(msg, CMSG_SPACE((size_t)i * sizeof(int)));
	}
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;
	/* Files not installed are closed with the list; installed ones hold their own reference. */
	__scm_destroy(scm);
}
EXPORT_SYMBOL(scm_detach_fds);

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	struct skb_shared_hwtstamps *shhwtstamps = skb_hwtstamps(skb);
	struct timespec ts[3];
	bool have = false;

	if (sock_flag(sk, SOCK_RCVTSTAMP) && !skb->tstamp)
		skb->tstamp = ktime_get_real();
	if (sock_flag(sk, SOCK_RCVTSTAMP)) {
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			struct timeval tv = ktime_to_timeval(skb->tstamp);

			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
		} else {
			struct timespec tsns = ktime_to_timespec(skb->tstamp);

			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(tsns), &tsns);
		}
	}
	memset(ts, 0, sizeof(ts));
	if ((sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
		ts[0] = ktime_to_timespec(skb->tstamp);
		have = true;
	}
	if ((sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && shhwtstamps->hwtstamp) {
		ts[2] = ktime_to_timespec(shhwtstamps->hwtstamp);
		have = true;
	}
	if (have)
		put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), ts);
}
EXPORT_SYMBOL_GPL(__sock_recv_timestamp);

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	int ack;

	if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
		return;
	ack = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}
EXPORT_SYMBOL_GPL(__sock_recv_wifi_status);

void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	bool want = sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
		    (skb->tstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
		    (skb_hwtstamps(skb)->hwtstamp && (sk->sk_tsflags & SOF_TIMESTAMPING_RAW_HARDWARE));

	if (want)
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->tstamp;
	__sock_recv_wifi_status(msg, sk, skb);
	if (sock_flag(sk, SOCK_RXQ_OVFL) && skb_dropcount(skb)) {
		u32 drops = skb_dropcount(skb);

		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
	}
}
EXPORT_SYMBOL_GPL(__sock_recv_ts_and_drops);

void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags)
{
	u8 flags = *tx_flags;

	if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE)
		flags |= SKBTX_HW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	*tx_flags = flags;
}
EXPORT_SYMBOL(__sock_tx_timestamp);

} // extern "C"

int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds)
{
	memset(scm, 0, sizeof(*scm));
	scm->creds.uid = INVALID_UID;
	scm->creds.gid = INVALID_GID;
	if (forcecreds)
		scm_set_cred(scm, task_tgid(current), current_uid(), current_gid());
	if (msg->msg_controllen <= 0)
		return 0;
	return __scm_send(sock, msg, scm);
}

void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	if (!msg->msg_control) {
		if (test_bit(SOCK_PASSCRED, &sock->flags) || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct user_namespace *ns = current_user_ns();
		struct ucred ucreds = {
			.pid = scm->creds.pid,
			.uid = from_kuid_munged(ns, scm->creds.uid),
			.gid = from_kgid_munged(ns, scm->creds.gid),
		};

		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
	}
	/* The sender's security context, when the security module gives one for its identifier. */
	if (test_bit(SOCK_PASSSEC, &sock->flags)) {
		char *secdata;
		u32 seclen;

		if (!security_secid_to_secctx(scm->secid, &secdata, &seclen)) {
			put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, (int)seclen, secdata);
			security_release_secctx(secdata, seclen);
		}
	}
	put_pid(scm->pid);
	scm->pid = nullptr;
	if (scm->fp)
		scm_detach_fds(msg, scm);
}
