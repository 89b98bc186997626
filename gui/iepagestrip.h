// The wizard's page strip: every page added so far as a thumbnail, in document order, for the user
// to look at and arrange before the document is written. Pages are held finished (their encoded
// data spooled to temporary files), so the strip costs memory only for its previews. Turning,
// removing, moving, interleaving and reversing act on the selected pages and can be undone.
#pragma once

#include <QImage>
#include <QListWidget>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "image/iebitmap.h"
#include "io/iepage.h"
#include "io/iepagelist.h"

class QAction;

namespace quirelle::gui {

class PageStrip : public QListWidget {
    Q_OBJECT
public:
    // The longest side of a page's preview (the large view shows it when the page is selected).
    static constexpr int kPreviewSide = 300;

    explicit PageStrip(const QString& objectName, QWidget* parent = nullptr);
    ~PageStrip() override;

    // A preview of an image for the strip and the large view: at most kPreviewSide pixels a side.
    static QImage MakePreview(const QImage& image);
    // The same of a page's buffer, sampled without converting all of it.
    static QImage MakePreview(TIEBitmap& bitmap);

    // Adds a finished page at the end, selected alone. Its encoded data is moved out of memory
    // first; when that fails the error is raised and nothing is added.
    void AddPage(FinishedPage page, const QImage& preview);
    int PageCount() const { return static_cast<int>(state_.size()); }
    // The pages in the strip's order, each turned as the user turned it.
    std::vector<FinishedPage> Pages() const;
    // Forgets every page and the history of changes.
    void ClearPages();

    // The preview of the page at a row, turned as the page is.
    QImage Preview(int row) const;
    // The id of the page at a row (0 when there is none): a page keeps its id wherever it moves.
    PageId IdAt(int row) const;
    // The quarter turns (clockwise, 0 to 3) the user gave the page at a row.
    int32_t Turns(int row) const;
    // The rows of the selected pages, in order.
    std::vector<int> SelectedRows() const;
    // Selects these rows (the first one becomes the current one).
    void SelectRows(const std::vector<int>& rows);

    // The changes, each one step of the history. With nothing selected they do nothing, except
    // Interleave two-sided and Reverse, which act on every page unless two or more are selected.
    void TurnSelected(int32_t quarterTurns);
    void RemoveSelected();
    void MoveSelected(int delta);
    // Moves the selected pages before the page at row (PageCount(): to the end).
    void MoveSelectedBefore(int row);
    void InterleaveTwoSided();
    void Reverse();
    bool CanUndo() const { return now_ > 0; }
    bool CanRedo() const { return now_ + 1 < history_.size(); }
    void Undo();
    void Redo();

    // The actions behind the buttons, with their tooltips and shortcuts (active while the strip is
    // visible, wherever the focus is in its window).
    QAction* actTurnLeft = nullptr;
    QAction* actTurnRight = nullptr;
    QAction* actTurn180 = nullptr;
    QAction* actRemove = nullptr;
    QAction* actMoveUp = nullptr;
    QAction* actMoveDown = nullptr;
    QAction* actUndo = nullptr;
    QAction* actRedo = nullptr;
    QAction* actInterleave = nullptr;
    QAction* actReverse = nullptr;
    std::vector<QAction*> Actions() const;

signals:
    // The page to show large changed (row -1: none), or its turn did.
    void ShownPageChanged(int row);
    // The pages, their order or their turns changed.
    void PagesChanged();

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    struct Entry {
        PageId Id = 0;
        int32_t Turns = 0;
    };
    struct Step {
        std::vector<Entry> Pages;
        std::set<PageId> Selected;  // the selection while this step was the current one
    };
    struct Held {
        FinishedPage Page;
        QImage Preview;
    };

    // Makes a new step of the history (dropping what could be redone) and shows it.
    void Apply(std::vector<Entry> next, const std::set<PageId>& select);
    void Show(const Step& step);
    std::set<PageId> SelectedIds() const;
    QIcon IconFor(const Entry& entry) const;
    void UpdateActions();
    int DropRow(const QPoint& position) const;

    std::map<PageId, Held> held_;
    std::vector<Entry> state_;
    std::vector<Step> history_;
    size_t now_ = 0;
    PageId nextId_ = 1;
    bool showing_ = false;
};

}  // namespace quirelle::gui
