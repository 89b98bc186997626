// The dialog of a scanner source: paper source (flatbed, feeder, both sides), mode, resolution,
// brightness and contrast where the device has them, and the scan area, as a paper size with its
// orientation or as four edges in millimetres, drawn on a quick preview of the flatbed where it
// can be moved and drawn anew. The paper source and the mode are set on the device as soon as they
// are chosen, so the limits of everything else follow them; the rest is set when the user presses
// Scan. The dialog never blocks the caller: the source manager hears of the user's choice through
// a callback.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "twaindsm/sourcedialog.h"

namespace {

using Device = const QuirelleSaneOptions*;

const SANE_Option_Descriptor* Descriptor(Device h, SANE_Int i) {
    return h->descriptor(h->device, i);
}

SANE_Status ControlOption(Device h, SANE_Int i, SANE_Action action, void* value, SANE_Int* info) {
    return h->control(h->device, i, action, value, info);
}

// Indexing starts at 1 because SANE's option 0 holds the option count, and the walk ends at the
// first null descriptor. Inactive options are skipped, so an option the current mode disables
// returns -1 and its control is hidden.
int OptionIndex(Device h, const char* name) {
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = Descriptor(h, i);
        if (!d) return -1;
        if (d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) return i;
    }
}

QString GetString(Device h, int i) {
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    // The buffer is one byte longer than the option and zero-filled, so the text stays terminated
    // even when the device fills all of its bytes.
    std::vector<char> value(static_cast<size_t>(std::max(d->size, 1)) + 1, 0);
    ControlOption(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
    return QString::fromUtf8(value.data());
}

double GetNumber(Device h, int i) {
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    // The buffer holds every word of a vector option, and at least one word, but only the first
    // word is returned. Fixed-point values are unfixed to a double.
    std::vector<SANE_Word> value(
        static_cast<size_t>(std::max<SANE_Int>(d->size, sizeof(SANE_Word))) / sizeof(SANE_Word), 0);
    ControlOption(h, i, SANE_ACTION_GET_VALUE, value.data(), nullptr);
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(value[0]) : value[0];
}

void SetString(Device h, const char* name, const QString& text) {
    const int i = OptionIndex(h, name);
    if (i < 0) return;
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    if (!SANE_OPTION_IS_SETTABLE(d->cap)) return;
    const QByteArray bytes = text.toUtf8();
    // The buffer is as long as the option or the text plus its terminator, whichever is larger.
    // The zero fill terminates the text and pads the rest of the option.
    std::vector<char> value(static_cast<size_t>(std::max<SANE_Int>(d->size, static_cast<SANE_Int>(bytes.size()) + 1)),
                            0);
    std::memcpy(value.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
    ControlOption(h, i, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

void SetNumber(Device h, const char* name, double number) {
    const int i = OptionIndex(h, name);
    if (i < 0) return;
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    if (!SANE_OPTION_IS_SETTABLE(d->cap) || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED)) return;
    // Every word of a vector option gets the same value. Integer options are rounded, so 12.6
    // becomes 13, and non-numeric or unsettable options are left untouched.
    std::vector<SANE_Word> value(
        static_cast<size_t>(std::max<SANE_Int>(d->size, sizeof(SANE_Word))) / sizeof(SANE_Word),
        d->type == SANE_TYPE_FIXED ? SANE_FIX(number) : static_cast<SANE_Word>(std::lround(number)));
    ControlOption(h, i, SANE_ACTION_SET_VALUE, value.data(), nullptr);
}

// The numbers an option allows: {min, max, step} for a range (step 0: any), or its list.
struct Allowed {
    bool range = false;
    double min = 0, max = 0, step = 0;
    std::vector<double> list;
};

Allowed AllowedNumbers(Device h, int i) {
    Allowed a;
    const SANE_Option_Descriptor* d = Descriptor(h, i);
    auto value = [&](SANE_Word w) { return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w); };
    if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
        a.range = true;
        a.min = value(d->constraint.range->min);
        a.max = value(d->constraint.range->max);
        a.step = value(d->constraint.range->quant);
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        // Word list entry 0 is the count, and the values follow from index 1.
        for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) a.list.push_back(value(d->constraint.word_list[k]));
        if (!a.list.empty()) {
            a.min = *std::min_element(a.list.begin(), a.list.end());
            a.max = *std::max_element(a.list.begin(), a.list.end());
        }
    } else {
        a.range = true;
        a.min = -1e6;
        a.max = 1e6;
    }
    return a;
}

