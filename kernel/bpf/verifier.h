/*
 * The verifier's abstract state: what it knows of each register and stack
 * byte on one path, the pending paths, the states kept at pruning points
 * and the per-check environment.
 */
#pragma once
#include <varno/bpf.h>

/* Bounds markers: a lower bound of -1 and an upper bound of 2^30 mean "unknown". */
#define BPF_REGISTER_MIN_RANGE -1
#define BPF_REGISTER_MAX_RANGE (1024 * 1024 * 1024)

struct bpf_reg_state {
	enum bpf_reg_type type;
	union {
		/* CONST_IMM: the value; PTR_TO_STACK: offset from the frame; UNKNOWN_VALUE: known zero upper bits. */
		s64 imm;
		/* PTR_TO_PACKET: constant offset from the packet start and the bytes proven readable. */
		struct {
			u16 off;
			u16 range;
		};
		/* The map kinds. */
		struct bpf_map *map_ptr;
	};
	u32 id;
	s64 min_value;
	u64 max_value;
	bool value_from_signed;
};

enum bpf_stack_slot_type {
	STACK_INVALID,
	STACK_SPILL,
	STACK_MISC,
};

#define BPF_REG_SIZE 8

struct bpf_verifier_state {
	struct bpf_reg_state regs[MAX_BPF_REG];
	u8 stack_slot_type[MAX_BPF_STACK];
	struct bpf_reg_state spilled_regs[MAX_BPF_STACK / BPF_REG_SIZE];
};

struct bpf_verifier_state_list {
	struct bpf_verifier_state state;
	struct bpf_verifier_state_list *next;
};

struct bpf_insn_aux_data {
	union {
		enum bpf_reg_type ptr_type;
		struct bpf_map *map_ptr;
	};
	bool seen;
};

struct bpf_verifier_env;

/* A driver that walks a program with the verifier without loading it. */
struct bpf_ext_analyzer_ops {
	int (*insn_hook)(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx);
};

struct bpf_verifier_stack_elem;

struct bpf_verifier_env {
	struct bpf_prog *prog;
	struct bpf_verifier_stack_elem *head;
	int stack_size;
	struct bpf_verifier_state cur_state;
	struct bpf_verifier_state_list **explored_states;
	const struct bpf_ext_analyzer_ops *analyzer_ops;
	void *analyzer_priv;
	struct bpf_map *used_maps[MAX_USED_MAPS];
	u32 used_map_cnt;
	u32 id_gen;
	bool allow_ptr_leaks;
	bool seen_direct_write;
	bool varlen_map_value_access;
	struct bpf_insn_aux_data *insn_aux_data;
};

#ifdef __cplusplus
extern "C" {
#endif
int bpf_analyzer(struct bpf_prog *prog, const struct bpf_ext_analyzer_ops *ops, void *priv);
#ifdef __cplusplus
}
#endif
