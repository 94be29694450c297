// The preview: sphere and tile, lit by one key light over a checker.
#include "tools/lib/bake/preview.h"

#include <algorithm>
#include <cmath>

namespace grazel {
namespace {

constexpr double kPi = 3.14159265358979323846;

/// The two square panels of the picture, in pixels.
struct Layout {
  double size;                         ///< side of each panel
  double sphereX, tileX;               ///< left edges
  double top;                          ///< top edge of both
  double radius;                       ///< of the sphere
  double tileLeft, tileTop, tileSide;  ///< the tile within its panel
  double cell;                         ///< side of a background checker cell
};

Layout MakeLayout(int width, int height) {
  Layout l;
  const int half = width / 2;
  l.size = std::min(half, height);
  l.sphereX = (half - l.size) / 2;
  l.tileX = half + (width - half - l.size) / 2;
  l.top = (height - l.size) / 2;
  l.radius = 0.42 * l.size;
  const double margin = 0.08 * l.size;
  l.tileLeft = l.tileX + margin;
  l.tileTop = l.top + margin;
  l.tileSide = l.size - 2 * margin;
  l.cell = std::max(1.0, l.size / 12);
  return l;
}

/// The material editor's checker behind the sample: two greys, in linear light.
Color Background(double x, double y, double cell) {
  const long i = static_cast<long>(std::floor(x / cell)) + static_cast<long>(std::floor(y / cell));
  const float g = (i & 1) ? 0.16f : 0.05f;
  return Color(g, g, g);
}

/// The key light and the half vector towards the viewer (+z).
struct Light {
  Point3 toLight = Normalize(Point3(-0.45f, 0.55f, 0.7f));
  Point3 half = Normalize(toLight + Point3(0.0f, 0.0f, 1.0f));
};

Color Shade(const Light& light, const AColor& diffuse, Point3 normal) {
  const float lambert = std::max(0.0f, DotProd(normal, light.toLight));
  const float highlight = 0.25f * std::pow(std::max(0.0f, DotProd(normal, light.half)), 48.0f);
  const float k = 0.08f + 0.92f * lambert;
  return Color(diffuse.r * k + highlight, diffuse.g * k + highlight, diffuse.b * k + highlight);
}

/// Colour and perturbation of the map at the context's point, shaded with
/// the surface normal perturbed by the bump.
Color ShadeMap(Texmap& map, ShadeContext& sc, const Light& light, Point3 normal, float a) {
  const AColor diffuse = map.EvalColor(sc);
  const Point3 p = map.EvalNormalPerturb(sc);
  return Shade(light, diffuse, Normalize(normal - p * a));
}

}  // namespace

void RenderPreview(const GrazelMap& source, const PreviewSettings& settings, int width, int height,
                   int threads, Image& image, const BakeProgress* progress, const BakeStop* stop) {
  image.Resize(width, height, 3);
  const Layout l = MakeLayout(width, height);
  const Light light;
  const int n = settings.samples;
  const double stratum = 1.0 / std::sqrt(static_cast<double>(n));  // a sample's side, in pixels
  const float a = settings.bumpAmount;
  Texmap& map = source.texmap();

  const PixelRect all{0, 0, width, height};
  const auto shadeTile = [&](const PixelRect& rect, hostrt::SampleContext& sc) {
    for (int y = rect.y0; y < rect.y1; ++y) {
      for (int x = rect.x0; x < rect.x1; ++x) {
        Color sum(0.0f, 0.0f, 0.0f);
        for (int k = 0; k < n; ++k) {
          double ox, oy;
          SampleOffset(k, n, ox, oy);
          const double px = x + ox, py = y + oy;
          Color c = Background(px, py, l.cell);

          // The sphere, in its own units: x right, y up, z towards the viewer.
          const double sx = (px - (l.sphereX + l.size / 2)) / l.radius;
          const double sy = ((l.top + l.size / 2) - py) / l.radius;
          const double r2 = sx * sx + sy * sy;
          const double tx = (px - l.tileLeft) / l.tileSide, ty = (py - l.tileTop) / l.tileSide;
          if (r2 < 1.0) {
            const double sz = std::sqrt(1.0 - r2);
            const double phi = std::atan2(sx, sz), theta = std::asin(sy);
            const double rho = std::sqrt(sx * sx + sz * sz);  // cos(theta)
            // The footprint of one sample: d(phi) and d(theta) per step of
            // the screen, at most the whole tile.
            const double h = stratum / l.radius;
            const double zc = std::max(sz, 1e-3), rc = std::max(rho, 1e-3);
            const double dPhi = h / zc + std::fabs(sx * sy) * h / (zc * rc * rc);
            const double dTheta = h / rc;
            const float u = static_cast<float>(phi / (2 * kPi) + 0.5);
            const float v = static_cast<float>(theta / kPi + 0.5);
            const float du = static_cast<float>(std::min(1.0, dPhi / (2 * kPi)));
            const float dv = static_cast<float>(std::min(1.0, dTheta / kPi));
            const float sp = static_cast<float>(std::sin(phi)),
                        cp = static_cast<float>(std::cos(phi));
            const float st = static_cast<float>(sy), ct = static_cast<float>(rho);
            const Point3 p(static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(sz));
            sc.NewPoint();
            sc.SetUVW(1, Point3(u, v, 0.0f), Point3(du, dv, 0.0f));
            sc.SetBumpBasis(1, Point3(cp, 0.0f, -sp), Point3(-st * sp, ct, -st * cp));
            sc.SetPoint(p, p, Point3(0.0f, 0.0f, -1.0f));
            c = ShadeMap(map, sc, light, p, a);
          } else if (tx >= 0.0 && tx < 1.0 && ty >= 0.0 && ty < 1.0) {
            const float d = static_cast<float>(stratum / l.tileSide);
            SetTileContext(sc, static_cast<float>(tx), static_cast<float>(1.0 - ty), d, d);
            c = ShadeMap(map, sc, light, Point3(0.0f, 0.0f, 1.0f), a);
          }
          sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
        float* out = image.Pixel(x, y);
        out[0] = sum.r / static_cast<float>(n);
        out[1] = sum.g / static_cast<float>(n);
        out[2] = sum.b / static_cast<float>(n);
      }
    }
  };
  ForEachTile(all, threads, progress, shadeTile, stop);
}

}  // namespace grazel
