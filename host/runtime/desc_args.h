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
/// values, as the variadic list passes them) or a pointer (names, colours,
/// accessors, dimensions).
struct DescArg {
  enum Kind { kInt, kDouble, kPtr };
  Kind kind;
  int i = 0;
  double d = 0.0;
  const void* p = nullptr;

  DescArg(int v) : kind(kInt), i(v) {}
  DescArg(double v) : kind(kDouble), d(v) {}
  DescArg(const void* v) : kind(kPtr), p(v) {}
  DescArg(std::nullptr_t) : kind(kPtr) {}
};

/// Reads the arguments in order; a read past the end, or of another kind
/// than the next argument, fails.
class HOST_API DescArgList : public DescArgs {
 public:
  DescArgList(std::initializer_list<DescArg> args) : args_(args) {}
  explicit DescArgList(std::vector<DescArg> args) : args_(std::move(args)) {}

  bool NextInt(int& v) override;
  bool NextDouble(double& v) override;
  bool NextPtr(void*& v) override;

  /// How many arguments have been read.
  std::size_t Position() const { return next_; }

 private:
  const DescArg* Take(DescArg::Kind kind);
  std::vector<DescArg> args_;
  std::size_t next_ = 0;
};

}  // namespace hostrt
