// The order of a document's pages while the user arranges them before the document is written.
// Pages are known by their ids; every rearrangement is a pure function from one order (and the
// pages it acts on) to the next, so a page list can keep both orders for undo and redo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace quirelle {

// A page's id in a page list: unique for the life of the list, never reused.
using PageId = uint64_t;
using PageOrder = std::vector<PageId>;

// The pages of selected that are in order, in order's sequence.
PageOrder SelectedInOrder(const PageOrder& order, const std::set<PageId>& selected);

// Each selected page one place towards the start (delta -1) or the end (+1): a run of selected
// pages moves as one, and pages that already stand at that end stay where they are.
PageOrder MoveSelection(const PageOrder& order, const std::set<PageId>& selected, int delta);

// The selected pages, in their present sequence, placed before the page at index `before` of
// order (order.size(): at the end); the other pages keep their sequence.
PageOrder MoveSelectionBefore(const PageOrder& order, const std::set<PageId>& selected, std::size_t before);

// A stack scanned with a one-sided feeder used twice, the fronts first and then the backs (which
// come out last page first), in sheet order: front 1, back 1, front 2, back 2, ... With an odd
// number of pages the last sheet has no back. pages is the stack in the order scanned.
PageOrder InterleaveTwoSided(const PageOrder& pages);

// The pages last to first.
PageOrder Reversed(const PageOrder& pages);

// Applies a rearrangement to the selected pages alone: they are taken out in order's sequence,
// rearranged, and put back in the places they held; the other pages do not move. With fewer than
// two pages selected it applies to the whole order.
template <typename Rearrangement>
PageOrder RearrangeSelection(const PageOrder& order, const std::set<PageId>& selected, Rearrangement rearrange) {
    PageOrder chosen = SelectedInOrder(order, selected);
    if (chosen.size() < 2) return rearrange(order);
    const PageOrder rearranged = rearrange(chosen);
    PageOrder out = order;
    std::size_t next = 0;
    for (PageId& id : out)
        if (selected.count(id) != 0) id = rearranged.at(next++);
    return out;
}

}  // namespace quirelle
