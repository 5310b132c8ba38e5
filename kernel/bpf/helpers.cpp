/*
 * Helper functions for maps, time and the running processor, as programs
 * call them (arguments in r1-r5, result in r0). The verifier has checked
 * the arguments against each record, so a helper trusts them: map
 * pointers are maps, keys and values lie on the program's stack.
 */
#include <varno/bpf.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>
#include <varno/smp.h>
#include <varno/timekeeping.h>

namespace {

u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64, u64, u64)
{
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r1);
	void *key = reinterpret_cast<void *>((unsigned long)r2);

	WARN_ON_ONCE(!rcu_read_lock_held());
	return (unsigned long)map->ops->map_lookup_elem(map, key);
}

u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r1);

	WARN_ON_ONCE(!rcu_read_lock_held());
	return (u64)(s64)map->ops->map_update_elem(map, reinterpret_cast<void *>((unsigned long)r2),
						   reinterpret_cast<void *>((unsigned long)r3), r4);
}

u64 bpf_map_delete_elem(u64 r1, u64 r2, u64, u64, u64)
{
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r1);

	WARN_ON_ONCE(!rcu_read_lock_held());
	return (u64)(s64)map->ops->map_delete_elem(map, reinterpret_cast<void *>((unsigned long)r2));
}

u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64)
{
	return (u64)smp_processor_id();
}

u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64)
{
	return ktime_get_mono_fast_ns();
}

/* Never called: the verifier turns every call of it into the tail-call instruction. */
u64 bpf_tail_call(u64, u64, u64, u64, u64)
{
	return 0;
}

} // namespace

const struct bpf_func_proto bpf_tail_call_proto = {
	.func = bpf_tail_call,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_map_lookup_elem_proto = {
	.func = bpf_map_lookup_elem,
	.pkt_access = true,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto bpf_map_update_elem_proto = {
	.func = bpf_map_update_elem,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
	.arg3_type = ARG_PTR_TO_MAP_VALUE,
	.arg4_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_map_delete_elem_proto = {
	.func = bpf_map_delete_elem,
	.pkt_access = true,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto bpf_get_prandom_u32_proto = {
	.func = bpf_user_rnd_u32,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_get_smp_processor_id_proto = {
	.func = bpf_get_smp_processor_id,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_ktime_get_ns_proto = {
	.func = bpf_ktime_get_ns,
	.ret_type = RET_INTEGER,
};
