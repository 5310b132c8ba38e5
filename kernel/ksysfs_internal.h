/* What /sys/kernel reads from the image and from kernel profiling. */
#pragma once

extern "C" {
/* The image's ELF note section (kernel.lds). */
extern const char __start_notes[], __stop_notes[];

/* Kernel profiling: the profiling type (0: off) and the set-up the "profiling" file runs. */
extern int prof_on;
int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
}
