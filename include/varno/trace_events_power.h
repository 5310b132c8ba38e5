/*
 * Power management's tracepoints: idle-state entry and exit of each
 * processor (state -1 on exit).
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct device;

/* The state cpu_idle records when a processor leaves idle. */
constexpr unsigned int PWR_EVENT_EXIT = ~0U;

DECLARE_TRACE(cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id))
/* A processor's frequency after a change (kHz). */
DECLARE_TRACE(cpu_frequency, TP_PROTO(unsigned int frequency, unsigned int cpu_id), TP_ARGS(frequency, cpu_id))
/* One sample of the P-state driver: performance, load, the P-states and the counter deltas. */
DECLARE_TRACE(pstate_sample,
	      TP_PROTO(u32 core_busy, u32 scaled_busy, u32 from, u32 to, u64 mperf, u64 aperf, u64 tsc, u32 freq,
		       u32 io_boost),
	      TP_ARGS(core_busy, scaled_busy, from, to, mperf, aperf, tsc, freq, io_boost))
/* Each phase of system suspend and resume, before (start) and after it; the action text is constant. */
DECLARE_TRACE(suspend_resume, TP_PROTO(const char *action, int val, bool start), TP_ARGS(action, val, start))
DECLARE_TRACE(wakeup_source_activate, TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state))
DECLARE_TRACE(wakeup_source_deactivate, TP_PROTO(const char *name, unsigned int state), TP_ARGS(name, state))
/* Fired by no code of the image. */
DECLARE_TRACE(clock_enable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	      TP_ARGS(name, state, cpu_id))
DECLARE_TRACE(clock_disable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	      TP_ARGS(name, state, cpu_id))
DECLARE_TRACE(clock_set_rate, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	      TP_ARGS(name, state, cpu_id))
DECLARE_TRACE(power_domain_target, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	      TP_ARGS(name, state, cpu_id))
DECLARE_TRACE(powernv_throttle, TP_PROTO(int chip_id, const char *reason, int pmax), TP_ARGS(chip_id, reason, pmax))
DECLARE_TRACE(pm_qos_add_request, TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value))
DECLARE_TRACE(pm_qos_update_request, TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value))
DECLARE_TRACE(pm_qos_remove_request, TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value))
DECLARE_TRACE(pm_qos_update_request_timeout, TP_PROTO(int pm_qos_class, s32 value, unsigned long timeout_us),
	      TP_ARGS(pm_qos_class, value, timeout_us))
DECLARE_TRACE(pm_qos_update_target, TP_PROTO(int action, int prev_value, int curr_value),
	      TP_ARGS(action, prev_value, curr_value))
DECLARE_TRACE(pm_qos_update_flags, TP_PROTO(int action, int prev_value, int curr_value),
	      TP_ARGS(action, prev_value, curr_value))
DECLARE_TRACE(dev_pm_qos_add_request, TP_PROTO(const char *name, int type, s32 new_value),
	      TP_ARGS(name, type, new_value))
DECLARE_TRACE(dev_pm_qos_update_request, TP_PROTO(const char *name, int type, s32 new_value),
	      TP_ARGS(name, type, new_value))
DECLARE_TRACE(dev_pm_qos_remove_request, TP_PROTO(const char *name, int type, s32 new_value),
	      TP_ARGS(name, type, new_value))
/* A device's power-management callback: pm_ops names where it came from ("" for prepare and complete). */
DECLARE_TRACE(device_pm_callback_start, TP_PROTO(struct device *dev, const char *pm_ops, int event),
	      TP_ARGS(dev, pm_ops, event))
DECLARE_TRACE(device_pm_callback_end, TP_PROTO(struct device *dev, int error), TP_ARGS(dev, error))
