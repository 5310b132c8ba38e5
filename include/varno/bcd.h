/* Packed binary-coded decimal, as real-time clocks keep their fields. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned int _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned int val);
#ifdef __cplusplus
}
#endif

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
