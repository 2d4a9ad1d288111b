/*
 * classlib.h -- the string object shared by a host and the KelvaroXml driver.
 *
 * A host and the driver exchange text inside records (HostRequest,
 * GuestRecord) and by value (the room handed to GetGuestRecord) as a
 * HostString: one machine word holding the address of NUL-terminated cp1250
 * text.  The length and a reference count live in a small header just in
 * front of the text, so copying a HostString is a reference-count bump and
 * a string may be released by whichever side holds the last reference.
 *
 * Both sides must link this one shared library (libKelvaroClassLib.so on
 * Linux, KelvaroClassLib.dll on Windows), so that there is a single
 * allocator and a single shared empty text.  Strings are allocated and freed
 * only inside it, so a host and the driver may use different C runtimes.
 *
 * Rules:
 *   - A HostString is never NULL-text: an empty string points at the shared
 *     empty text, which is never freed.  A zero-filled HostString is NOT
 *     valid; call HostStringInit first.
 *   - Every function here is safe to call from any thread; the reference
 *     count is atomic.  A single HostString variable must not be changed by
 *     two threads at once.
 */
#ifndef KELVARO_CLASSLIB_H
#define KELVARO_CLASSLIB_H

#include <stddef.h>

/* KELVARO_CALL: the calling convention of every function of the driver and
 * of the class library, and of every callback a host hands the driver.  On
 * 32-bit Windows it is __cdecl, written out so that a host compiled with
 * another default (MSVC's /Gz or /Gr) still calls and is called correctly;
 * elsewhere a platform has one convention and the macro is empty. */
#ifndef KELVARO_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define KELVARO_CALL __cdecl
#else
#define KELVARO_CALL
#endif
#endif

/* On Windows the class library is KelvaroClassLib.dll: its own build exports
 * the functions, everyone else imports them.  On ELF its build exports them
 * by visibility, as everything else in it is hidden. */
#if defined(_WIN32)
#if defined(KELVARO_CLASSLIB_BUILD)
#define KELVARO_CLASSLIB_API __declspec(dllexport)
#else
#define KELVARO_CLASSLIB_API __declspec(dllimport)
#endif
#elif defined(KELVARO_CLASSLIB_BUILD)
#define KELVARO_CLASSLIB_API __attribute__((visibility("default")))
#else
#define KELVARO_CLASSLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostString {
  char* text; /* NUL-terminated cp1250 text; never NULL once initialised */
} HostString;

/* Makes s the empty string.  Does not release what s held before. */
KELVARO_CLASSLIB_API void KELVARO_CALL HostStringInit(HostString* s);

/* Replaces the value of s with a copy of text (NULL means empty), releasing
 * the old value.  text may point into s's own current value. */
KELVARO_CLASSLIB_API void KELVARO_CALL HostStringAssign(HostString* s, const char* text);

/* Like HostStringAssign, for length bytes that need not be NUL-terminated. */
KELVARO_CLASSLIB_API void KELVARO_CALL HostStringAssignBytes(HostString* s, const char* bytes, size_t length);

/* Drops s's reference (freeing the text with the last one) and leaves s
 * empty.  Releasing an empty string does nothing. */
KELVARO_CLASSLIB_API void KELVARO_CALL HostStringRelease(HostString* s);

/* Returns a new reference to the value of s, for passing a string by value.
 * Whoever receives it owns it and must release it. */
KELVARO_CLASSLIB_API HostString KELVARO_CALL HostStringCopy(const HostString* s);

/* Number of bytes of the text, without the NUL. */
KELVARO_CLASSLIB_API size_t KELVARO_CALL HostStringLength(const HostString* s);

/* Number of non-empty string values currently allocated in the process.
 * Tests use it to prove that nothing leaks. */
KELVARO_CLASSLIB_API long KELVARO_CALL HostStringLiveCount(void);

/* Extension modules (the driver) register themselves when they are loaded
 * and unregister when they are unloaded, so the class library can tell a
 * host which modules share it. */
KELVARO_CLASSLIB_API void KELVARO_CALL ClassLibRegisterModule(const char* name);
KELVARO_CLASSLIB_API void KELVARO_CALL ClassLibUnregisterModule(const char* name);
KELVARO_CLASSLIB_API int KELVARO_CALL ClassLibModuleCount(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVARO_CLASSLIB_H */
