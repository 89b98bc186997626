/*
 * Draws two kinds of painted widgets with the artwork painters: PictureButton derives one state
 * from enabled, down and hover on each paint and hands it with its style, text and glyph to
 * PaintButton, adding a dotted focus ring on top; enter and leave events keep the hover flag
 * current and repaint. ArtPicture takes its fixed size from its picture and renders it at the
 * screen's pixel ratio.
 */
#include "gui/iepicturebutton.h"

#include <QEnterEvent>
#include <QPainter>

namespace quirelle::gui {

PictureButton::PictureButton(const QString& objectName, const QString& text, ButtonStyle style, Glyph glyph,
                               QWidget* parent)
    : QAbstractButton(parent), style_(style), glyph_(glyph) {
    setObjectName(objectName);
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(text);
}

// The checks run in order of precedence: a disabled button under a pressed mouse still paints as
// Disabled, and a pressed one paints as Pressed even while hovered.
ButtonState PictureButton::State() const {
    if (!isEnabled()) return ButtonState::Disabled;
    if (isDown()) return ButtonState::Pressed;
    if (hover_) return ButtonState::Hover;
    return ButtonState::Normal;
}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    PaintButton(p, QRectF(rect()), style_, State(), text(), glyph_);
    // The ring is drawn only when the button is both focused and enabled, after the button itself
    // so it lies on top.
    if (hasFocus() && isEnabled()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 170, 40), 1.5, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -3), 10, 10);
    }
}

void PictureButton::enterEvent(QEnterEvent* event) {
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PictureButton::leaveEvent(QEvent* event) {
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

ArtPicture::ArtPicture(const QString& objectName, Picture picture, QWidget* parent) : QWidget(parent), picture_(picture) {
    setObjectName(objectName);
    setFixedSize(PictureSize(picture));
    // Clicks and hovers pass through to the widget beneath, so the picture never takes mouse
    // input.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ArtPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The pixmap is rendered for the current device pixel ratio on every paint, so it stays sharp
    // when the window moves to a screen of another scale.
    p.drawPixmap(0, 0, RenderPicture(picture_, devicePixelRatioF()));
}

}  // namespace quirelle::gui
