// A descriptor list held in a buffer: the same arguments that the variadic
// ParamBlockDesc2 constructor reads from its argument list, for tests and
// fuzzing, where a list that ends early or holds an argument of the wrong
// kind must be refused rather than read past.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "host/paramblock.h"

namespace hostrt {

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
