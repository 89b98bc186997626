/*
 * PageStrip holds each page's data and preview once in held_ under an id, and keeps the visible
 * order as a vector of entries, each an id plus extra quarter turns, in state_. Every edit builds
 * a new entry vector and passes it to Apply, which records it with the selection as one Step in
 * history_ and calls Show to bring the list items in line. Undo and Redo move now_ along history_
 * and show the step found there. Removing a page keeps its data in held_, so an undo can bring it
 * back; only ClearPages drops it. showing_ is set while items are changed in code, so the list's
 * own signals do not reach the handlers in the middle of a change.
 */
#include "gui/iepagestrip.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QTransform>
#include <algorithm>

#include "params/iepagefit.h"

namespace quirelle::gui {

namespace {

// The grid cell adds 16 pixels of width and 24 of height to this side, leaving room for the page
// number under each icon.
constexpr int kIconSide = 84;
// What a drag within the list carries.
const QString kItemsFormat = QStringLiteral("application/x-qabstractitemmodeldatalist");

QImage Turned(const QImage& image, int32_t turns) {
    // Turns are reduced by QuarterTurnsOf first, and zero returns the image untouched. Qt's y axis
    // points down, so a positive rotation turns the image clockwise on screen, 90 degrees per
    // quarter turn.
    const int32_t t = QuarterTurnsOf(turns);
    if (t == 0 || image.isNull()) return image;
    return image.transformed(QTransform().rotate(90.0 * t));
}

}  // namespace

PageStrip::PageStrip(const QString& objectName, QWidget* parent) : QListWidget(parent) {
    setObjectName(objectName);
    setViewMode(QListView::IconMode);
    setFlow(QListView::TopToBottom);
    setWrapping(false);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setIconSize(QSize(kIconSide, kIconSide));
    setGridSize(QSize(kIconSide + 16, kIconSide + 24));
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setToolTip(tr("The pages of the document, in order: drag a page to move it"));
    // History starts as one empty step with now_ at 0, so history_.at(now_) is always valid and
    // undo stops at the empty strip.
    history_.push_back({});

    // Each action lists its shortcut in its tooltip and fires anywhere in the window. Adding it to
    // the widget makes it part of the strip's action list.
    auto make = [this](QAction*& action, const QString& name, const QString& text, const QString& tip,
                       const QKeySequence& key, auto handler) {
        action = new QAction(text, this);
        action->setObjectName(name);
        action->setToolTip(tip + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) + QStringLiteral(")"));
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, handler);
        addAction(action);
    };
    // The sign gives the direction: -1 turns left, 1 turns right and 2 turns the page over.
    make(actTurnLeft, QStringLiteral("actTurnLeft"), tr("Turn left"), tr("Turn the selected pages 90 degrees left"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), [this] { TurnSelected(-1); });
    make(actTurnRight, QStringLiteral("actTurnRight"), tr("Turn right"), tr("Turn the selected pages 90 degrees right"),
         QKeySequence(Qt::CTRL | Qt::Key_R), [this] { TurnSelected(1); });
    make(actTurn180, QStringLiteral("actTurn180"), tr("Turn over"), tr("Turn the selected pages upside down"),
         QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R), [this] { TurnSelected(2); });
    make(actRemove, QStringLiteral("actRemove"), tr("Remove"), tr("Remove the selected pages"),
         QKeySequence(Qt::Key_Delete), [this] { RemoveSelected(); });
    make(actMoveUp, QStringLiteral("actMoveUp"), tr("Move up"), tr("Move the selected pages one place earlier"),
         QKeySequence(Qt::ALT | Qt::Key_Up), [this] { MoveSelected(-1); });
    make(actMoveDown, QStringLiteral("actMoveDown"), tr("Move down"), tr("Move the selected pages one place later"),
         QKeySequence(Qt::ALT | Qt::Key_Down), [this] { MoveSelected(1); });
    make(actUndo, QStringLiteral("actUndo"), tr("Undo"), tr("Undo the last change to the pages"),
         QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { Undo(); });
    make(actRedo, QStringLiteral("actRedo"), tr("Redo"), tr("Redo the change just undone"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { Redo(); });
    make(actInterleave, QStringLiteral("actInterleave"), tr("Interleave two-sided"),
         tr("Put a stack scanned fronts first, then backs last to first, in sheet order"),
         QKeySequence(Qt::CTRL | Qt::Key_I), [this] { InterleaveTwoSided(); });
    make(actReverse, QStringLiteral("actReverse"), tr("Reverse"), tr("Put the pages in reverse order"),
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), [this] { Reverse(); });

    // While Show is running these signals are ignored, and Show emits ShownPageChanged once at its
    // end instead.
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!showing_) emit ShownPageChanged(row);
    });
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        if (!showing_) UpdateActions();
    });
    UpdateActions();
}

