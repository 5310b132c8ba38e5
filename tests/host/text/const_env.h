/* The fake read-only data of const_env.cpp: strings in it are shared, not copied. */
#pragma once
extern const char const_area[32]; /* "hello", then "world" at offset 6 */
