// Telling a blank page from its mark cells: specks and punch holes left out.
#include "recognise/cleanupparts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quirelle::cleanup {

namespace {

// A group of touching mark cells: its bounding box in cell columns and rows, and the sum of dark
// pixels of its cells.
struct Component {
    int32_t Left, Top, Right, Bottom;  // cells, inclusive
    int64_t Dark;
};

// Groups the cells that hold marks into 8-connected components.
std::vector<Component> MarkComponents(const MarkCells& c) {
    // Two-pass labelling with union-find: the first pass gives each dark cell a label and merges
    // labels that touch, the second collects each root's box and dark count.
    const int32_t cols = c.Columns, rows = c.Rows;
    std::vector<int32_t> label(static_cast<size_t>(cols) * rows, -1);
    std::vector<int32_t> parent;
    // Path halving: each visited entry is pointed at its grandparent while the root is sought.
    auto find = [&](int32_t i) {
        while (parent[static_cast<size_t>(i)] != i) {
            parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
            i = parent[static_cast<size_t>(i)];
        }
        return i;
    };
    auto unite = [&](int32_t a, int32_t b) {
        a = find(a);
        b = find(b);
        // The smaller index stays as root, so a root is always the earliest label of its group.
        if (a != b) parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
    };
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const size_t i = static_cast<size_t>(y) * cols + x;
            if (!c.Dark[i]) continue;
            int32_t mine = -1;
            // Left, upper-left, up and upper-right are the neighbours already visited in scan
            // order; together with later cells looking back, they give 8-connectivity in one pass.
            const int32_t neighbours[4][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
            for (const auto& n : neighbours) {
                const int32_t nx = x + n[0], ny = y + n[1];
                if (nx < 0 || ny < 0 || nx >= cols) continue;
                const int32_t l = label[static_cast<size_t>(ny) * cols + nx];
                if (l < 0) continue;
                if (mine < 0)
                    mine = l;
                else
                    unite(mine, l);
            }
            if (mine < 0) {
                mine = static_cast<int32_t>(parent.size());
                parent.push_back(mine);
            }
            label[i] = mine;
        }
    // Maps each root to its component, numbered in the scan order of the component's first cell.
    std::vector<int32_t> index(parent.size(), -1);
    std::vector<Component> out;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const size_t i = static_cast<size_t>(y) * cols + x;
            if (label[i] < 0) continue;
            const int32_t root = find(label[i]);
            int32_t& k = index[static_cast<size_t>(root)];
            if (k < 0) {
                k = static_cast<int32_t>(out.size());
                out.push_back({x, y, x, y, 0});
            }
            Component& comp = out[static_cast<size_t>(k)];
            comp.Left = std::min(comp.Left, x);
            comp.Right = std::max(comp.Right, x);
            comp.Top = std::min(comp.Top, y);
            comp.Bottom = std::max(comp.Bottom, y);
            comp.Dark += c.Dark[i];
        }
    return out;
}

}  // namespace

BlankVerdict BlankOfCells(const MarkCells& c, int32_t width, int32_t height, double dpi, const BlankOptions& options) {
    BlankVerdict verdict;
    // Area in pixels of the page inside its margins, the base of the coverage percentage.
    const int64_t area = static_cast<int64_t>(c.Right - c.Left) * (c.Bottom - c.Top);
    // An empty inner area is judged blank without counting.
    if (area <= 0) {
        verdict.Blank = true;
        return verdict;
    }
    const double limit = options.CoveragePercent / 100.0 * static_cast<double>(area);
    int64_t marks = c.Total;
    // Specks and punch holes only ever lower the count: a page already under the limit needs no
    // closer look.
    if (static_cast<double>(marks) >= limit) {
        const double pxPerMm = dpi / kMmPerInch;
        // Components within 25 mm of a page edge may be punch holes.
        const double edgeReach = 25 * pxPerMm;
        for (const Component& comp : MarkComponents(c)) {
            const int32_t cw = comp.Right - comp.Left + 1, ch = comp.Bottom - comp.Top + 1;
            // A speck fits in 3 x 3 cells.
            const bool speck = cw <= 3 && ch <= 3;
            // A punch hole: a round dark disc of 4 to 9 mm near an edge of the page.
            const double wMm = cw * c.Cell / pxPerMm, hMm = ch * c.Cell / pxPerMm;
            const double fill = static_cast<double>(comp.Dark) / (static_cast<double>(cw) * ch * c.Cell * c.Cell);
            // Centre in page pixels: cells 0 to 1 of 4 px lie 4 px past c.Left.
            const double midX = c.Left + (comp.Left + comp.Right + 1) * c.Cell / 2.0;
            const double midY = c.Top + (comp.Top + comp.Bottom + 1) * c.Cell / 2.0;
            const bool nearEdge =
                midX < edgeReach || midY < edgeReach || width - midX < edgeReach || height - midY < edgeReach;
            // The side ratio of 0.7 to 1.43 asks for a roughly square box; a full disc fills pi/4,
            // about 0.785, of its box, inside the 0.55 to 0.92 band.
            const bool hole = wMm >= 4 && wMm <= 9.5 && hMm >= 4 && hMm <= 9.5 && wMm / hMm > 0.7 && wMm / hMm < 1.43 &&
                              fill > 0.55 && fill < 0.92 && nearEdge;
            if (speck || hole) marks -= comp.Dark;
        }
    }
    // Coverage is a percentage of the inner area, taken after specks and holes are removed.
    verdict.Coverage = 100.0 * static_cast<double>(marks) / static_cast<double>(area);
    verdict.Blank = static_cast<double>(marks) < limit;
    return verdict;
}

}  // namespace quirelle::cleanup
