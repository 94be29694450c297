// The stand-in's shading context: the colour cache of the current shading point
// and the per-channel coordinates that the renderer (or a test) fills.
#include "standin/core/sample_context.h"

namespace hostrt {
namespace {

/// Whether `channel` is one of the channels the context keeps.
bool Kept(int channel) { return channel >= 0 && channel < SampleContext::kMaxChannels; }

}  // namespace

// The cache is a short array searched from the start: a shading point sees a
// handful of maps, so a linear scan over at most kCacheSize entries beats any
// hashing, and it never allocates. NewPoint empties it by its count alone.
BOOL SampleContext::GetCache(Texmap* map, AColor& c) {
  for (int i = 0; i < cacheCount_; ++i) {
    if (cache_[i].map == map) {
      c = cache_[i].c;
      return TRUE;
    }
  }
  return FALSE;
}

void SampleContext::PutCache(Texmap* map, const AColor& c) {
  for (int i = 0; i < cacheCount_; ++i) {
    if (cache_[i].map == map) {
      cache_[i].c = c;
      return;
    }
  }
  // A full cache keeps what it holds: the extra map is evaluated again if it
  // is asked again at this point, which costs time but never changes a result.
  if (cacheCount_ < kCacheSize) cache_[cacheCount_++] = CacheEntry{map, c};
}

Point3 SampleContext::UVW(int channel) { return Kept(channel) ? uvw_[channel] : Point3(0, 0, 0); }

Point3 SampleContext::DUVW(int channel) { return Kept(channel) ? duvw_[channel] : Point3(0, 0, 0); }

void SampleContext::DPdUVW(Point3 dP[3], int channel) {
  for (int i = 0; i < 3; ++i) dP[i] = Kept(channel) ? dp_[channel][i] : Point3(0, 0, 0);
}

void SampleContext::SetUVW(int channel, Point3 uvw, Point3 duvw) {
  if (!Kept(channel)) return;
  uvw_[channel] = uvw;
  duvw_[channel] = duvw;
}

void SampleContext::SetBumpBasis(int channel, Point3 dPdu, Point3 dPdv, Point3 dPdw) {
  if (!Kept(channel)) return;
  dp_[channel][0] = dPdu;
  dp_[channel][1] = dPdv;
  dp_[channel][2] = dPdw;
}

}  // namespace hostrt