PageStrip::~PageStrip() = default;

std::vector<QAction*> PageStrip::Actions() const {
    return {actTurnLeft, actTurnRight, actTurn180, actRemove,     actMoveUp,
            actMoveDown, actUndo,      actRedo,    actInterleave, actReverse};
}

// An image more than twice the preview side on either axis is first cut down fast to at most twice
// the side, then smoothed to at most the side. An image between one and two times the side gets
// only the smooth step. A smaller one keeps its size and only changes format.
QImage PageStrip::MakePreview(const QImage& image) {
    if (image.isNull()) return image;
    QImage preview = image;
    // A page of thousands of pixels is first sampled down to twice the preview's size (cheap, and
    // the smooth step after it still averages every preview pixel from several samples).
    if (preview.width() > 2 * kPreviewSide || preview.height() > 2 * kPreviewSide)
        preview = preview.scaled(2 * kPreviewSide, 2 * kPreviewSide, Qt::KeepAspectRatio, Qt::FastTransformation);
    if (preview.width() > kPreviewSide || preview.height() > kPreviewSide)
        preview = preview.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Three bytes a pixel: previews of hundreds of pages stay small.
    return preview.convertToFormat(QImage::Format_RGB888);
}

// boundedTo stops a small page from being enlarged. A page wider than twice the preview side is
// sampled on a grid that fits twice the side, keeping its shape. A 100 x 50 page keeps a 100 x 50
// grid and is sampled once per pixel.
QImage PageStrip::MakePreview(TIEBitmap& bitmap) {
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    if (w <= 0 || h <= 0) return QImage();
    // Samples on a grid twice the preview's size (every pixel of a small image), then the smooth
    // step: a page of millions of pixels costs a few hundred thousand samples.
    const QSize grid =
        QSize(w, h).boundedTo(QSize(w, h).scaled(2 * kPreviewSide, 2 * kPreviewSide, Qt::KeepAspectRatio));
    const int32_t gw = std::max(1, grid.width()), gh = std::max(1, grid.height());
    QImage sampled(gw, gh, QImage::Format_RGB888);
    if (sampled.isNull()) return sampled;
    const PixelFormatCode format = bitmap.Format();
    for (int32_t gy = 0; gy < gh; ++gy) {
        // The row at the middle of each grid cell is sampled, and the product is done in 64 bits
        // so large pages do not overflow. With h = 3000 and gh = 300, row 0 samples y = 5 and row
        // 299 samples y = 2995.
        const int32_t y = static_cast<int32_t>((static_cast<int64_t>(gy) * h + h / 2) / gh);
        const uint8_t* row = bitmap.RowAddress(std::min(y, h - 1));
        uint8_t* out = sampled.scanLine(gy);
        for (int32_t gx = 0; gx < gw; ++gx) {
            const int32_t x = std::min(w - 1, static_cast<int32_t>((static_cast<int64_t>(gx) * w + w / 2) / gw));
            // A row that RowAddress does not give stays white.
            uint8_t r = 255, g = 255, b = 255;
            if (row && format == ie24RGB) {
                b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
            } else if (row && format == ie1g) {
                r = g = b = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            } else if (row) {
                const BgrColor c = bitmap.PixelAsBgr(x, std::min(y, h - 1));
                r = c.r, g = c.g, b = c.b;
            }
            // Format_RGB888 stores red, green, blue in that order, the reverse of the buffer's
            // 24-bit rows.
            out[3 * gx] = r, out[3 * gx + 1] = g, out[3 * gx + 2] = b;
        }
    }
    // The QImage overload does the final smooth step and the conversion to three bytes a pixel.
    return MakePreview(sampled);
}

// Ids come from nextId_, which ClearPages does not reset, so an id is never reused. The new page
// is appended and selected as a single undo step.
void PageStrip::AddPage(FinishedPage page, const QImage& preview) {
    SpoolPageData(page);
    const PageId id = nextId_++;
    held_[id] = Held{std::move(page), preview};
    std::vector<Entry> next = state_;
    next.push_back({id, 0});
    Apply(std::move(next), {id});
}

