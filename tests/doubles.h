// Recording test doubles of the host's shading side: a shading context, a UV
// generator and sub-maps that log every call into one shared log and answer
// chosen values, so that tests can pin call orders and the calls that must
// not happen.
#pragma once

#include <string>
#include <vector>

#include "host/texmap.h"
#include "standin/core/sample_context.h"

using CallLog = std::vector<std::string>;

inline std::string Fmt(const char* name, float a, float b) {
  return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

/// A shading context that logs its G-buffer and cache calls.
class RecordingShadeContext : public hostrt::SampleContext {
 public:
  explicit RecordingShadeContext(CallLog* log) : log_(log) {}
  void SetGBufferID(int gbid) override {
    log_->push_back("SetGBufferID(" + std::to_string(gbid) + ")");
    SampleContext::SetGBufferID(gbid);
  }
  BOOL GetCache(Texmap* map, AColor& c) override {
    log_->push_back("GetCache");
    seenBeforeGet = c;
    return SampleContext::GetCache(map, c);
  }
  void PutCache(Texmap* map, const AColor& c) override {
    log_->push_back("PutCache");
    put = c;
    SampleContext::PutCache(map, c);
  }
  AColor seenBeforeGet{-1, -1, -1, -1};  ///< the colour handed to GetCache
  AColor put{-1, -1, -1, -1};            ///< the colour handed to PutCache

 private:
  CallLog* log_;
};

/// A sub-map answering a chosen colour, mono value and perturbation.
class FakeTexmap : public Texmap {
 public:
  FakeTexmap(CallLog* log, std::string name, AColor c, float mono, Point3 perturb)
      : log_(log), name_(std::move(name)), color_(c), mono_(mono), perturb_(perturb) {}
  AColor EvalColor(ShadeContext&) override {
    log_->push_back(name_ + ".EvalColor");
    return color_;
  }
  float EvalMono(ShadeContext&) override {
    log_->push_back(name_ + ".EvalMono");
    return mono_;
  }
  Point3 EvalNormalPerturb(ShadeContext&) override {
    log_->push_back(name_ + ".EvalNormalPerturb");
    return perturb_;
  }
  void Update(TimeValue, Interval&) override { log_->push_back(name_ + ".Update"); }
  void Reset() override {}
  Interval Validity(TimeValue) override { return FOREVER; }
  ParamDlg* CreateParamDlg(HWND, IMtlParams*) override { return nullptr; }

 private:
  CallLog* log_;
  std::string name_;
  AColor color_;
  float mono_;
  Point3 perturb_;
};

/// A UV generator with a fixed UV point, bump basis and derivative. Its
/// EvalUVMap samples at the UV point (filtered when asked); EvalDeriv
/// samples the mono entries once and answers the chosen derivative.
class FakeUVGen : public UVGen {
 public:
  explicit FakeUVGen(CallLog* log) : log_(log) {}
  Point2 uv{0.5f, 0.5f}, duv{0.001f, 0.001f};
  Point3 dPdu{1, 0, 0}, dPdv{0, 1, 0};
  Point2 deriv{0.0f, 0.0f};

  AColor EvalUVMap(ShadeContext& sc, MapSampler* samp, BOOL filter) override {
    log_->push_back(std::string("EvalUVMap(") + (filter ? "filter" : "nofilter") + ")");
    return filter ? samp->SampleFilter(sc, uv.x, uv.y, duv.x, duv.y) : samp->Sample(sc, uv.x, uv.y);
  }
  float EvalUVMapMono(ShadeContext& sc, MapSampler* samp, BOOL filter) override {
    log_->push_back("EvalUVMapMono");
    return filter ? samp->SampleMonoFilter(sc, uv.x, uv.y, duv.x, duv.y)
                  : samp->SampleMono(sc, uv.x, uv.y);
  }
  Point2 EvalDeriv(ShadeContext& sc, MapSampler* samp, BOOL filter) override {
    log_->push_back(std::string("EvalDeriv(") + (filter ? "filter" : "nofilter") + ")");
    (void)samp->SampleMonoFilter(sc, uv.x, uv.y, duv.x, duv.y);
    return deriv;
  }
  void GetUV(ShadeContext&, Point2& outUV, Point2& outDUV) override {
    log_->push_back("GetUV");
    outUV = uv;
    outDUV = duv;
  }
  void GetBumpDP(ShadeContext&, Point3& outU, Point3& outV) override {
    log_->push_back("GetBumpDP");
    outU = dPdu;
    outV = dPdv;
  }
  void GetUVTransform(Matrix3& m) override { m.IdentityMatrix(); }
  int GetTextureTiling() override { return U_WRAP | V_WRAP; }
  int GetUVWSource() override { return UVWSRC_EXPLICIT; }
  int GetMapChannel() override { return 1; }
  void Update(TimeValue, Interval&) override { log_->push_back("uvgen.Update"); }
  void Reset() override { log_->push_back("uvgen.Reset"); }
  Interval Validity(TimeValue) override { return FOREVER; }
  ParamDlg* CreateParamDlg(HWND, IMtlParams*) override { return nullptr; }

 private:
  CallLog* log_;
};
