// The few Windows types and calls that the plug-in uses. On Windows they come
// from the platform header; elsewhere the stand-in host runtime supplies them
// with the same meaning, reading the resources that each module carries.
#pragma once

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// HOST_API marks what the host's own libraries export (the stand-in runtime,
// built with HOST_RUNTIME_BUILD); PLUGIN_EXPORT what a plug-in module exports.
#ifdef _WIN32
#ifdef HOST_RUNTIME_BUILD
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define HOST_API __attribute__((visibility("default")))
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifndef _WIN32

using BOOL = int;
using UINT = unsigned int;
using DWORD = uint32_t;
using ULONG = uint32_t;  // 32 bits as on Windows, not the LP64 unsigned long
using ULONG_PTR = uintptr_t;
using INT_PTR = intptr_t;
using USHORT = unsigned short;
using BYTE = unsigned char;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;

// A module handle names a module record of the stand-in runtime (its loaded
// library and the resources it carries); the runtime's loader makes one per
// loaded module, and the runtime has one for itself. It is opaque: only the
// runtime reads it, and a handle it does not know is answered as a missing
// module.
struct HINSTANCE__;
struct HWND__;
using HINSTANCE = HINSTANCE__*;  ///< a loaded module
using HMODULE = HINSTANCE;
using HWND = HWND__*;  ///< a window

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define WINAPI
#define APIENTRY

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

extern "C" {
/// The module's entry routine, which the loader calls with the module's
/// handle at process attach and detach; declared here so that the module's
/// definition has the unmangled name the loader looks up.
PLUGIN_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

/// Stops thread attach and detach notifications to the module's entry
/// routine. Answers TRUE for a module the runtime has loaded.
HOST_API BOOL DisableThreadLibraryCalls(HMODULE module);

/// Copies string resource `id` of `instance` into `buffer`, at most
/// `bufferMax` - 1 characters and a terminator; answers the number of
/// characters copied, 0 when the string does not exist (the buffer then
/// holds an empty text). bufferMax 0 answers a read-only pointer to the
/// resource text in *buffer instead, as on Windows (here the text is also
/// terminated; it stays valid while the module is loaded), and leaves *buffer
/// as it was for a missing string. As on Windows only the low 16 bits of `id`
/// count. A null buffer, a negative bufferMax and a null or unknown module
/// answer 0 and write nothing.
HOST_API int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
}
#endif
