/* The initial domain's ACPI sleep entry, handed to Xen (installed as the ACPI core's prepare-sleep hooks). */
#pragma once

#include <varno/types.h>

extern "C" {
/* 1: Xen entered the state (the ACPI core writes no register); -1: values too wide, nothing done. */
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);

/* Xen's core parking for the processor aggregator, under xen_cpu_lock. */
struct mutex;
extern struct mutex xen_cpu_lock;
int xen_acpi_pad_idle_cpus(unsigned int idle_nums);
int xen_acpi_pad_idle_cpus_num(void);
}
