/* A network namespace's share of the packet-filtering framework. */
#pragma once
#include <uapi/varno/netfilter.h>
#include <varno/types.h>

struct proc_dir_entry;
struct nf_queue_handler;
struct nf_hook_entry;
struct nf_logger;
struct ctl_table_header;

#define NF_MAX_HOOKS 8

struct netns_nf {
	struct proc_dir_entry *proc_netfilter;
	const struct nf_queue_handler *queue_handler; /* read under RCU */
	const struct nf_logger *nf_loggers[NFPROTO_NUMPROTO]; /* bound per family, read under RCU */
	struct ctl_table_header *nf_log_dir_header;
	struct nf_hook_entry *hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS]; /* chain heads, read under RCU */
	/*
	 * On the hook core's list of namespaces whose chains are live (under
	 * the routing-netlink lock): from its own set-up, before the namespace
	 * joins the namespace list, to its own tear-down, after it has left.
	 */
	struct list_head chains_live;
};
