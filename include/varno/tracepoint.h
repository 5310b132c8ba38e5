/*
 * Tracepoints: named instrumentation sites. With no probe attached a site
 * costs a load and a compare of its key; with probes, it calls each of
 * them in priority order, with preemption disabled, passing the probe's
 * data pointer and then the site's arguments. The probe array is replaced
 * as a whole on every change and freed after a scheduler grace period, so
 * the sites read it without a lock.
 *
 *	DECLARE_TRACE(name, TP_PROTO(int a, long b), TP_ARGS(a, b));  // a header
 *	DEFINE_TRACE(name);                                           // one source file
 *	trace_name(a, b);                                             // the site
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/cpumask.h>
#include <varno/jump_label.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/tracepoint-defs.h>
#include <varno/rcutree.h>


#define TRACEPOINT_DEFAULT_PRIO 10

#ifdef __cplusplus
extern "C" {
#endif
int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio);
int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data);
int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data);
/*
 * Told of each module with tracepoints that comes (MODULE_STATE_COMING) or
 * goes (MODULE_STATE_GOING); a new client first hears of the loaded ones.
 * The data is a struct tp_module.
 */
struct notifier_block;
int register_tracepoint_module_notifier(struct notifier_block *nb);
int unregister_tracepoint_module_notifier(struct notifier_block *nb);
/* Calls fct for every tracepoint of the image, in table order. */
void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv);
#ifdef __cplusplus
}
#endif

#define TP_PROTO(...) __VA_ARGS__
#define TP_ARGS(...)  __VA_ARGS__

#define DECLARE_TRACE(name, proto, args)                                                    \
	extern "C" struct tracepoint __tracepoint_##name;                                   \
	static __always_inline void trace_##name(proto)                                     \
	{                                                                                   \
		if (!static_key_enabled(&__tracepoint_##name.key))                          \
			return;                                                             \
		if (!cpu_online(raw_smp_processor_id()))                                    \
			return;                                                             \
		preempt_disable_notrace();                                                  \
		struct tracepoint_func *it = __atomic_load_n(&__tracepoint_##name.funcs,    \
							     __ATOMIC_ACQUIRE);             \
		if (it) {                                                                   \
			for (; it->func; it++)                                              \
				reinterpret_cast<void (*)(void *, proto)>(it->func)(it->data, args); \
		}                                                                           \
		preempt_enable_notrace();                                                   \
	}                                                                                   \
	/* From the idle loop, where RCU is not watching: it watches for the call. */      \
	static __always_inline void trace_##name##_rcuidle(proto)                           \
	{                                                                                   \
		if (!static_key_enabled(&__tracepoint_##name.key))                          \
			return;                                                             \
		rcu_irq_enter_irqson();                                                     \
		trace_##name(args);                                                         \
		rcu_irq_exit_irqson();                                                      \
	}                                                                                   \
	static inline int register_trace_##name(void (*probe)(void *, proto), void *data)   \
	{                                                                                   \
		return tracepoint_probe_register(&__tracepoint_##name,                      \
						 reinterpret_cast<void *>(probe), data);    \
	}                                                                                   \
	static inline int register_trace_prio_##name(void (*probe)(void *, proto), void *data, \
						     int prio)                              \
	{                                                                                   \
		return tracepoint_probe_register_prio(&__tracepoint_##name,                 \
						      reinterpret_cast<void *>(probe), data, prio); \
	}                                                                                   \
	static inline int unregister_trace_##name(void (*probe)(void *, proto), void *data) \
	{                                                                                   \
		return tracepoint_probe_unregister(&__tracepoint_##name,                    \
						   reinterpret_cast<void *>(probe), data);  \
	}

/*
 * A constant string a tracepoint records by its address: its address is
 * listed in __tracepoint_str, which "printk_formats" shows, so that readers
 * of raw records can resolve it. The entry is constant too, so a call site
 * uses the string's address itself and loads nothing while the tracepoint
 * is off.
 */
#define tracepoint_string(str)                                                                          \
	({                                                                                              \
		[[gnu::used, gnu::section("__tracepoint_str")]] static const char *const ___tp_str = str; \
		___tp_str;                                                                              \
	})

/* Each tracepoint of the image is also listed in __tracepoints_ptrs (for_each_kernel_tracepoint). */
#define DEFINE_TRACE_FN(name, reg, unreg)                                                    \
	constinit const char __tpstrtab_##name[] = #name;                                            \
	constinit struct tracepoint __tracepoint_##name = { __tpstrtab_##name, { ATOMIC_INIT(0) }, (reg), (unreg), nullptr }; \
	[[gnu::used, gnu::section("__tracepoints_ptrs")]] constinit struct tracepoint *const          \
		__tracepoint_ptr_##name = &__tracepoint_##name
#define DEFINE_TRACE(name) DEFINE_TRACE_FN(name, nullptr, nullptr)