bool Contains(const QString& text, const char* part) {
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
}

// What a paper source does, for its name in the list.
QString SourceLabel(const QString& sane) {
    // Duplex is tested first, so a name such as "ADF Duplex" reads as both sides and not as the
    // one-sided feeder. Names that match nothing are shown unchanged.
    if (Contains(sane, "duplex")) return QObject::tr("Document feeder, both sides");
    if (Contains(sane, "adf") || Contains(sane, "feeder") || Contains(sane, "automatic document"))
        return QObject::tr("Document feeder");
    if (Contains(sane, "flatbed")) return QObject::tr("Flatbed");
    return sane;
}

struct Paper {
    const char* name;
    double width, height;  // millimetres, portrait
};
constexpr Paper kPapers[] = {{"A4", 210, 297}, {"A5", 148, 210}, {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6}};

// The preview of the flatbed with the scan area on it; the area can be moved (drag inside it) or
// drawn anew (drag elsewhere). Coordinates are millimetres of the device's whole area.
class PreviewArea : public QWidget {
public:
    explicit PreviewArea(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("preview"));
        setMinimumSize(180, 240);
        setCursor(Qt::CrossCursor);
    }
    void SetExtent(double widthMm, double heightMm) {
        // At least 1 mm on each side, so Scale never divides by zero.
        extent_ = QSizeF(std::max(widthMm, 1.0), std::max(heightMm, 1.0));
        update();
    }
    // The image is drawn from the page's top-left at its own size in millimetres. A preview of
    // part of the bed covers only that part of the page.
    void SetImage(const QImage& image, double widthMm, double heightMm) {
        image_ = image;
        imageMm_ = QSizeF(widthMm, heightMm);
        update();
    }
    void SetArea(const QRectF& mm) {
        area_ = mm;
        update();
    }
    // Called on every drag step with the new area in millimetres. It is not called for SetArea.
    std::function<void(const QRectF&)> changed;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        const QRectF page = Page();
        p.fillRect(page, Qt::white);
        if (!image_.isNull()) {
            const QRectF shown(page.topLeft(), QSizeF(imageMm_.width() * Scale(), imageMm_.height() * Scale()));
            p.drawImage(shown, image_);
        }
        p.setPen(QPen(palette().dark().color(), 1));
        p.drawRect(page);
        const QRectF a = ToWidget(area_);
        p.fillRect(a, QColor(40, 120, 220, 40));
        p.setPen(QPen(QColor(40, 120, 220), 2));
        p.drawRect(a);
    }
    void mousePressEvent(QMouseEvent* e) override {
        const QPointF mm = ToMm(e->position());
        // A press inside the area moves it, and a press anywhere else starts a new one there.
        // start_ keeps the area at the press, so each move is an offset from the press point and
        // does not add up across steps.
        moving_ = area_.contains(mm);
        origin_ = mm;
        start_ = area_;
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!(e->buttons() & Qt::LeftButton)) return;
        const QPointF mm = ToMm(e->position());
        QRectF a;
        if (moving_) {
            a = start_.translated(mm - origin_);
            // A moved area keeps its size and is pushed back inside the extent. A drawn one is
            // normalized, so dragging up or left works too, and its corners are already clamped by
            // ToMm.
            a.moveLeft(std::clamp(a.left(), 0.0, extent_.width() - a.width()));
            a.moveTop(std::clamp(a.top(), 0.0, extent_.height() - a.height()));
        } else {
            a = QRectF(origin_, mm).normalized();
        }
        area_ = a;
        update();
        if (changed) changed(area_);
    }