// Each page's own QuarterTurns is added to its entry's turns and reduced. held_.at requires every
// entry's id to be present in held_.
std::vector<FinishedPage> PageStrip::Pages() const {
    std::vector<FinishedPage> pages;
    pages.reserve(state_.size());
    for (const Entry& entry : state_) {
        FinishedPage page = held_.at(entry.Id).Page;
        page.QuarterTurns = QuarterTurnsOf(page.QuarterTurns + entry.Turns);
        pages.push_back(std::move(page));
    }
    return pages;
}

void PageStrip::ClearPages() {
    // Wrapping clear() in showing_ stops the handlers from emitting a page change for each item
    // removed. The two signals below are then sent once.
    showing_ = true;
    clear();
    showing_ = false;
    state_.clear();
    held_.clear();
    // Resetting history to one empty step leaves nothing to undo or redo.
    history_.assign(1, Step{});
    now_ = 0;
    UpdateActions();
    emit PagesChanged();
    emit ShownPageChanged(-1);
}

// An out-of-range row gives a null image, and the preview is turned by the entry's turns.
QImage PageStrip::Preview(int row) const {
    if (row < 0 || row >= PageCount()) return QImage();
    const Entry& entry = state_.at(static_cast<size_t>(row));
    return Turned(held_.at(entry.Id).Preview, entry.Turns);
}

// An out-of-range row gives 0.
PageId PageStrip::IdAt(int row) const {
    if (row < 0 || row >= PageCount()) return 0;
    return state_.at(static_cast<size_t>(row)).Id;
}

int32_t PageStrip::Turns(int row) const {
    if (row < 0 || row >= PageCount()) return 0;
    return QuarterTurnsOf(state_.at(static_cast<size_t>(row)).Turns);
}

// Rows are returned in ascending order, which RemoveSelected relies on when it uses the first one.
std::vector<int> PageStrip::SelectedRows() const {
    std::vector<int> rows;
    for (int row = 0; row < count(); ++row)
        if (item(row)->isSelected()) rows.push_back(row);
    return rows;
}

void PageStrip::SelectRows(const std::vector<int>& rows) {
    std::set<PageId> ids;
    for (int row : rows)
        if (row >= 0 && row < PageCount()) ids.insert(state_.at(static_cast<size_t>(row)).Id);
    // The same pages are shown with a new selection, and no history step is added.
    Step step{state_, ids};
    Show(step);
}

std::set<PageId> PageStrip::SelectedIds() const {
    std::set<PageId> ids;
    for (int row : SelectedRows()) ids.insert(state_.at(static_cast<size_t>(row)).Id);
    return ids;
}

void PageStrip::TurnSelected(int32_t quarterTurns) {
    const std::set<PageId> selected = SelectedIds();
    if (selected.empty()) return;
    std::vector<Entry> next = state_;
    for (Entry& entry : next)
        if (selected.count(entry.Id) != 0) entry.Turns = QuarterTurnsOf(entry.Turns + quarterTurns);
    Apply(std::move(next), selected);
}

void PageStrip::RemoveSelected() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return;
    const std::set<PageId> selected = SelectedIds();
    std::vector<Entry> next;
    for (const Entry& entry : state_)
        if (selected.count(entry.Id) == 0) next.push_back(entry);
    // The page after the removed ones (or the last) becomes the selected one.
    std::set<PageId> select;
    // With pages A B C D E and B and D selected (rows 1 and 3), next is A C E and row 1 selects C.
    // Removing rows 2 and 3 of four leaves two pages, and min(2, 1) selects the last one.
    if (!next.empty()) select.insert(next.at(std::min<size_t>(static_cast<size_t>(rows.front()), next.size() - 1)).Id);
    Apply(std::move(next), select);
}

namespace {

// The entries in the sequence of order.
template <typename Entries>
Entries Reordered(const Entries& entries, const PageOrder& order) {
    // Each id in order is looked up by a linear search, and an id with no entry is skipped.
    Entries out;
    out.reserve(entries.size());
    for (PageId id : order)
        for (const auto& entry : entries)
            if (entry.Id == id) {
                out.push_back(entry);
                break;
            }
    return out;
}

}  // namespace

