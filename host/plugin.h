// What a plug-in library exports, and the version it must answer.
#pragma once

#include "host/platform.h"
#include "host/types.h"

class ClassDesc;

/// Host release (upper 16 bits), interface number (bits 8 to 15) and
/// revision (low 8 bits) that a plug-in built for this host answers from
/// LibVersion.
inline constexpr ULONG kHostRelease = 26000;
inline constexpr ULONG kHostApiNumber = 64;
inline constexpr ULONG kHostSdkRevision = 0;
inline constexpr ULONG kHostVersion =
    (kHostRelease << 16) | (kHostApiNumber << 8) | kHostSdkRevision;

/// The five entry points, unmangled, that the host looks up in a library.
extern "C" {
using LibDescriptionFn = const MCHAR* (*)();
using LibNumberClassesFn = int (*)();
using LibClassDescFn = ClassDesc* (*)(int i);
using LibVersionFn = ULONG (*)();
using CanAutoDeferFn = int (*)();
using DllMainFn = BOOL(WINAPI*)(HINSTANCE instance, DWORD reason, LPVOID reserved);
}
