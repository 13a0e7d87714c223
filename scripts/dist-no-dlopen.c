// SPDX-License-Identifier: Apache-2.0
/* Linked into the fully static release binaries only. A static glibc program cannot load a
 * shared library safely: libsecret would bring its own libc.so and the run crashes. Here dlopen
 * reports every library as absent, so the keychain source behaves as on a machine without
 * libsecret (it yields nothing) and the program never loads code at run time. */
#include <stddef.h>

void *dlopen(const char *file, int mode) {
    (void)file;
    (void)mode;
    return NULL;
}
