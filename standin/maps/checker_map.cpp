// The checkerboard map: its board, exactly box-filtered, and its lifecycle
// around the UV generator it owns.
#include "standin/maps/checker_map.h"

#include <cmath>
#include <new>

#include "standin/modules/module_loader.h"

namespace {

class CheckerMapClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL) override { return static_cast<Animatable*>(new (std::nothrow) CheckerMap()); }
  const MCHAR* ClassName() override { return L"Checker"; }
  const MCHAR* NonLocalizedClassName() override { return L"Checker"; }
  const MCHAR* InternalName() override { return L"Checker"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return CheckerMap::kClassID; }
  const MCHAR* Category() override { return TEXMAP_CAT_2D; }
};

CheckerMapClassDesc checkerDesc;
hostrt::BuiltinClass checkerBuiltin(&checkerDesc);

#ifdef _WIN32
// GCC exports the inline constants of an exported class only from a library
// that takes their address itself; programs that bind one to a reference
// import it.
[[gnu::used]] const void* const exportedConstants[] = {&CheckerMap::kClassID,
                                                       &CheckerMap::kDefaultDivisions};
#endif

/// The square wave of one axis: +1 on [0, 1), -1 on [1, 2), period 2.
float Square(float x) { return x - 2.0f * std::floor(x * 0.5f) < 1.0f ? 1.0f : -1.0f; }

/// Its integral from 0: the triangle wave x on [0, 1], 2 - x on [1, 2].
float SquareIntegral(float x) {
  const float t = x - 2.0f * std::floor(x * 0.5f);
  return t <= 1.0f ? t : 2.0f - t;
}

/// The square wave's mean over [x - w/2, x + w/2]; its value at x when the
/// interval is empty or too narrow to have two distinct ends.
float SquareMean(float x, float w) {
  const float lo = x - 0.5f * w;
  const float hi = x + 0.5f * w;
  if (!(hi > lo)) return Square(x);
  return (SquareIntegral(hi) - SquareIntegral(lo)) / (hi - lo);
}

}  // namespace

ClassDesc2* GetCheckerMapDesc() { return &checkerDesc; }

CheckerMap::CheckerMap() = default;

void CheckerMap::SetColors(Color c1, Color c2) {
  color1_ = c1;
  color2_ = c2;
}

void CheckerMap::SetDivisions(int n) { divisions_ = n < 1 ? 1 : n; }

void CheckerMap::GetClassName(MSTR& s, bool) const { s = L"Checker"; }

ReferenceTarget* CheckerMap::Clone(RemapDir& remap) {
  auto* copy = new (std::nothrow) CheckerMap();
  if (!copy) return nullptr;
  copy->color1_ = color1_;
  copy->color2_ = color2_;
  copy->divisions_ = divisions_;
  FinishClone(copy, remap);
  return copy;
}

void CheckerMap::Reset() {
  color1_ = Color(0.0f, 0.0f, 0.0f);
  color2_ = Color(1.0f, 1.0f, 1.0f);
  divisions_ = kDefaultDivisions;
  UVMappedMap::Reset();
}

AColor CheckerMap::Board(float u, float v, float du, float dv) const {
  // In cell units the board is the product of two square waves: +1 where
  // i + j is even (Color1), -1 where it is odd. The product of the two means
  // is the mean of the product over the box, so Color1 covers (1 + m) / 2.
  const float n = static_cast<float>(divisions_);
  const float m = SquareMean(u * n, du * n) * SquareMean(v * n, dv * n);
  const float w1 = 0.5f + 0.5f * m;
  const float w2 = 1.0f - w1;
  return AColor(color1_.r * w1 + color2_.r * w2, color1_.g * w1 + color2_.g * w2,
                color1_.b * w1 + color2_.b * w2, 1.0f);
}

Point3 CheckerMap::EvalNormalPerturb(ShadeContext&) { return Point3(0.0f, 0.0f, 0.0f); }
