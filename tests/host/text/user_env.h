/* Controls of the fake user memory (user_env.cpp). */
#pragma once

/* Copies touching [user_fault_start, user_fault_end) stop there. */
extern unsigned long user_fault_start, user_fault_end;
/* Length of the latest user copy. */
extern unsigned long user_last_copy_len;
