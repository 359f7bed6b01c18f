/*
 * Passes only valid http, https and mailto addresses on to the model; others return false.
 */
#include "Links.h"

#include "AppModel.h"

#include <QUrl>

namespace brevant::views::Links {

bool isOpenable(const QString& address) {
    // Strict parsing rejects a malformed address instead of repairing it.
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid()) return false;
    QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool open(AppModel& model, const QString& address) {
    if (!isOpenable(address)) return false;
    return model.openLink(address.toStdString());
}

} // namespace brevant::views::Links