void PageStrip::MoveSelected(int delta) {
    const std::set<PageId> selected = SelectedIds();
    if (selected.empty()) return;
    PageOrder order;
    for (const Entry& entry : state_) order.push_back(entry.Id);
    const PageOrder moved = MoveSelection(order, selected, delta);
    // A move that changes nothing, such as moving the first page up, adds no history step.
    if (moved == order) return;
    Apply(Reordered(state_, moved), selected);
}

void PageStrip::MoveSelectedBefore(int row) {
    const std::set<PageId> selected = SelectedIds();
    if (selected.empty()) return;
    PageOrder order;
    for (const Entry& entry : state_) order.push_back(entry.Id);
    // The row is clamped to the range 0 to PageCount, where PageCount means after the last page.
    const PageOrder moved = MoveSelectionBefore(order, selected, static_cast<size_t>(std::clamp(row, 0, PageCount())));
    if (moved == order) return;
    Apply(Reordered(state_, moved), selected);
}

void PageStrip::InterleaveTwoSided() {
    if (PageCount() < 2) return;
    PageOrder order;
    for (const Entry& entry : state_) order.push_back(entry.Id);
    const std::set<PageId> selected = SelectedIds();
    const PageOrder next =
        RearrangeSelection(order, selected, [](const PageOrder& p) { return quirelle::InterleaveTwoSided(p); });
    // An unchanged result adds no history step.
    if (next == order) return;
    Apply(Reordered(state_, next), selected);
}

void PageStrip::Reverse() {
    if (PageCount() < 2) return;
    PageOrder order;
    for (const Entry& entry : state_) order.push_back(entry.Id);
    const std::set<PageId> selected = SelectedIds();
    const PageOrder next = RearrangeSelection(order, selected, [](const PageOrder& p) { return Reversed(p); });
    Apply(Reordered(state_, next), selected);
}

void PageStrip::Undo() {
    if (!CanUndo()) return;
    // The selection current when a step is left is saved into that step, so coming back to it
    // restores the same selection.
    history_.at(now_).Selected = SelectedIds();
    --now_;
    Show(history_.at(now_));
    emit PagesChanged();
}

void PageStrip::Redo() {
    if (!CanRedo()) return;
    history_.at(now_).Selected = SelectedIds();
    ++now_;
    Show(history_.at(now_));
    emit PagesChanged();
}

void PageStrip::Apply(std::vector<Entry> next, const std::set<PageId>& select) {
    // The selection the change was made on comes back with an undo.
    history_.at(now_).Selected = SelectedIds();
    // Any redo steps past now_ are dropped. For example, with history S0 S1 S2 and now_ at 1 after
    // one undo, applying S3 gives S0 S1 S3 with now_ at 2.
    history_.resize(now_ + 1);
    history_.push_back(Step{std::move(next), select});
    ++now_;
    Show(history_.at(now_));
    emit PagesChanged();
}

