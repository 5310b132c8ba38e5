/* The Simple Boot Flag's CMOS location (set from the firmware's boot table). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern int sbf_port;
int sbf_init(void);
#ifdef __cplusplus
}
#endif
