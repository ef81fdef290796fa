// The archive plugin ("7za.dll"): 7z extraction and creation, loaded at run time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define A7Z_ABI_VERSION 1
#define A7Z_API __attribute__((visibility("default")))

typedef struct a7z_error {
  int code;            // native code: libarchive's errno-style code, or one of A7Z_E_*
  char message[512];
} a7z_error;

enum {
  A7Z_OK = 0,
  A7Z_E_OPEN = -1,      // archive cannot be opened or is not a 7z archive
  A7Z_E_UNSAFE = -2,    // an entry would land outside the destination
  A7Z_E_WRITE = -3,     // writing to disk failed
  A7Z_E_READ = -4,      // reading the archive failed (damaged data)
  A7Z_E_ARGS = -5,
};

A7Z_API int a7z_abi_version(void);
// Extracts every entry of a 7z archive below dest_dir (created when missing).
// Returns A7Z_OK or the native code (also in err->code).
A7Z_API int a7z_extract(const char* archive_path, const char* dest_dir, a7z_error* err);
// Packs files and directories (recursively) into a new 7z archive; entry names are the
// paths relative to base_dir.
A7Z_API int a7z_create(const char* archive_path, const char* base_dir, const char* const* paths, size_t count,
               a7z_error* err);

typedef int (*a7z_abi_version_fn)(void);
typedef int (*a7z_extract_fn)(const char*, const char*, a7z_error*);
typedef int (*a7z_create_fn)(const char*, const char*, const char* const*, size_t, a7z_error*);

#ifdef __cplusplus
}
#endif
