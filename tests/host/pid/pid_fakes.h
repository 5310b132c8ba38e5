/* Controls and records of the host fakes of the pid test (pid_fakes.cpp). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern int pid_fake_wakeups;
extern int pid_fake_queued_work;
/* What the mount of a namespace init's proc instance returns (0: success). */
extern int pid_fake_prepare_proc_error;
void pid_fake_set_possible_cpus(unsigned int n);
#ifdef __cplusplus
}
#endif
