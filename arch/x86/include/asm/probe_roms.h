/* The legacy ROM scan of the PC's 0xC0000-0xFFFFF window. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void probe_roms(void);
#ifdef __cplusplus
}
#endif
