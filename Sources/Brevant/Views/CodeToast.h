#pragma once

// The floating card that puts a freshly found sign-in code, password-reset
// or verification link, or a meeting about to start in front of the user:
// who sent it, the code in large type (or the link's site), and Open, Copy,
// View and dismiss. It shows while the model's `oneTimeCode` is set, at the
// top centre of the window, and bounces when the model raises `toastBounce`.

#include "Components/Buttons.h"
#include "Components/Surfaces.h"
#include "Screen.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QVariantAnimation>

#include <optional>

namespace brevant::views {

class CodeToast final : public QWidget {
    Q_OBJECT

public:
    explicit CodeToast(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects);
    // Lays the card out at the top centre of `area` (its parent's rectangle).
    void place(const QRect& area);

    // The alert shown, while the card is up.
    const std::optional<CodeAlert>& alert() const { return alert_; }
    bool copied() const { return copied_; }
    // The card's vertical bounce offset now.
    double bounceOffset() const { return bounce_; }
    bool isBouncing() const { return bouncing_.state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void present(const CodeAlert& alert);
    void showCopied();

    AppModel& model_;
    std::optional<CodeAlert> alert_;
    bool copied_ = false;
    std::int64_t bounceSeen_;
    double bounce_ = 0;
    double arrival_ = 0; // 0: gone above the top, 1: in place
    QRect area_;

    SymbolView* icon_;
    ElidedLabel* title_;
    QLabel* code_;
    ElidedLabel* link_;
    PrimaryButton* open_;
    QuietButton* copy_;
    QuietButton* view_;
    PlainButton* dismiss_;
    QGraphicsOpacityEffect* fade_;
    QVariantAnimation arriving_;
    QVariantAnimation bouncing_;
};

} // namespace brevant::views
