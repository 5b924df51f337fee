// Lanczos resampling for the sample picture and the help pages.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/widgets_137.h"

namespace picori {
namespace {

// Kernel radius, in source pixels when enlarging and in target pixels when shrinking.
constexpr double kLobes = 3.0;

double sinc(double x) {
    // Without this case the centre of the kernel would be 0 / 0, a NaN that spreads to every
    // weight of the position.
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos(double x) { return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// For every output position, the first source index and the normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // `stride` per output position
    int stride = 0;
};

// Shrinking 400 to 100 gives scale 4, support 12 and stride 25. Position 50 has its centre at 202
// and reads sources 190 to 213; position 0 has its centre at 2 and, cut at the border, reads 0 to
// 13.
Taps make_taps(int src, int dst) {
    Taps t;
    const double scale = double(src) / dst;
    const double stretch = std::max(1.0, scale);  // widen the kernel when shrinking
    const double support = kLobes * stretch;
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(dst);
    t.count.resize(dst);
    t.weights.assign(size_t(dst) * t.stride, 0.f);
    for (int i = 0; i < dst; ++i) {
        // The half puts both grids on pixel centres; without it the picture would shift.
        const double centre = (i + 0.5) * scale;
        int lo = std::max(0, int(std::floor(centre - support)));
        int hi = std::min(src, int(std::ceil(centre + support)));
        // Keeps the weights inside this position's own `stride` slots, so they cannot spill into
        // the next one's.
        if (hi - lo > t.stride) hi = lo + t.stride;
        double sum = 0;
        float* w = &t.weights[size_t(i) * t.stride];
        for (int j = lo; j < hi; ++j) {
            const double v = lanczos((j + 0.5 - centre) / stretch);
            w[j - lo] = float(v);
            sum += v;
        }
        // Weights that sum to 1 keep a flat colour unchanged, also at the borders where part of
        // the kernel is cut off.
        if (sum != 0) {
            for (int j = 0; j < hi - lo; ++j) w[j] = float(w[j] / sum);
        }
        t.first[i] = lo;
        t.count[i] = hi - lo;
    }
    return t;
}

}  // namespace

// A null image or an empty size gives a null image. An equal size skips the resampling, but the
// result is still in the premultiplied format.
QImage lanczos_scale(const QImage& image, QSize size) {
    if (image.isNull() || size.width() <= 0 || size.height() <= 0) return {};
    // Premultiplied channels let transparent pixels weigh nothing, so their hidden colour does not
    // bleed into the edges.
    const QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (src.size() == size) return src;
    const int sw = src.width(), sh = src.height(), dw = size.width(), dh = size.height();

    // Horizontal pass into a float buffer of dw × sh, then the vertical pass.
    const Taps tx = make_taps(sw, dw);
    // Floats keep the negative and fractional values of the first pass; rounding happens once, at
    // the end. The size_t cast comes first so that the product is not computed in int.
    std::vector<float> mid(size_t(dw) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        float* out = &mid[size_t(y) * dw * 4];
        for (int x = 0; x < dw; ++x) {
            const float* w = &tx.weights[size_t(x) * tx.stride];
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = 0; k < tx.count[x]; ++k) {
                const QRgb p = line[tx.first[x] + k];
                a += w[k] * qAlpha(p);
                r += w[k] * qRed(p);
                g += w[k] * qGreen(p);
                b += w[k] * qBlue(p);
            }
            out[x * 4 + 0] = a;
            out[x * 4 + 1] = r;
            out[x * 4 + 2] = g;
            out[x * 4 + 3] = b;
        }
    }
    const Taps ty = make_taps(sh, dh);
    QImage dst(size, QImage::Format_ARGB32_Premultiplied);
    auto clamp = [](float v, int hi) { return std::clamp(int(std::lround(v)), 0, hi); };
    // One output row of sums, four floats per pixel in the order alpha, red, green, blue. Adding
    // whole rows reads `mid` in memory order.
    std::vector<float> acc(size_t(dw) * 4);
    for (int y = 0; y < dh; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* w = &ty.weights[size_t(y) * ty.stride];
        for (int k = 0; k < ty.count[y]; ++k) {
            const float* row = &mid[size_t(ty.first[y] + k) * dw * 4];
            const float wk = w[k];
            for (int i = 0; i < dw * 4; ++i) acc[i] += wk * row[i];
        }
        QRgb* out = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < dw; ++x) {
            // Ringing can push a channel past its alpha; premultiplied colour must not exceed it.
            const int a = clamp(acc[x * 4], 255);
            out[x] = qRgba(clamp(acc[x * 4 + 1], a), clamp(acc[x * 4 + 2], a),
                           clamp(acc[x * 4 + 3], a), a);
        }
    }
    return dst;
}

}  // namespace picori
