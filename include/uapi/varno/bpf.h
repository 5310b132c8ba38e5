/*
 * The bpf system call's user interface: commands, the attribute block,
 * map and program types, helper numbers and the socket-buffer context
 * that socket-filter programs read.
 */
#pragma once



/* Instruction classes, sizes, modes and operations beyond the classic ones. */
#define BPF_ALU64	0x07
#define BPF_DW		0x18
#define BPF_XADD	0xc0
#define BPF_MOV		0xb0
#define BPF_ARSH	0xc0
#define BPF_END		0xd0
#define BPF_TO_LE	0x00
#define BPF_TO_BE	0x08
#define BPF_JNE		0x50
#define BPF_JSGT	0x60
#define BPF_JSGE	0x70
#define BPF_CALL	0x80
#define BPF_EXIT	0x90

/* The pseudo-source of a 64-bit immediate load naming a map descriptor. */
#define BPF_PSEUDO_MAP_FD	1

/* Update flags. */
#define BPF_ANY		0
#define BPF_NOEXIST	1
#define BPF_EXIST	2

/* Map creation flag: allocate hash elements at update time. */
#define BPF_F_NO_PREALLOC	(1U << 0)

enum bpf_cmd {
	BPF_MAP_CREATE,
	BPF_MAP_LOOKUP_ELEM,
	BPF_MAP_UPDATE_ELEM,
	BPF_MAP_DELETE_ELEM,
	BPF_MAP_GET_NEXT_KEY,
	BPF_PROG_LOAD,
	BPF_OBJ_PIN,
	BPF_OBJ_GET,
};

enum bpf_map_type {
	BPF_MAP_TYPE_UNSPEC,
	BPF_MAP_TYPE_HASH,
	BPF_MAP_TYPE_ARRAY,
	BPF_MAP_TYPE_PROG_ARRAY,
	BPF_MAP_TYPE_PERF_EVENT_ARRAY,
	BPF_MAP_TYPE_PERCPU_HASH,
	BPF_MAP_TYPE_PERCPU_ARRAY,
	BPF_MAP_TYPE_STACK_TRACE,
	BPF_MAP_TYPE_CGROUP_ARRAY,
};

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC,
	BPF_PROG_TYPE_SOCKET_FILTER,
	BPF_PROG_TYPE_KPROBE,
	BPF_PROG_TYPE_SCHED_CLS,
	BPF_PROG_TYPE_SCHED_ACT,
	BPF_PROG_TYPE_TRACEPOINT,
	BPF_PROG_TYPE_XDP,
	BPF_PROG_TYPE_PERF_EVENT,
};

union bpf_attr {
	struct { /* BPF_MAP_CREATE */
		unsigned int map_type;
		unsigned int key_size;
		unsigned int value_size;
		unsigned int max_entries;
		unsigned int map_flags;
	};
	struct { /* the element commands */
		unsigned int map_fd;
		unsigned long long key __attribute__((aligned(8)));
		union {
			unsigned long long value;
			unsigned long long next_key;
		};
		unsigned long long flags;
	};
	struct { /* BPF_PROG_LOAD */
		unsigned int prog_type;
		unsigned int insn_cnt;
		unsigned long long insns __attribute__((aligned(8)));
		unsigned long long license;
		unsigned int log_level;
		unsigned int log_size;
		unsigned long long log_buf;
		unsigned int kern_version;
	};
	struct { /* BPF_OBJ_PIN, BPF_OBJ_GET */
		unsigned long long pathname __attribute__((aligned(8)));
		unsigned int bpf_fd;
	};
} __attribute__((aligned(8)));

#define __BPF_FUNC_MAPPER(FN) \
	FN(unspec), FN(map_lookup_elem), FN(map_update_elem), FN(map_delete_elem), FN(probe_read), \
	FN(ktime_get_ns), FN(trace_printk), FN(get_prandom_u32), FN(get_smp_processor_id), \
	FN(skb_store_bytes), FN(l3_csum_replace), FN(l4_csum_replace), FN(tail_call), \
	FN(clone_redirect), FN(get_current_pid_tgid), FN(get_current_uid_gid), FN(get_current_comm), \
	FN(get_cgroup_classid), FN(skb_vlan_push), FN(skb_vlan_pop), FN(skb_get_tunnel_key), \
	FN(skb_set_tunnel_key), FN(perf_event_read), FN(redirect), FN(get_route_realm), \
	FN(perf_event_output), FN(skb_load_bytes), FN(get_stackid), FN(csum_diff), \
	FN(skb_get_tunnel_opt), FN(skb_set_tunnel_opt), FN(skb_change_proto), FN(skb_change_type), \
	FN(skb_under_cgroup), FN(get_hash_recalc), FN(get_current_task), FN(probe_write_user), \
	FN(current_task_under_cgroup), FN(skb_change_tail), FN(skb_pull_data), FN(csum_update), \
	FN(set_hash_invalid),

#define __BPF_ENUM_FN(x) BPF_FUNC_ ## x
enum bpf_func_id {
	__BPF_FUNC_MAPPER(__BPF_ENUM_FN)
	__BPF_FUNC_MAX_ID,
};
#undef __BPF_ENUM_FN

/* Flags of the perf output, counter read and stack id helpers. */
#define BPF_F_INDEX_MASK	0xffffffffULL
#define BPF_F_CURRENT_CPU	BPF_F_INDEX_MASK
/* The packet-output helpers: how many packet bytes follow the data, in bits 32 to 51. */
#define BPF_F_CTXLEN_MASK	(0xfffffULL << 32)
#define BPF_F_SKIP_FIELD_MASK	0xffULL
#define BPF_F_USER_STACK	(1ULL << 8)
#define BPF_F_FAST_STACK_CMP	(1ULL << 9)
#define BPF_F_REUSE_STACKID	(1ULL << 10)

/* What a socket-filter program sees of a packet: 32-bit words at fixed offsets. */
struct __sk_buff {
	unsigned int len;
	unsigned int pkt_type;
	unsigned int mark;
	unsigned int queue_mapping;
	unsigned int protocol;
	unsigned int vlan_present;
	unsigned int vlan_tci;
	unsigned int vlan_proto;
	unsigned int priority;
	unsigned int ingress_ifindex;
	unsigned int ifindex;
	unsigned int tc_index;
	unsigned int cb[5];
	unsigned int hash;
	unsigned int tc_classid;
	unsigned int data;
	unsigned int data_end;
};

/* The tunnel helpers' flags and their key record (28 bytes; older callers pass 8, 22 or 24). */
#define BPF_F_TUNINFO_IPV6	(1ULL << 0)
#define BPF_F_ZERO_CSUM_TX	(1ULL << 1)
#define BPF_F_DONT_FRAGMENT	(1ULL << 2)

struct bpf_tunnel_key {
	unsigned int tunnel_id;
	union {
		unsigned int remote_ipv4;
		unsigned int remote_ipv6[4];
	};
	unsigned char tunnel_tos;
	unsigned char tunnel_ttl;
	unsigned short tunnel_ext;
	unsigned int tunnel_label;
};

/* What a device fast-path program sees of a frame: its bounds. */
struct xdp_md {
	unsigned int data;
	unsigned int data_end;
};

/* A device fast-path program's verdicts. */
enum xdp_action {
	XDP_ABORTED = 0,
	XDP_DROP,
	XDP_PASS,
	XDP_TX,
};
