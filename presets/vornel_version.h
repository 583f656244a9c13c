/* SPDX-License-Identifier: MIT */
/* The version of vornel and of libvornel-core's interface. The build reads the project's
 * version from the three numbers below, so they are the one place it is written.
 *
 * VORNEL_API_VERSION counts incompatible changes of the library's interface; it is the
 * soname's number (libvornel-core.so.VORNEL_API_VERSION). */
#ifndef VORNEL_VERSION_H
#define VORNEL_VERSION_H

#define VORNEL_VERSION_MAJOR 0
#define VORNEL_VERSION_MINOR 2
#define VORNEL_VERSION_PATCH 0
#define VORNEL_API_VERSION 2

/* One number that grows with every release: 0x00MMmmpp. */
#define VORNEL_VERSION_NUMBER ((VORNEL_VERSION_MAJOR << 16) | (VORNEL_VERSION_MINOR << 8) | VORNEL_VERSION_PATCH)

#endif
