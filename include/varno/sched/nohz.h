/*
 * What the tickless-idle code tells the scheduler's balancing: a CPU's
 * tick stopping and restarting.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void nohz_balance_enter_idle(int cpu);
void set_cpu_sd_state_idle(void);
void cpu_load_update_nohz_start(void);
void cpu_load_update_nohz_stop(void);
#ifdef __cplusplus
}
#endif