private:
    double Scale() const {
        // Pixels per millimetre, fitting the whole extent inside a 1-pixel border on each side.
        // For example, 180×240 pixels and 215.9×297 mm give min(178/215.9, 238/297), about 0.80.
        return std::min((width() - 2) / extent_.width(), (height() - 2) / extent_.height());
    }
    QRectF Page() const { return QRectF(1, 1, extent_.width() * Scale(), extent_.height() * Scale()); }
    QRectF ToWidget(const QRectF& mm) const {
        return QRectF(1 + mm.left() * Scale(), 1 + mm.top() * Scale(), mm.width() * Scale(), mm.height() * Scale());
    }
    QPointF ToMm(const QPointF& at) const {
        // The inverse of ToWidget, clamped so points outside the page land on its edge.
        return QPointF(std::clamp((at.x() - 1) / Scale(), 0.0, extent_.width()),
                       std::clamp((at.y() - 1) / Scale(), 0.0, extent_.height()));
    }

    // The extent in use until Refresh reads the device's own.
    QSizeF extent_{215.9, 297};
    QImage image_;
    QSizeF imageMm_;
    QRectF area_;
    bool moving_ = false;
    QPointF origin_;
    QRectF start_;
};

class SourceDialog : public QDialog {
public:
    SourceDialog(QWidget* parent, Device handle, const QString& title, bool settingsOnly, QuirelleSourceDialogDone done,
                 void* context)
        : QDialog(parent), handle_(handle), done_(done), context_(context) {
        setObjectName(QStringLiteral("QuirelleSourceDialog"));
        setWindowTitle(title);
        auto* columns = new QHBoxLayout(this);
        auto* left = new QVBoxLayout;
        columns->addLayout(left);
        auto* form = form_ = new QFormLayout;
        left->addLayout(form);

        source_ = Combo(QStringLiteral("source"));
        form->addRow(tr("Paper source:"), source_);
        mode_ = Combo(QStringLiteral("mode"));
        form->addRow(tr("Mode:"), mode_);
        resolution_ = Combo(QStringLiteral("resolution"));
        form->addRow(tr("Resolution (dpi):"), resolution_);
        brightness_ = Spin(QStringLiteral("brightness"));
        form->addRow(tr("Brightness:"), brightness_);
        contrast_ = Spin(QStringLiteral("contrast"));
        form->addRow(tr("Contrast:"), contrast_);
        paper_ = Combo(QStringLiteral("paper"));
        form->addRow(tr("Paper size:"), paper_);
        orientation_ = Combo(QStringLiteral("orientation"));
        orientation_->addItem(tr("Portrait"));
        orientation_->addItem(tr("Landscape"));
        form->addRow(tr("Orientation:"), orientation_);
        const char* area[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        const QString areaLabels[4] = {tr("Left (mm):"), tr("Top (mm):"), tr("Right (mm):"), tr("Bottom (mm):")};
        for (int k = 0; k < 4; ++k) {
            area_[k] = new QDoubleSpinBox(this);
            area_[k]->setObjectName(QString::fromLatin1(area[k]));
            area_[k]->setDecimals(1);
            // Without keyboard tracking, valueChanged fires when an edit is finished rather than
            // at each keystroke, so partly typed numbers do not redraw the area or change the
            // paper.
            area_[k]->setKeyboardTracking(false);
            form->addRow(areaLabels[k], area_[k]);
        }

        auto* right = new QVBoxLayout;
        columns->addLayout(right);
        preview_ = new PreviewArea(this);
        right->addWidget(preview_, 1);
        previewButton_ = new QPushButton(tr("Preview"), this);
        previewButton_->setObjectName(QStringLiteral("Preview"));
        previewButton_->setToolTip(tr("A quick look at the flatbed, to place the scan area on it"));
        right->addWidget(previewButton_, 0, Qt::AlignRight);
        previewNote_ = new QLabel(this);
        previewNote_->setObjectName(QStringLiteral("previewNote"));
        previewNote_->setWordWrap(true);
        right->addWidget(previewNote_);

        auto* buttons = new QDialogButtonBox(this);
        QPushButton* scan = buttons->addButton(settingsOnly ? tr("OK") : tr("Scan"), QDialogButtonBox::AcceptRole);
        scan->setObjectName(QStringLiteral("Scan"));
        scan->setDefault(true);
        QPushButton* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
        cancel->setObjectName(QStringLiteral("Cancel"));
        left->addStretch(1);
        left->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        // Scan, OK, Cancel, Escape and closing all end in finished, so Finish is the single place
        // where the choice is applied and reported.
        connect(this, &QDialog::finished, this, [this](int result) { Finish(result == QDialog::Accepted); });

        Refresh();
        // The source and the mode go to the device at once and everything is read back, because
        // they can change the resolutions, the area limits and which options are active.
        connect(source_, &QComboBox::activated, this, [this] {
            SetString(handle_, SANE_NAME_SCAN_SOURCE, source_->currentData().toString());
            Refresh();
        });
        connect(mode_, &QComboBox::activated, this, [this] {
            SetString(handle_, SANE_NAME_SCAN_MODE, mode_->currentText());
            Refresh();
        });
        connect(paper_, &QComboBox::activated, this, [this] { ApplyPaper(); });
        connect(orientation_, &QComboBox::activated, this, [this] { ApplyPaper(); });
        for (QDoubleSpinBox* box : area_)
            connect(box, &QDoubleSpinBox::valueChanged, this, [this] {
                if (!updating_) AreaEdited();
            });
        // The area comes from the preview, which already shows it, so SetAreaBoxes is told not to
        // push it back.
        preview_->changed = [this](const QRectF& mm) { SetAreaBoxes(mm, true); };
        connect(previewButton_, &QPushButton::clicked, this, [this] { RunPreview(); });
        previewButton_->setVisible(handle_->preview != nullptr);
    }

    // Ends the dialog without telling the source manager (it is closing the source).
    void Dismiss() {
        // With done_ cleared, a Finish that still runs makes no callback. The source manager,
        // which asked for the close, is not told of a choice.
        done_ = nullptr;
        hide();
        deleteLater();
    }

private:
    QComboBox* Combo(const QString& object) {
        auto* box = new QComboBox(this);
        box->setObjectName(object);
        return box;
    }
    QSpinBox* Spin(const QString& object) {
        auto* box = new QSpinBox(this);
        box->setObjectName(object);
        return box;
    }

    // Reads every control's choices, limits and value from the device, hiding what it lacks.
    void Refresh() {
        // updating_ keeps the box updates below from each calling AreaEdited. AreaEdited is called
        // once at the end instead, after the paper list is rebuilt.
        updating_ = true;
        FillStrings(source_, SANE_NAME_SCAN_SOURCE, true);
        FillStrings(mode_, SANE_NAME_SCAN_MODE, false);
        FillResolution();
        FillSpin(brightness_, SANE_NAME_BRIGHTNESS);
        FillSpin(contrast_, SANE_NAME_CONTRAST);
        const char* area[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        bool hasArea = true;
        for (int k = 0; k < 4; ++k) {
            const int i = OptionIndex(handle_, area[k]);
            Show(area_[k], i >= 0);
            if (i < 0) {
                hasArea = false;
                continue;
            }
            const Allowed a = AllowedNumbers(handle_, i);
            area_[k]->setRange(a.min, a.max);
            area_[k]->setValue(GetNumber(handle_, i));
            area_[k]->setEnabled(SANE_OPTION_IS_SETTABLE(Descriptor(handle_, i)->cap));
            // Left and right (k = 0, 2) give the width, and top and bottom (k = 1, 3) give the
            // height. The bottom-right maximum is written last, so it is the one kept.
            extent_[k % 2] = a.max;
        }
        Show(paper_, hasArea);
        Show(orientation_, hasArea);
        preview_->setVisible(hasArea);
        previewButton_->setEnabled(hasArea && handle_->preview);
        preview_->SetExtent(extent_[0], extent_[1]);
        // The sizes that fit this source's area, and the whole area.
        paper_->clear();
        for (const Paper& p : kPapers) {
            // A size fits in either orientation within 0.5 mm. For example, A4 (210×297) fits an
            // extent of 215.9×297, while Legal's 355.6 exceeds 297.5 and is left out.
            const bool fits = std::min(p.width, p.height) <= std::min(extent_[0], extent_[1]) + 0.5 &&
                              std::max(p.width, p.height) <= std::max(extent_[0], extent_[1]) + 0.5;
            if (fits) paper_->addItem(QString::fromLatin1(p.name), QSizeF(p.width, p.height));
        }
        paper_->addItem(tr("Whole area"), QSizeF(extent_[0], extent_[1]));
        // Custom has an empty size and must stay the last item: MatchPaper falls back to it, and
        // ApplyPaper does nothing for it.
        paper_->addItem(tr("Custom"), QSizeF());
        updating_ = false;
        AreaEdited();
    }

    // A row of the form, with its label, is there only where the device has the option.
    void Show(QWidget* w, bool shown) { form_->setRowVisible(w, shown); }

    void FillStrings(QComboBox* box, const char* name, bool sources) {
        box->clear();
        const int i = OptionIndex(handle_, name);
        const SANE_Option_Descriptor* d = i < 0 ? nullptr : Descriptor(handle_, i);
        // Only string options constrained to a list can be shown as a choice, and any other kind
        // hides the row.
        const bool ok = d && d->type == SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_STRING_LIST;
        Show(box, ok);
        if (!ok) return;
        const QString current = GetString(handle_, i);
        for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) {
            const QString value = QString::fromUtf8(*s);
            // The item data keeps the raw SANE name that is sent back to the device. For sources,
            // the text is a readable label and the tooltip is the raw name.
            box->addItem(sources ? SourceLabel(value) : value, value);
            if (sources) box->setItemData(box->count() - 1, value, Qt::ToolTipRole);
            if (value == current) box->setCurrentIndex(box->count() - 1);
        }
        box->setEnabled(SANE_OPTION_IS_SETTABLE(d->cap));
    }

    void FillResolution() {
        resolution_->clear();
        // The shared resolution option is preferred. Otherwise the X resolution is shown, and
        // Apply sets Y to the same value.
        resolutionName_ = OptionIndex(handle_, SANE_NAME_SCAN_RESOLUTION) >= 0 ? SANE_NAME_SCAN_RESOLUTION
                                                                                : SANE_NAME_SCAN_X_RESOLUTION;
        const int i = OptionIndex(handle_, resolutionName_);
        Show(resolution_, i >= 0);
        if (i < 0) return;
        const Allowed a = AllowedNumbers(handle_, i);
        std::vector<double> values = a.list;
        if (a.range) {
            // The usual resolutions within the range, and the device's own limits.
            for (double v : {50.0, 75.0, 100.0, 150.0, 200.0, 300.0, 400.0, 600.0, 1200.0, 2400.0})
                if (v >= a.min && v <= a.max && (a.step <= 0 || std::fmod(v - a.min, a.step) < 1e-6)) values.push_back(v);
            values.push_back(a.min);
            values.push_back(a.max);
        }
        const double current = GetNumber(handle_, i);
        // The device's current value is added even when it is off the grid, so the list can select
        // it. Sorting and unique remove the duplicates this adds, and non-positive values are not
        // listed.
        values.push_back(current);
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        for (double v : values) {
            if (v <= 0) continue;
            resolution_->addItem(QString::number(v), v);
            if (v == current) resolution_->setCurrentIndex(resolution_->count() - 1);
        }
        resolution_->setEnabled(SANE_OPTION_IS_SETTABLE(Descriptor(handle_, i)->cap));
    }

    void FillSpin(QSpinBox* box, const char* name) {
        const int i = OptionIndex(handle_, name);
        Show(box, i >= 0);
        if (i < 0) return;
        const Allowed a = AllowedNumbers(handle_, i);
        // Floor and ceil keep fractional limits inside the integer spin box's range.
        box->setRange(static_cast<int>(std::floor(a.min)), static_cast<int>(std::ceil(a.max)));
        box->setValue(static_cast<int>(std::lround(GetNumber(handle_, i))));
        box->setEnabled(SANE_OPTION_IS_SETTABLE(Descriptor(handle_, i)->cap));
    }

    QRectF AreaFromBoxes() const {
        // Normalized, so edges typed the wrong way round still give a positive width and height.
        return QRectF(QPointF(area_[0]->value(), area_[1]->value()), QPointF(area_[2]->value(), area_[3]->value()))
            .normalized();
    }

    void SetAreaBoxes(const QRectF& mm, bool fromPreview) {
        // updating_ stops each of the four setValue calls from calling AreaEdited with a
        // half-updated area.
        updating_ = true;
        area_[0]->setValue(mm.left());
        area_[1]->setValue(mm.top());
        area_[2]->setValue(mm.right());
        area_[3]->setValue(mm.bottom());
        updating_ = false;
        if (!fromPreview) preview_->SetArea(AreaFromBoxes());
        MatchPaper();
    }

    // The area was typed or drawn: the paper size that has exactly this size, or Custom.
    void AreaEdited() {
        preview_->SetArea(AreaFromBoxes());
        MatchPaper();
    }

    void MatchPaper() {
        const QRectF a = AreaFromBoxes();
        updating_ = true;
        // Items other than Custom are checked in both orientations. A match needs the width and
        // height within 0.6 mm and the top-left corner at the origin. A later match overrides an
        // earlier one, and the whole-area item is checked too.
        int match = paper_->count() - 1;  // Custom
        for (int k = 0; k + 1 < paper_->count(); ++k) {
            const QSizeF size = paper_->itemData(k).toSizeF();
            for (int turn = 0; turn < 2; ++turn) {
                const double w = turn ? size.height() : size.width(), h = turn ? size.width() : size.height();
                if (std::abs(a.width() - w) < 0.6 && std::abs(a.height() - h) < 0.6 && a.left() < 0.6 &&
                    a.top() < 0.6) {
                    match = k;
                    // The orientation is only changed for non-square sizes. For example, an area
                    // of 297×210 at the origin matches A4 on the turned pass, with w > h, so
                    // Landscape is selected.
                    if (std::abs(w - h) > 0.6) orientation_->setCurrentIndex(w > h ? 1 : 0);
                }
            }
        }
        paper_->setCurrentIndex(match);
        updating_ = false;
    }

    // A chosen paper size: the area from the top-left corner, turned as the orientation says.
    void ApplyPaper() {
        const QSizeF size = paper_->currentData().toSizeF();
        if (size.isEmpty()) return;
        double w = size.width(), h = size.height();
        // The size is swapped when the chosen orientation disagrees with its shape. For example,
        // Letter (215.9×279.4) with Landscape becomes 279.4×215.9, which is then clipped to the
        // extent.
        if ((orientation_->currentIndex() == 1) != (w > h)) std::swap(w, h);
        SetAreaBoxes(QRectF(0, 0, std::min(w, extent_[0]), std::min(h, extent_[1])), false);
    }

    void RunPreview() {
        previewButton_->setEnabled(false);
        previewNote_->clear();
        // The device gets the settings chosen so far first, so its limits are those shown.
        SetString(handle_, SANE_NAME_SCAN_MODE, mode_->currentText());
        struct Result {
            QImage image;
            double width = 0, height = 0;
        } result;
        // QImage does not own the buffer it is built on, so copy() takes the pixels before the
        // callback returns. The result goes back through the context pointer to the stack object
        // above.
        auto image = [](void* context, const unsigned char* rgb, int w, int h, double widthMm, double heightMm) {
            auto& r = *static_cast<Result*>(context);
            r.image = QImage(rgb, w, h, w * 3, QImage::Format_RGB888).copy();
            r.width = widthMm;
            r.height = heightMm;
        };
        QPointer<SourceDialog> self(this);
        const SANE_Status st = handle_->preview(handle_->source, image, &result);
        // self turns null if the dialog was deleted while preview ran, and then no member may be
        // touched.
        if (!self) return;  // closed meanwhile
        previewButton_->setEnabled(true);
        if (st == SANE_STATUS_GOOD) {
            preview_->SetImage(result.image, result.width, result.height);
        } else if (st != SANE_STATUS_CANCELLED) {
            previewNote_->setText(tr("No preview: the scanner did not scan."));
        }
    }

    void Apply() {
        // The source first: it can change the extent of the scan area; the resolution last.
        if (!source_->isHidden()) SetString(handle_, SANE_NAME_SCAN_SOURCE, source_->currentData().toString());
        if (!mode_->isHidden()) SetString(handle_, SANE_NAME_SCAN_MODE, mode_->currentText());
        if (!brightness_->isHidden()) SetNumber(handle_, SANE_NAME_BRIGHTNESS, brightness_->value());
        if (!contrast_->isHidden()) SetNumber(handle_, SANE_NAME_CONTRAST, contrast_->value());
        const char* area[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        const QRectF a = AreaFromBoxes();
        const double edges[4] = {a.left(), a.top(), a.right(), a.bottom()};
        for (int k = 0; k < 4; ++k)
            if (!area_[k]->isHidden()) SetNumber(handle_, area[k], edges[k]);
        if (!resolution_->isHidden() && resolution_->currentIndex() >= 0) {
            const double dpi = resolution_->currentData().toDouble();
            SetNumber(handle_, resolutionName_, dpi);
            if (std::strcmp(resolutionName_, SANE_NAME_SCAN_X_RESOLUTION) == 0)
                SetNumber(handle_, SANE_NAME_SCAN_Y_RESOLUTION, dpi);
        }
    }

    void Finish(bool scan) {
        if (scan) Apply();
        // done_ is cleared before the callback, so it runs at most once even if the callback
        // closes the dialog through Dismiss.
        QuirelleSourceDialogDone done = done_;
        done_ = nullptr;
        if (done) done(context_, scan ? 1 : 0);
        deleteLater();
    }

    Device handle_;
    QuirelleSourceDialogDone done_;
    void* context_;
    QFormLayout* form_;
    QComboBox *source_, *mode_, *resolution_, *paper_, *orientation_;
    QSpinBox *brightness_, *contrast_;
    QDoubleSpinBox* area_[4] = {};
    PreviewArea* preview_;
    QPushButton* previewButton_;
    QLabel* previewNote_;
    // Always one of SANE's static option names, chosen in FillResolution.
    const char* resolutionName_ = SANE_NAME_SCAN_RESOLUTION;
    double extent_[2] = {215.9, 297};
    bool updating_ = false;
};

// The source's progress window while a scan runs: what is being scanned, how much of it, Cancel.
class ProgressWindow : public QDialog {
public:
    ProgressWindow(QWidget* parent, const QString& title, std::function<void()> cancel)
        : QDialog(parent), cancel_(std::move(cancel)) {
        setObjectName(QStringLiteral("QuirelleScanProgress"));
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        text_ = new QLabel(tr("Scanning"), this);
        text_->setObjectName(QStringLiteral("text"));
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("progress"));
        // A range of 0 to 0 shows a busy bar until a percentage is known.
        bar_->setRange(0, 0);
        button_ = new QPushButton(tr("Cancel"), this);
        button_->setObjectName(QStringLiteral("Cancel"));
        layout->addWidget(text_);
        layout->addWidget(bar_);
        layout->addWidget(button_, 0, Qt::AlignRight);
        connect(button_, &QPushButton::clicked, this, [this] { Cancel(); });
        setMinimumWidth(320);
    }
    void Show(const QString& text, int percent) {
        // After a cancel, the text stays "Cancelling..." and only the bar follows the status.
        if (!cancelled_) text_->setText(text);
        if (percent < 0) {
            bar_->setRange(0, 0);
        } else {
            bar_->setRange(0, 100);
            bar_->setValue(percent);
        }
    }

    // The wait is over: closing the window now cancels nothing.
    void Done() { done_ = true; }

protected:
    void reject() override {
        // Escape and the window's close button cancel too; the window stays, saying so, until the
        // scan has ended.
        if (!done_) {
            Cancel();
            return;
        }
        QDialog::reject();
    }

private:
    void Cancel() {
        // Cancels at most once, and not after the wait is over.
        if (cancelled_ || done_) return;
        cancelled_ = true;
        text_->setText(tr("Cancelling..."));
        button_->setEnabled(false);
        cancel_();
    }

    std::function<void()> cancel_;
    QLabel* text_;
    QProgressBar* bar_;
    QPushButton* button_;
    bool cancelled_ = false;
    bool done_ = false;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int QuirelleSourceWait(void* parent, const char* title, int showProgress,
                                                              int (*status)(void*, char*, int, int*),
                                                              void (*cancel)(void*), void* context) {
    // Without a QApplication no window can be shown, and -1 lets the caller wait some other way.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return -1;
    char text[256] = {0};
    int percent = -1;
    // The status is polled once before anything is shown: a non-zero answer means the scan has
    // ended, so a quick scan never opens a window.
    if (status(context, text, sizeof text, &percent)) return 0;
    QEventLoop loop;
    QPointer<ProgressWindow> window;
    if (showProgress) {
        // WA_DeleteOnClose deletes the window when it closes, and the QPointer then reads null,
        // which is why each use checks it.
        window = new ProgressWindow(static_cast<QWidget*>(parent), QString::fromUtf8(title),
                                    [cancel, context] { cancel(context); });
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        window->Show(QString::fromUtf8(text), percent);
        window->show();
    }
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        // The text is cleared before each poll, so a poll that writes no text shows an empty line
        // rather than the previous one.
        text[0] = 0;
        if (status(context, text, sizeof text, &percent)) {
            loop.quit();
            return;
        }
        if (window) window->Show(QString::fromUtf8(text), percent);
    });
    timer.start();
    // Without a window of its own the wait takes no user input: the application cannot be used
    // for something else half way through a scan.
    loop.exec(showProgress ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    timer.stop();
    if (window) {
        // Done comes first because closing a dialog goes through reject, which would otherwise
        // cancel and keep the window open.
        window->Done();
        window->close();
    }
    return 0;
}

__attribute__((visibility("default"))) void* QuirelleSourceDialogOpen(void* parent, const QuirelleSaneOptions* options,
                                                                      const char* title, int settingsOnly,
                                                                      QuirelleSourceDialogDone done, void* context) {
    // The dialog is returned as the handle for QuirelleSourceDialogClose. It is shown without
    // blocking, and the choice arrives through done.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !options) return nullptr;
    auto* dialog = new SourceDialog(static_cast<QWidget*>(parent), options, QString::fromUtf8(title),
                                    settingsOnly != 0, done, context);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->show();
    return dialog;
}

__attribute__((visibility("default"))) void QuirelleSourceDialogClose(void* dialog) {
    if (dialog) static_cast<SourceDialog*>(dialog)->Dismiss();
}

__attribute__((visibility("default"))) int QuirelleSourceSelect(void* parent, const char* const* names,
                                                                const char* const* titles, int count, int preselected) {
    // Without a QApplication, the first source is taken when there is any, and -1 is returned when
    // count is zero or less.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || count <= 0) return count > 0 ? 0 : -1;
    QStringList items;
    for (int i = 0; i < count; ++i)
        items << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(titles[i]), QString::fromUtf8(names[i]));
    bool ok = false;
    const QString chosen = QInputDialog::getItem(static_cast<QWidget*>(parent), QObject::tr("Select Source"),
                                                 QObject::tr("Sources:"), items, preselected, false, &ok);
    // The index comes from the chosen text, so two identical entries resolve to the first. A
    // cancel returns -1.
    return ok ? static_cast<int>(items.indexOf(chosen)) : -1;
}
}
