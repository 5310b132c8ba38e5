/*
 * The process event connector: fork, exec, id changes, new sessions,
 * ptrace attach and detach, name changes, core dumps and exits, broadcast
 * to connector group 1 while somebody listens.
 *
 * Each processor numbers its own events; the numbering and the send run
 * with preemption off (the processor's event lock), so one processor's
 * events reach netlink in the order of their numbers.
 */
#include <varno/cn_proc.h>
#include <varno/connector.h>
#include <varno/netlink.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/capability.h>
#include <varno/ptrace.h>
#include <varno/process_calls.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/rcupdate.h>
#include <varno/timekeeping.h>
#include <varno/atomic.h>
#include <varno/locallock.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/printk.h>
#include <varno/errno.h>

namespace {

constexpr size_t CN_PROC_MSG_SIZE = sizeof(struct cn_msg) + sizeof(struct proc_event);
constexpr u32 CN_PROC_GROUP = CN_IDX_PROC;
/* Never sleeps; may only wake background reclaim. */
constexpr gfp_t CN_PROC_GFP = GFP_NOWAIT;

constinit atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
constinit const struct cb_id cn_proc_event_id = { CN_IDX_PROC, CN_VAL_PROC };

struct local_event {
	u32 count;
};
DEFINE_PER_CPU(struct local_event, local_event);
/*
 * Keeps the sender on its processor for the count and the send: a
 * sleeping lock, since the broadcast takes the socket table's locks, which
 * sleep here.
 */
DEFINE_LOCAL_IRQ_LOCK(local_event_lock);

/* A message buffer with room for the header and one event, 8-byte aligned. */
struct proc_msg {
	alignas(8) u8 buf[CN_PROC_MSG_SIZE];

	struct cn_msg *msg() { return reinterpret_cast<struct cn_msg *>(buf); }
	struct proc_event *ev() { return reinterpret_cast<struct proc_event *>(msg()->data); }
};

void send_msg(struct cn_msg *msg, bool keep_seq_and_cpu)
{
	local_lock(local_event_lock);
	struct local_event *le = this_cpu_ptr(&local_event);
	u32 seq = le->count++;
	if (!keep_seq_and_cpu) {
		msg->seq = seq;
		reinterpret_cast<struct proc_event *>(msg->data)->cpu = (u32)smp_processor_id();
	}
	/* An event nobody can take is lost. */
	(void)cn_netlink_send(msg, 0, CN_PROC_GROUP, CN_PROC_GFP);
	local_unlock(local_event_lock);
}

/*
 * The ports that asked to listen. Each counts once in the listener count,
 * until it asks to ignore or its socket goes away: a repeated request, or an
 * ignore from a port that never listened, leaves the count alone, so no
 * program can silence the others or keep the events flowing after it is gone.
 */
struct cn_proc_listener {
	struct list_head link;
	u32 portid;
};
constinit LIST_HEAD(cn_proc_listeners);
constinit DEFINE_SPINLOCK(cn_proc_listeners_lock);

struct cn_proc_listener *cn_proc_listener_find(u32 portid)
{
	struct cn_proc_listener *l;

	list_for_each_entry(l, &cn_proc_listeners, link)
		if (l->portid == portid)
			return l;
	return nullptr;
}

/* Counts the port as a listener unless it is one already; 0 or ENOMEM. */
int cn_proc_listen(u32 portid)
{
	auto *l = static_cast<struct cn_proc_listener *>(kmalloc(sizeof(struct cn_proc_listener), GFP_KERNEL));
	int err = 0;

	spin_lock(&cn_proc_listeners_lock);
	if (!cn_proc_listener_find(portid)) {
		if (l) {
			l->portid = portid;
			list_add(&l->link, &cn_proc_listeners);
			atomic_inc(&proc_event_num_listeners);
			l = nullptr;
		} else {
			err = ENOMEM;
		}
	}
	spin_unlock(&cn_proc_listeners_lock);
	kfree(l);
	return err;
}

/* Takes the port off the listeners, if it was one. */
void cn_proc_ignore(u32 portid)
{
	spin_lock(&cn_proc_listeners_lock);
	struct cn_proc_listener *l = cn_proc_listener_find(portid);
	if (l) {
		list_del(&l->link);
		atomic_dec(&proc_event_num_listeners);
	}
	spin_unlock(&cn_proc_listeners_lock);
	kfree(l);
}

/* A connector port that goes away stops listening. */
int cn_proc_port_released(struct notifier_block *, unsigned long event, void *data)
{
	const auto *n = static_cast<const struct netlink_notify *>(data);

	if (event == NETLINK_URELEASE && n->protocol == NETLINK_CONNECTOR && net_eq(n->net, &init_net))
		cn_proc_ignore(n->portid);
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block cn_proc_release_nb = {
	.notifier_call = cn_proc_port_released,
	.next = nullptr,
	.priority = 0,
};

bool no_listeners()
{
	return atomic_read(&proc_event_num_listeners) < 1;
}

/* Zeroed message of one event of kind `what`, stamped now. */
struct proc_event *start_event(struct proc_msg &m, u32 what)
{
	memset(m.buf, 0, sizeof(m.buf));
	struct proc_event *ev = m.ev();
	ev->timestamp_ns = ktime_get_ns();
	ev->what = what;
	struct cn_msg *msg = m.msg();
	msg->id = cn_proc_event_id;
	msg->ack = 0;
	msg->len = sizeof(struct proc_event);
	msg->flags = 0;
	return ev;
}

u32 pid_of(struct task_struct *task)
{
	return (u32)task_pid_nr_ns(task, &init_pid_ns);
}

u32 tgid_of(struct task_struct *task)
{
	return (u32)task_tgid_nr_ns(task, &init_pid_ns);
}

/* The events that carry only the task's thread and process ids. */
void send_pid_tgid_event(struct task_struct *task, u32 what)
{
	if (no_listeners())
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, what);
	/* exec, sid and coredump share this layout */
	ev->event_data.exec.process_pid = pid_of(task);
	ev->event_data.exec.process_tgid = tgid_of(task);
	send_msg(m.msg(), false);
}

void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
	if (no_listeners())
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, PROC_EVENT_NONE);
	ev->cpu = (u32)-1;
	ev->event_data.ack.err = (u32)err;
	m.msg()->seq = rcvd_seq;
	m.msg()->ack = rcvd_ack + 1;
	send_msg(m.msg(), true);
}

