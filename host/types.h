// Host identifiers and small types shared by every host interface.
#pragma once

#include <string>

#include "host/platform.h"

using MCHAR = wchar_t;
using MSTR = std::wstring;  ///< host text

/// Identity of a plug-in class: two 32-bit words.
class Class_ID {
 public:
  constexpr Class_ID() : a_(0xFFFFFFFF), b_(0xFFFFFFFF) {}
  constexpr Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
  constexpr ULONG PartA() const { return a_; }
  constexpr ULONG PartB() const { return b_; }
  friend constexpr bool operator==(Class_ID x, Class_ID y) { return x.a_ == y.a_ && x.b_ == y.b_; }
  friend constexpr bool operator!=(Class_ID x, Class_ID y) { return !(x == y); }
  friend constexpr bool operator<(Class_ID x, Class_ID y) {
    return x.a_ < y.a_ || (x.a_ == y.a_ && x.b_ < y.b_);
  }

 private:
  ULONG a_, b_;
};

/// Identity of a published interface (host/interface.h): two 32-bit words.
class Interface_ID {
 public:
  constexpr Interface_ID() : a_(0), b_(0) {}
  constexpr Interface_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
  constexpr ULONG PartA() const { return a_; }
  constexpr ULONG PartB() const { return b_; }
  friend constexpr bool operator==(Interface_ID x, Interface_ID y) {
    return x.a_ == y.a_ && x.b_ == y.b_;
  }
  friend constexpr bool operator!=(Interface_ID x, Interface_ID y) { return !(x == y); }

 private:
  ULONG a_, b_;
};

using SClass_ID = ULONG;  ///< super-class: what kind of plug-in a class is
inline constexpr SClass_ID TEXMAP_CLASS_ID = 0xC10;
inline constexpr SClass_ID UVGEN_CLASS_ID = 0xC20;
inline constexpr SClass_ID PARAMETER_BLOCK2_CLASS_ID = 0x82;
inline constexpr SClass_ID NOTIFY_ALL = 0xFFFFFFF0;

using BlockID = short;        ///< parameter block ID within a class
using ParamID = short;        ///< parameter ID within a block
using StringResID = INT_PTR;  ///< string resource ID of the owning module
using MapID = int;            ///< rollup map ID within a block

/// Messages sent from a reference target to its dependents.
using RefMessage = unsigned int;
inline constexpr RefMessage REFMSG_CHANGE = 0x50;
inline constexpr RefMessage REFMSG_TARGET_DELETED = 0x10;

enum RefResult : int { REF_FAIL = 0, REF_SUCCEED = 1, REF_DONTCARE = 2, REF_STOP = 3 };

/// Which parts of a target changed.
using PartID = ULONG_PTR;
inline constexpr PartID PART_ALL = 0x7FFFFFFF;
