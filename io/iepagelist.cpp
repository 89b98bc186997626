#include "io/iepagelist.h"

#include <algorithm>
#include <utility>

namespace quirelle {

PageOrder SelectedInOrder(const PageOrder& order, const std::set<PageId>& selected) {
    PageOrder out;
    for (PageId id : order)
        if (selected.count(id) != 0) out.push_back(id);
    return out;
}

PageOrder MoveSelection(const PageOrder& order, const std::set<PageId>& selected, int delta) {
    PageOrder out = order;
    if (delta == 0 || out.size() < 2) return out;
    auto isSelected = [&](size_t i) { return selected.count(out[i]) != 0; };
    if (delta < 0) {
        // A selected page swaps with the unselected page before it; a run shifts as a whole, since
        // its first page swaps first and the rest follow into the freed places.
        for (size_t i = 1; i < out.size(); ++i)
            if (isSelected(i) && !isSelected(i - 1)) std::swap(out[i], out[i - 1]);
    } else {
        for (size_t i = out.size() - 1; i-- > 0;)
            if (isSelected(i) && !isSelected(i + 1)) std::swap(out[i], out[i + 1]);
    }
    return out;
}

PageOrder MoveSelectionBefore(const PageOrder& order, const std::set<PageId>& selected, size_t before) {
    const PageOrder moving = SelectedInOrder(order, selected);
    PageOrder out;
    size_t insertAt = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == before) insertAt = out.size();
        if (selected.count(order[i]) == 0) out.push_back(order[i]);
    }
    if (before >= order.size()) insertAt = out.size();
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), moving.begin(), moving.end());
    return out;
}

PageOrder InterleaveTwoSided(const PageOrder& pages) {
    const size_t fronts = (pages.size() + 1) / 2;
    PageOrder out;
    out.reserve(pages.size());
    for (size_t sheet = 0; sheet < fronts; ++sheet) {
        out.push_back(pages[sheet]);
        // The backs came out last sheet first: sheet 1's back is the stack's last page.
        const size_t back = pages.size() - 1 - sheet;
        if (back >= fronts) out.push_back(pages[back]);
    }
    return out;
}

PageOrder Reversed(const PageOrder& pages) { return PageOrder(pages.rbegin(), pages.rend()); }

}  // namespace quirelle
