/*
 * UDP-Lite over IPv4: UDP with a length field that says how much of the
 * datagram its (mandatory) checksum covers. The UDP code does the work; the
 * protocol has its own socket table, counters and /proc/net/udplite.
 */
#include <net/udp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {


int udplite_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return udp_init_sock(sk);
}

} // namespace

int udplite_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

void udplite_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udplite_table);
}

struct proto udplite_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.compat_setsockopt = compat_udp_setsockopt,
	.compat_getsockopt = compat_udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = __udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem = &sysctl_udp_wmem_min,
	.sysctl_rmem = &sysctl_udp_rmem_min,
	.obj_size = sizeof(struct udp_sock),
	.h = { .udp_table = &udplite_table },
	.name = "UDP-Lite",
};
EXPORT_SYMBOL(udplite_prot);

namespace {

constinit const struct net_protocol udplite_protocol = {
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.no_policy = 1,
	.netns_ok = 1,
};

constinit struct inet_protosw udplite4_protosw = {
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

constinit struct seq_operations udplite4_seq_ops = {
	.start = nullptr,
	.stop = nullptr,
	.next = nullptr,
	.show = udp4_seq_show,
};

/* /proc/net/udplite: the UDP listing's walk over the UDP-Lite table. */
constinit const struct file_operations udplite_afinfo_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = seq_release_net,
};

constinit struct udp_seq_afinfo udplite4_seq_afinfo = {
	.name = "udplite",
	.family = AF_INET,
	.udp_table = &udplite_table,
	.seq_fops = &udplite_afinfo_seq_fops,
	.seq_ops = &udplite4_seq_ops,
};

int udplite4_proc_init_net(struct net *net)
{
	return udp_proc_register(net, &udplite4_seq_afinfo);
}

void udplite4_proc_exit_net(struct net *net)
{
	udp_proc_unregister(net, &udplite4_seq_afinfo);
}

constinit struct pernet_operations udplite4_net_ops = {
	.init = udplite4_proc_init_net,
	.exit = udplite4_proc_exit_net,
};

} // namespace

void __init udplite4_register(void)
{
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}