QIcon PageStrip::IconFor(const Entry& entry) const {
    // A square icon with the page drawn in the middle, so that every item has the same shape.
    const QImage preview = Turned(held_.at(entry.Id).Preview, entry.Turns);
    QImage icon(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    if (!preview.isNull()) {
        const QImage small =
            preview.scaled(kIconSide - 4, kIconSide - 4, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter p(&icon);
        // The page is centred in the square. A translucent shadow sits 2 pixels down and right,
        // and a one-pixel frame is drawn just inside the page's edge.
        const QPoint at((kIconSide - small.width()) / 2, (kIconSide - small.height()) / 2);
        p.fillRect(QRect(at + QPoint(2, 2), small.size()), QColor(20, 40, 70, 50));
        p.drawImage(at, small);
        p.setPen(QColor(120, 140, 160));
        p.drawRect(QRect(at, small.size()).adjusted(0, 0, -1, -1));
    }
    return QIcon(QPixmap::fromImage(icon));
}

void PageStrip::Show(const Step& step) {
    // Items are made again only for pages whose place or turn changed.
    const std::vector<Entry> before = state_;
    state_ = step.Pages;
    showing_ = true;
    while (count() > PageCount()) delete takeItem(count() - 1);
    for (int row = 0; row < PageCount(); ++row) {
        const Entry& entry = state_.at(static_cast<size_t>(row));
        QListWidgetItem* it = row < count() ? item(row) : nullptr;
        // An item keeps its icon only if the same page with the same turn was at that row before.
        // Moving row 2 up therefore remakes the icons of rows 1 and 2 only.
        const bool same = it && static_cast<size_t>(row) < before.size() &&
                          before.at(static_cast<size_t>(row)).Id == entry.Id &&
                          before.at(static_cast<size_t>(row)).Turns == entry.Turns;
        if (!it) {
            it = new QListWidgetItem;
            it->setTextAlignment(Qt::AlignHCenter);
            it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
            addItem(it);
        }
        if (!same) it->setIcon(IconFor(entry));
        // Text and tooltip are set on every row, because numbers shift whenever pages move.
        it->setText(QString::number(row + 1));
        it->setToolTip(
            tr("Page %1").arg(row + 1) +
            (entry.Turns ? tr(", turned %1 degrees right").arg(90 * QuarterTurnsOf(entry.Turns)) : QString()));
    }
    // The selection, with its first page as the current one (shown large).
    clearSelection();
    int first = -1;
    for (int row = 0; row < PageCount(); ++row)
        if (step.Selected.count(state_.at(static_cast<size_t>(row)).Id) != 0) {
            if (first < 0) first = row;
        }
    // The first selected row becomes current with NoUpdate, so the selection is untouched, and
    // each selected row is then selected on its own.
    if (first >= 0) setCurrentRow(first, QItemSelectionModel::NoUpdate);
    for (int row = 0; row < PageCount(); ++row)
        if (step.Selected.count(state_.at(static_cast<size_t>(row)).Id) != 0) item(row)->setSelected(true);
    if (first >= 0) scrollToItem(item(first));
    showing_ = false;
    UpdateActions();
    // ShownPageChanged is emitted once, with the first selected row, or the current row when
    // nothing is selected (possibly -1).
    emit ShownPageChanged(first >= 0 ? first : currentRow());
}

void PageStrip::UpdateActions() {
    // The six editing actions need a selection, undo and redo follow the history, and interleave
    // and reverse need at least two pages.
    const bool any = !selectedItems().isEmpty();
    for (QAction* action : {actTurnLeft, actTurnRight, actTurn180, actRemove, actMoveUp, actMoveDown})
        if (action) action->setEnabled(any);
    if (actUndo) actUndo->setEnabled(CanUndo());
    if (actRedo) actRedo->setEnabled(CanRedo());
    if (actInterleave) actInterleave->setEnabled(PageCount() >= 2);
    if (actReverse) actReverse->setEnabled(PageCount() >= 2);
}

QModelIndex PageStrip::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    // One column of pages: left and right go to the page before and after, as up and down do.
    if (cursorAction == MoveLeft) cursorAction = MoveUp;
    if (cursorAction == MoveRight) cursorAction = MoveDown;
    // The other cursor actions pass through unchanged.
    return QListWidget::moveCursor(cursorAction, modifiers);
}

int PageStrip::DropRow(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        // Above the first page or below the last.
        if (count() > 0 && position.y() < visualItemRect(item(0)).top()) return 0;
        return PageCount();
    }
    const QRect rect = visualRect(index);
    // The upper half of an item means before that page, and the lower half means after it. A drop
    // low on row 3 gives row 4.
    return position.y() < rect.center().y() ? index.row() : index.row() + 1;
}

void PageStrip::dragEnterEvent(QDragEnterEvent* event) {
    // Pages dragged within the strip move; anything else (files) is for the window.
    if ((event->source() == this || event->source() == nullptr) && event->mimeData()->hasFormat(kItemsFormat) &&
        !event->mimeData()->hasUrls()) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    event->ignore();
}

void PageStrip::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(kItemsFormat) && !event->mimeData()->hasUrls()) {
        QListWidget::dragMoveEvent(event);
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    event->ignore();
}

void PageStrip::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasFormat(kItemsFormat) || event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // The strip moves the pages itself (one step of the history); the view must not move or
    // remove items on its own, so the drop is taken as a copy of nothing.
    const int row = DropRow(event->position().toPoint());
    // A MoveAction would let the list remove the dragged items itself, so the drop is accepted as
    // a copy. setState(NoState) ends the view's drag state, and the move is then made on the
    // current selection.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setState(NoState);
    viewport()->update();
    MoveSelectedBefore(row);
}

}  // namespace quirelle::gui
