#include "ModelBridge.h"

#include "Sidebar.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace brevant::views::bridge {

int todayBadge(const AppModel&) {
    return 0;
}

void startFeedback(AppModel& model) {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) version = "development build";
    QString request = "Draft a feedback email to " + supportAddress() + " about Brevant " + version + " (" +
                      QSysInfo::prettyProductName() +
                      "). Use my words, add a short clear subject, and don't quote any of my email. My feedback: ";
    model.setComposer(request.toStdString());
    model.setDestination(Destination::ask);
}

void markSpam(AppModel& model, const MailMessage&) {
    model.run("Marking the message as spam", [](TaskHandle) -> QCoro::Task<void> {
        throw BrevantError("Marking mail as spam isn’t available in this version of Brevant.");
        co_return;
    });
}

} // namespace brevant::views::bridge