void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	if (msg->len != sizeof(u32))
		return;
	/* Only listeners that see the initial namespaces' ids are served. */
	if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
		return;

	int err = 0;
	if (!__netlink_ns_capable(nsp, &init_user_ns, CAP_NET_ADMIN)) {
		err = EPERM;
	} else {
		u32 op;
		memcpy(&op, msg->data, sizeof(op));
		switch (op) {
		case PROC_CN_MCAST_LISTEN:
			err = cn_proc_listen(nsp->portid);
			break;
		case PROC_CN_MCAST_IGNORE:
			cn_proc_ignore(nsp->portid);
			break;
		default:
			err = EINVAL;
			break;
		}
	}
	cn_proc_ack(err, msg->seq, msg->ack);
}

int __init cn_proc_init(void)
{
	int err = netlink_register_notifier(&cn_proc_release_nb);
	if (!err)
		err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);
	if (err) {
		pr_warn("cn_proc failed to register\n");
		return err;
	}
	return 0;
}

} // namespace

extern "C" void proc_fork_connector(struct task_struct *task)
{
	if (no_listeners())
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, PROC_EVENT_FORK);
	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(task->real_parent);
	ev->event_data.fork.parent_pid = pid_of(parent);
	ev->event_data.fork.parent_tgid = tgid_of(parent);
	rcu_read_unlock();
	ev->event_data.fork.child_pid = pid_of(task);
	ev->event_data.fork.child_tgid = tgid_of(task);
	send_msg(m.msg(), false);
}

extern "C" void proc_exec_connector(struct task_struct *task)
{
	send_pid_tgid_event(task, PROC_EVENT_EXEC);
}

extern "C" void proc_id_connector(struct task_struct *task, int which_id)
{
	if (no_listeners())
		return;
	if (which_id != PROC_EVENT_UID && which_id != PROC_EVENT_GID)
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, (u32)which_id);
	ev->event_data.id.process_pid = pid_of(task);
	ev->event_data.id.process_tgid = tgid_of(task);
	rcu_read_lock();
	const struct cred *cred = __task_cred(task);
	if (which_id == PROC_EVENT_UID) {
		ev->event_data.id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
		ev->event_data.id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
	} else {
		ev->event_data.id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
		ev->event_data.id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
	}
	rcu_read_unlock();
	ev->timestamp_ns = ktime_get_ns();
	send_msg(m.msg(), false);
}

extern "C" void proc_sid_connector(struct task_struct *task)
{
	send_pid_tgid_event(task, PROC_EVENT_SID);
}

extern "C" void proc_ptrace_connector(struct task_struct *task, int which_id)
{
	if (no_listeners())
		return;
	if (which_id != PTRACE_ATTACH && which_id != PTRACE_DETACH)
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, PROC_EVENT_PTRACE);
	ev->event_data.ptrace.process_pid = pid_of(task);
	ev->event_data.ptrace.process_tgid = tgid_of(task);
	if (which_id == PTRACE_ATTACH) {
		ev->event_data.ptrace.tracer_pid = pid_of(current);
		ev->event_data.ptrace.tracer_tgid = tgid_of(current);
	}
	send_msg(m.msg(), false);
}

extern "C" void proc_comm_connector(struct task_struct *task)
{
	if (no_listeners())
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, PROC_EVENT_COMM);
	ev->event_data.comm.process_pid = pid_of(task);
	ev->event_data.comm.process_tgid = tgid_of(task);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, task);
	strscpy(ev->event_data.comm.comm, comm, sizeof(ev->event_data.comm.comm));
	send_msg(m.msg(), false);
}

extern "C" void proc_coredump_connector(struct task_struct *task)
{
	send_pid_tgid_event(task, PROC_EVENT_COREDUMP);
}

extern "C" void proc_exit_connector(struct task_struct *task)
{
	if (no_listeners())
		return;
	struct proc_msg m;
	struct proc_event *ev = start_event(m, PROC_EVENT_EXIT);
	ev->event_data.exit.process_pid = pid_of(task);
	ev->event_data.exit.process_tgid = tgid_of(task);
	ev->event_data.exit.exit_code = (u32)task->exit_code;
	ev->event_data.exit.exit_signal = (u32)task->exit_signal;
	send_msg(m.msg(), false);
}

device_initcall(cn_proc_init);
