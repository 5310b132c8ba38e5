/* Linkage helpers shared by C++ and assembly. */
#pragma once

#ifdef __ASSEMBLER__
#define ENTRY(name) \
	.globl name;    \
	.type name, @function; \
	name:
#define GLOBAL(name) \
	.globl name;     \
	name:
#define END(name) .size name, .- name
#define ENDPROC(name) \
	.type name, @function; \
	END(name)
#else
#define asmlinkage extern "C"
#endif
