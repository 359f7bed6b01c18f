#include "Placeholders.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

Symbol symbolOf(Destination destination) {
    switch (destination) {
    case Destination::today:
        return Symbol{"sun.max"};
    case Destination::ask:
        return Symbol{"sparkle"};
    case Destination::people:
        return Symbol{"person.2"};
    case Destination::watches:
        return Symbol{"waveform.path"};
    case Destination::scheduled:
        return Symbol{"clock"};
    }
    return Symbol{"sun.max"};
}

void darken(QWidget* widget) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Palette::background());
    widget->setPalette(palette);
}

} // namespace

PlaceholderScreen::PlaceholderScreen(AppModel& model, Destination destination, QWidget* parent)
    : Screen(model, parent) {
    QString title = QString::fromStdString(std::string(rawValue(destination)));
    setAccessibleName(title);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(38, 34, 38, 24);
    stack->setSpacing(24);
    stack->addWidget(new PageTitle(title, std::nullopt, this));
    stack->addWidget(new EmptyContent(symbolOf(destination), title,
                                      "This page arrives in a later version of Brevant.", this));
    stack->addStretch(1);
}

OnboardingPlaceholder::OnboardingPlaceholder(AppModel&, QWidget* parent) : QDialog(parent) {
    setObjectName("onboardingSheet");
    setWindowTitle("Welcome to Brevant");
    setAccessibleName("Welcome to Brevant");
    darken(this);
    resize(640, 460);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(30, 30, 30, 30);
    stack->addWidget(new EmptyContent(Symbol{"envelope"}, "Welcome to Brevant",
                                      "Setting up your first account arrives in a later version of Brevant.",
                                      this));
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* done = new PrimaryButton("Continue", this);
    done->setAccessibleName("Continue");
    QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(done);
    stack->addLayout(row);
}

SettingsPlaceholder::SettingsPlaceholder(AppModel&, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("settingsWindow");
    setWindowTitle("Settings");
    setAccessibleName("Settings");
    darken(this);
    resize(720, 520);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(30, 30, 30, 30);
    stack->addWidget(new EmptyContent(Symbol{"slider.horizontal.3"}, "Settings",
                                      "Settings arrive in a later version of Brevant.", this));
}

} // namespace brevant::views
