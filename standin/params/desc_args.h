// Descriptor lists as the stand-in reads them: whether a descriptor's list
// was read, and lists held in a buffer instead of a variadic argument list
// (the same arguments, for tests and fuzzing), where a list that ends early
// or holds an argument of the wrong kind must be refused rather than read
// past.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "base/status.h"
#include "host/paramblock.h"

namespace hostrt {

using base::Expected;
using base::Status;

/// Whether the list of `pbd` was read: success, or why it was refused (the
/// message names the block, and the parameter by ID and internal name).
HOST_API Status DescriptorStatus(const ParamBlockDesc2& pbd);

/// Source of the arguments of a descriptor list, read one by one in the
/// order the list gives them; a false answer refuses the list.
class HOST_API DescArgs {
 public:
  /// What a pointer argument is read as, so that a source that knows what it
  /// holds (a buffer) can refuse a pointer of another kind instead of
  /// handing it over to be read as this one.
  enum PtrKind { kName, kColor, kAccessor, kDimension, kDialogProc };
  virtual ~DescArgs() = default;
  virtual bool NextInt(int& v) = 0;
  virtual bool NextDouble(double& v) = 0;
  virtual bool NextPtr(PtrKind kind, void*& v) = 0;
};

/// A descriptor read from `args` as the variadic constructor reads its
/// list (see ParamBlockDesc2), registered with `cd` all the same.
class HOST_API BufferDesc : public ParamBlockDesc2 {
 public:
  BufferDesc(BlockID id, const MCHAR* int_name, StringResID local_name, ClassDesc2* cd, int flags,
             DescArgs& args);
};

/// One argument: an int (tags, codes, IDs, flags), a double (floating-point
/// values, as the variadic list passes them) or a pointer of a known kind
/// (an internal name, a colour, an accessor, a dimension; any other pointer
/// stands for a dialog procedure). A null pointer is of every kind.
struct DescArg {
  enum Kind { kInt, kDouble, kPtr };
  Kind kind;
  int i = 0;
  double d = 0.0;
  const void* p = nullptr;
  DescArgs::PtrKind ptrKind = DescArgs::kDialogProc;
  bool null = false;

  DescArg(int v) : kind(kInt), i(v) {}
  DescArg(double v) : kind(kDouble), d(v) {}
  DescArg(const MCHAR* v) : kind(kPtr), p(v), ptrKind(DescArgs::kName) {}
  DescArg(const float* v) : kind(kPtr), p(v), ptrKind(DescArgs::kColor) {}
  DescArg(const Point3* v) : kind(kPtr), p(v), ptrKind(DescArgs::kColor) {}
  DescArg(const PBAccessor* v) : kind(kPtr), p(v), ptrKind(DescArgs::kAccessor) {}
  DescArg(const ParamDimension* v) : kind(kPtr), p(v), ptrKind(DescArgs::kDimension) {}
  DescArg(const void* v) : kind(kPtr), p(v) {}
  DescArg(std::nullptr_t) : kind(kPtr), null(true) {}
};

/// Reads the arguments in order; a read past the end, or of another kind
/// than the next argument (an int for a double, a colour for a name), fails,
/// so that no list, however malformed, hands the reader a pointer to read
/// as what it is not.
class HOST_API DescArgList : public DescArgs {
 public:
  DescArgList(std::initializer_list<DescArg> args) : args_(args) {}
  explicit DescArgList(std::vector<DescArg> args) : args_(std::move(args)) {}

  bool NextInt(int& v) override;
  bool NextDouble(double& v) override;
  bool NextPtr(PtrKind kind, void*& v) override;

  /// How many arguments have been read.
  std::size_t Position() const { return next_; }

 private:
  const DescArg* Take(DescArg::Kind kind, PtrKind ptrKind = kName);
  std::vector<DescArg> args_;
  std::size_t next_ = 0;
};

}  // namespace hostrt
