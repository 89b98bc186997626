/*
 * TImageView keeps its image in a TIEBitmap attached to a 24-bit TBitmap it also owns. It converts
 * that buffer into shown_ only when Update runs, and paintEvent draws shown_, not the buffer, so a
 * change to the buffer appears only after Update. ShowPicture replaces shown_ and leaves the
 * buffer alone. The I/O object is created lazily on the buffer, with this view as its link.
 */
#include "gui/ieimageview.h"

#include <QPainter>
#include <QPainterPath>

#include "io/imageio.h"

namespace quirelle::gui {

TImageView::TImageView(const QString& objectName, QWidget* parent)
    : QWidget(parent),
      legacyBitmap_(std::make_unique<TBitmap>()),
      bitmap_(std::make_unique<TIEBitmap>()),
      background_(217, 234, 247) {
    setObjectName(objectName);
    // The buffer lives in a 24-bit platform bitmap that the view attaches to it.
    legacyBitmap_->SetPixelFormat(pf24bit);
    // The platform bitmap is given a size before the TIEBitmap attaches to it, so the attached
    // buffer starts as one 24-bit pixel.
    legacyBitmap_->SetSize(1, 1);
    bitmap_->AttachVclBitmap(legacyBitmap_.get());
    Clear();
}

TImageView::~TImageView() {
    io_.reset();  // completes open documents while the buffer still exists
    bitmap_.reset();
}

TImageIO& TImageView::IO() {
    // Passing this makes the view the I/O object's link, so the I/O object reaches BeginUpdate,
    // EndUpdate and the DPI setters through it.
    if (!io_) io_ = std::make_unique<TImageIO>(bitmap_.get(), this);
    return *io_;
}

void TImageView::SetBackground(const QColor& color) {
    background_ = color;
    update();
}

void TImageView::Clear() {
    bitmap_->Allocate(1, 1, ie24RGB);
    // Fill takes the colour packed with red in the low byte, then green, then blue. The page
    // colour 217, 234, 247 becomes 217 + 234 x 256 + 247 x 65536 = 16247513.
    bitmap_->Fill(static_cast<double>(background_.red() | (background_.green() << 8) | (background_.blue() << 16)));
    Update();
}

void TImageView::EndUpdate() {
    // An EndUpdate without a matching BeginUpdate is ignored, so the counter never goes below
    // zero.
    if (updateLock_ > 0) --updateLock_;
}

void TImageView::Update() {
    shown_ = ToQImage(*bitmap_);
    update();
}

void TImageView::ShowPicture(const QImage& picture) {
    shown_ = picture;
    update();
}

QImage TImageView::ToQImage(TIEBitmap& b) {
    const int32_t w = b.Width(), h = b.Height();
    // An empty buffer gives a null image, and paintEvent then draws only the background.
    if (w <= 0 || h <= 0) return QImage();
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull()) return image;
    const PixelFormatCode format = b.Format();
    for (int32_t y = 0; y < h; ++y) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        const uint8_t* row = b.RowAddress(y);
        if (!row) continue;
        if (format == ie24RGB) {
            // 24-bit rows store blue, green, red, so byte 3x+2 is the red one.
            for (int32_t x = 0; x < w; ++x) out[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        } else if (format == ie1g) {
            // 1-bit rows pack eight pixels a byte, most significant bit first. For x = 10 the code
            // reads byte 1 with mask 0x80 >> 2 = 0x20, and a set bit is white.
            for (int32_t x = 0; x < w; ++x) out[x] = (row[x >> 3] & (0x80 >> (x & 7))) ? 0xFFFFFFFF : 0xFF000000;
        } else {
            for (int32_t x = 0; x < w; ++x) {
                // Any other format is converted one pixel at a time through PixelAsBgr.
                const BgrColor c = b.PixelAsBgr(x, y);
                out[x] = qRgb(c.r, c.g, c.b);
            }
        }
    }
    return image;
}

void TImageView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    // The 1 x 1 image that Clear leaves counts as nothing to show, so a cleared view is plain
    // background.
    if (shown_.isNull() || (shown_.width() == 1 && shown_.height() == 1)) return;
    // Fit to the window, keeping the aspect ratio, centred, with a soft shadow behind the picture.
    const QSizeF area = QSizeF(size()) - QSizeF(16, 16);
    const QSizeF target = QSizeF(shown_.size()).scaled(area, Qt::KeepAspectRatio);
    const QRectF r(QPointF((width() - target.width()) / 2, (height() - target.height()) / 2), target);
    p.setRenderHint(QPainter::Antialiasing);
    // The five translucent rectangles are offset 2 right and 3 down, and each grows by 1 per step.
    // With i = 5 the rectangle spans from 3 left and 2 above the picture to 7 right and 8 below
    // it. The overlaps stack the alpha, so the shadow is darkest near the picture.
    for (int i = 5; i > 0; --i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 40, 70, 14));
        p.drawRoundedRect(r.adjusted(-i + 2, -i + 3, i + 2, i + 3), i, i);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, shown_);
}

}  // namespace quirelle::gui
