#pragma once

// The first-run sheet: three steps that introduce the assistant (welcome),
// let the user choose and check the AI command-line tool (assistant), and
// offer the ways to bring in mail (mail). It closes only through its own
// buttons, each of which first marks onboarding done (the user default
// "onboardingComplete") and tells the model the sheet is gone; the mail
// buttons then start what they name. The connection check runs the tool's
// sign-in status command off the main thread, unmetered, and outlives the
// sheet.

#include "AppModel.h"
#include "Components/Symbols.h"

#include <QDialog>

#include <optional>
#include <string>

class QAbstractButton;
class QLabel;
class QStackedWidget;

namespace brevant::views {

class Eyebrow;
class IconLabel;
class SegmentedPicker;

class OnboardingView final : public QDialog {
    Q_OBJECT

public:
    explicit OnboardingView(AppModel& model, QWidget* parent = nullptr);

    void sync(Aspects aspects);

    // The result line of the last connection check.
    struct Status {
        bool ok = false;
        std::string text;
    };

    int step() const { return step_; }
    bool checking() const { return checking_; }
    const std::optional<Status>& status() const { return status_; }
    // Whether the chosen tool is installed (at the custom path, else on the
    // search path).
    bool toolFound() const;

    // Marks onboarding done and closes the sheet.
    void finish();
    // Starts the connection check.
    void check();
    // A finished check (called by its task while the sheet still exists).
    void checked(Status status);

    Eyebrow* eyebrow() const { return eyebrow_; }
    QWidget* indicator() const { return indicator_; }
    SegmentedPicker* providerPicker() const { return provider_; }
    IconLabel* toolLine() const { return toolLine_; }
    QLabel* hintLead() const { return hintLead_; }
    QLabel* hintCommand() const { return hintCommand_; }
    QAbstractButton* checkButton() const { return check_; }
    IconLabel* statusLine() const { return statusLine_; }

    static inline const char* kCompleteKey = "onboardingComplete";

protected:
    void reject() override {}
    // The desktop's close button does nothing; the app closing its windows
    // as it quits does close the sheet.
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* welcome();
    QWidget* assistant();
    QWidget* mail();
    QWidget* feature(Destination destination, const QString& text, QWidget* parent);
    QWidget* point(const QString& text, Symbol symbol, QWidget* parent);
    void setStep(int step);
    void syncAssistant();

    AppModel& model_;
    int step_ = 0;
    bool checking_ = false;
    std::optional<Status> status_;
    Eyebrow* eyebrow_;
    QStackedWidget* steps_;
    QWidget* indicator_;
    QAbstractButton* back_;
    QAbstractButton* continue_;
    SegmentedPicker* provider_ = nullptr;
    IconLabel* toolLine_ = nullptr;
    QLabel* hintLead_ = nullptr;
    QLabel* hintCommand_ = nullptr;
    QAbstractButton* check_ = nullptr;
    IconLabel* statusLine_ = nullptr;
};

} // namespace brevant::views
